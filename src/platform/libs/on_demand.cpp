/*
 * Opens the library once, even across threads, on the first lookup, and finds its functions by
 * name. A failed open or a missing function is written to standard error and gives nullptr.
 */
#include "platform/libs/on_demand.h"

#include <dlfcn.h>

#include <cstdio>

namespace korvo::platform {

void* OnDemandLibrary::handle() {
  // A failed open is not tried again: later calls return the stored nullptr.
  std::call_once(opened_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "Korvo could not load %s: %s\n", soname_, why ? why : "unknown error");
      std::fflush(stderr);
    }
  });
  return handle_;
}

void* OnDemandLibrary::symbol(const char* name) {
  void* h = handle();
  if (!h) return nullptr;
  void* found = ::dlsym(h, name);
  if (!found) {
    std::fprintf(stderr, "Korvo could not find %s in %s\n", name, soname_);
    std::fflush(stderr);
  }
  return found;
}

}  // namespace korvo::platform
