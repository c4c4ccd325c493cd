#pragma once
// Libraries that only some features need (downloads, audio, dictation, voices, update signatures, the
// password check) are opened when a feature first calls them, not when the program starts: linking them
// at start costs every start-up time and memory. Each library's functions are defined under their own
// names in this folder, so callers include the library's header and call it as usual.
#include <mutex>

namespace korvo::platform {

class OnDemandLibrary {
 public:
  explicit constexpr OnDemandLibrary(const char* soname) : soname_(soname) {}
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

  // The library's function `name`; nullptr when the library or the function is missing (said once on
  // standard error, by library).
  void* symbol(const char* name);

 private:
  void* handle();

  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

}  // namespace korvo::platform

// Defines the library function `name` with the signature its header declares: on first call it finds the
// library's own, and calls it from then on; `failure` is what it returns when the library is missing
// (nothing for a function without a result).
#define KORVO_ON_DEMAND(library, result, name, params, args, failure)                           \
  extern "C" result(name) params {                                                            \
    static const auto real = reinterpret_cast<decltype(&(name))>((library).symbol(#name)); \
    if (!real) return failure;                                                                \
    return real args;                                                                         \
  }
