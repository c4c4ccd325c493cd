// libcurl, for downloads: opened on the first download.
#include <curl/curl.h>

#include <cstdarg>

#include "platform/libs/on_demand.h"

namespace {
korvo::platform::OnDemandLibrary curl_library("libcurl.so.4");
}

KORVO_ON_DEMAND(curl_library, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
KORVO_ON_DEMAND(curl_library, CURL*, curl_easy_init, (void), (), nullptr)
KORVO_ON_DEMAND(curl_library, CURLcode, curl_easy_perform, (CURL * curl), (curl), CURLE_FAILED_INIT)
KORVO_ON_DEMAND(curl_library, void, curl_easy_cleanup, (CURL * curl), (curl), )
KORVO_ON_DEMAND(curl_library, const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl is missing")
KORVO_ON_DEMAND(curl_library, curl_slist*, curl_slist_append, (curl_slist * list, const char* line), (list, line),
                nullptr)
KORVO_ON_DEMAND(curl_library, void, curl_slist_free_all, (curl_slist * list), (list), )

// The option's value is one argument whose type the option's number range gives, as libcurl reads it.
extern "C" CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = reinterpret_cast<Setopt>(curl_library.symbol("curl_easy_setopt"));
  if (!real) return CURLE_FAILED_INIT;
  va_list values;
  va_start(values, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(values, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = real(curl, option, va_arg(values, curl_off_t));
  } else {
    // Object, function and blob pointers alike.
    result = real(curl, option, va_arg(values, void*));
  }
  va_end(values);
  return result;
}

// Every kind of information is written through one pointer.
extern "C" CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  using Getinfo = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto real = reinterpret_cast<Getinfo>(curl_library.symbol("curl_easy_getinfo"));
  if (!real) return CURLE_FAILED_INIT;
  va_list values;
  va_start(values, info);
  void* out = va_arg(values, void*);
  va_end(values);
  return real(curl, info, out);
}
