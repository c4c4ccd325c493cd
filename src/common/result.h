// Failures are values: a result holds the value or the sentence that says what went wrong. It is
// std::expected under a name of its own that the compiler will not let a caller drop unread: a failure
// that is of no interest on purpose is dropped with a (void) cast and a comment saying why.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace korvo {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// A result compares as the std::expected it is, with another result of its type, such an expected or a
// failure. The library's comparison with a value would also take the other side for a value; these fit
// exactly, and as templates nothing converts to a result for them.
template <class T>
bool operator==(const Result<T>& a, const Result<T>& b) {
  return static_cast<const std::expected<T, std::string>&>(a) == static_cast<const std::expected<T, std::string>&>(b);
}
template <class T>
bool operator==(const Result<T>& a, const std::expected<T, std::string>& b) {
  return static_cast<const std::expected<T, std::string>&>(a) == b;
}
template <class T, class E>
bool operator==(const Result<T>& a, const std::unexpected<E>& b) {
  return static_cast<const std::expected<T, std::string>&>(a) == b;
}

}  // namespace korvo
