// Failures are values: a result holds the value or the sentence that says what went wrong.
#pragma once

#include <expected>
#include <string>

namespace korvo {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

}  // namespace korvo
