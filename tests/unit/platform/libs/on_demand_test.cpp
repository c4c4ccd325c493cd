// The libraries opened on first use: a missing library or function is a failure value, never a crash,
// and the functions that take a variable argument list hand it on intact.
#include "platform/libs/on_demand.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <pocketsphinx.h>

#include <string>

namespace korvo::platform {
namespace {

TEST(OnDemandLibrary, MissingLibraryOrFunctionIsNothing) {
  OnDemandLibrary missing("libkorvo-not-installed.so.7");
  EXPECT_EQ(missing.symbol("anything"), nullptr);
  EXPECT_EQ(missing.symbol("anything"), nullptr);  // asked again: still nothing, and no second attempt

  OnDemandLibrary curl("libcurl.so.4");
  EXPECT_NE(curl.symbol("curl_easy_init"), nullptr);
  EXPECT_EQ(curl.symbol("curl_no_such_function"), nullptr);
}

size_t ignore_body(char*, size_t size, size_t count, void*) { return size * count; }

// Each kind of option value reaches libcurl as the kind it is: libcurl refuses a value of the wrong kind
// or reads the wrong bytes, and what it hands back through getinfo shows what it got.
TEST(OnDemandCurl, OptionValuesOfEveryKindArriveIntact) {
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  int marker = 0;
  struct Case {
    const char* what;
    CURLcode got;
  } cases[] = {
      {"long", curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2500L)},
      {"string", curl_easy_setopt(curl, CURLOPT_URL, "https://127.0.0.1:9/feed.json")},
      {"object", curl_easy_setopt(curl, CURLOPT_PRIVATE, static_cast<void*>(&marker))},
      {"function", curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ignore_body)},
      {"large number", curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(5) << 33)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, CURLE_OK) << c.what;
  // A negative size is refused: the value arrived as the number it is.
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(-1)),
            CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(curl, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L), CURLE_UNKNOWN_OPTION);

  void* back = nullptr;
  ASSERT_EQ(curl_easy_getinfo(curl, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &marker);
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "https://127.0.0.1:9/feed.json");
  EXPECT_STREQ(curl_easy_strerror(CURLE_UNKNOWN_OPTION), "An unknown option was passed in to libcurl");
  curl_easy_cleanup(curl);
}

// The decoder's settings are names and values up to a null: every pair reaches the parser, which refuses
// a name it does not know; more pairs than are handed on is a refusal, not a cut-off list.
TEST(OnDemandDictation, SettingsListArrivesWhole) {
  cmd_ln_t* known = cmd_ln_init(nullptr, ps_args(), TRUE, "-samprate", "8000", "-logfn", "/dev/null", nullptr);
  ASSERT_NE(known, nullptr);
  cmd_ln_free_r(known);
  EXPECT_EQ(cmd_ln_init(nullptr, ps_args(), TRUE, "-samprate", "8000", "-no-such-setting", "1", nullptr), nullptr);

  const char* w = "-samprate";
  const char* v = "8000";
  EXPECT_EQ(cmd_ln_init(nullptr, ps_args(), TRUE, w, v, w, v, w, v, w, v, w, v, w, v, w, v, w, v, w, v, w, v, w, v,
                        w, v, w, v, w, v, w, v, w, v, w, v, nullptr),
            nullptr);
}

}  // namespace
}  // namespace korvo::platform
