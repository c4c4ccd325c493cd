// libsodium, for update signatures: opened on the first update check.
#include <sodium.h>

#include "platform/libs/on_demand.h"

namespace {
// Shared by the six functions below, and opened the first time any of them is called.
korvo::platform::OnDemandLibrary sodium_library("libsodium.so.23");
}

// Every function here returns -1 when the library is missing. That is the value libsodium's own
// functions use for failure, so sodium_init reads as a failed start, a detached signature is never
// reported valid, and a base64 decode reports an error.
KORVO_ON_DEMAND(sodium_library, int, sodium_init, (void), (), -1)
KORVO_ON_DEMAND(sodium_library, int, crypto_generichash_init,
                (crypto_generichash_state * state, const unsigned char* key, const size_t keylen, const size_t outlen),
                (state, key, keylen, outlen), -1)
KORVO_ON_DEMAND(sodium_library, int, crypto_generichash_update,
                (crypto_generichash_state * state, const unsigned char* in, unsigned long long inlen),
                (state, in, inlen), -1)
KORVO_ON_DEMAND(sodium_library, int, crypto_generichash_final,
                (crypto_generichash_state * state, unsigned char* out, const size_t outlen), (state, out, outlen), -1)
KORVO_ON_DEMAND(sodium_library, int, crypto_sign_verify_detached,
                (const unsigned char* sig, const unsigned char* m, unsigned long long mlen, const unsigned char* pk),
                (sig, m, mlen, pk), -1)
KORVO_ON_DEMAND(sodium_library, int, sodium_base642bin,
                (unsigned char* const bin, const size_t bin_maxlen, const char* const b64, const size_t b64_len,
                 const char* const ignore, size_t* const bin_len, const char** const b64_end, const int variant),
                (bin, bin_maxlen, b64, b64_len, ignore, bin_len, b64_end, variant), -1)
