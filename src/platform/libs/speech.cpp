// The speech libraries: pocketsphinx with sphinxbase for dictation, opened on the first dictation, and
// espeak-ng for the computer's voices, opened when voices are first listed or spoken with.
#include <espeak-ng/speak_lib.h>
#include <pocketsphinx.h>

#include <array>
#include <cstdarg>
#include <utility>

#include "platform/libs/on_demand.h"

namespace {
// There are three independent handles: cmd_ln_init and cmd_ln_free_r come from sphinxbase, the ps_
// functions from pocketsphinx, and the espeak_ functions from espeak-ng. Each library is opened
// only when one of its own functions is first called.
korvo::platform::OnDemandLibrary sphinxbase_library("libsphinxbase.so.3");
korvo::platform::OnDemandLibrary pocketsphinx_library("libpocketsphinx.so.3");
korvo::platform::OnDemandLibrary espeak_library("libespeak-ng.so.1");

// The most settings, as name and value, one decoder is made with.
constexpr std::size_t most_settings_words = 32;
}  // namespace

// When the library is missing, pointer results are nullptr, the int results are -1, and
// ps_get_in_speech and cmd_ln_free_r give 0.
KORVO_ON_DEMAND(pocketsphinx_library, arg_t const*, ps_args, (void), (), nullptr)
KORVO_ON_DEMAND(pocketsphinx_library, ps_decoder_t*, ps_init, (cmd_ln_t * config), (config), nullptr)
KORVO_ON_DEMAND(pocketsphinx_library, int, ps_start_utt, (ps_decoder_t * ps), (ps), -1)
KORVO_ON_DEMAND(pocketsphinx_library, int, ps_process_raw,
                (ps_decoder_t * ps, int16 const* data, size_t n_samples, int no_search, int full_utt),
                (ps, data, n_samples, no_search, full_utt), -1)
KORVO_ON_DEMAND(pocketsphinx_library, int, ps_end_utt, (ps_decoder_t * ps), (ps), -1)
KORVO_ON_DEMAND(pocketsphinx_library, char const*, ps_get_hyp, (ps_decoder_t * ps, int32 * out_best_score),
                (ps, out_best_score), nullptr)
KORVO_ON_DEMAND(pocketsphinx_library, uint8, ps_get_in_speech, (ps_decoder_t * ps), (ps), 0)
KORVO_ON_DEMAND(sphinxbase_library, int, cmd_ln_free_r, (cmd_ln_t * cmdln), (cmdln), 0)

// The settings are names and values up to a null: passed on as they came, with nulls after them.
extern "C" cmd_ln_t*(cmd_ln_init)(cmd_ln_t* inout_cmdln, arg_t const* defn, int32 strict, ...) {
  using Init = cmd_ln_t* (*)(cmd_ln_t*, arg_t const*, int32, ...);
  // A variadic function cannot go through KORVO_ON_DEMAND, so it is written out here. The real
  // cmd_ln_init is found once and kept like the others.
  static const auto real = reinterpret_cast<Init>(sphinxbase_library.symbol("cmd_ln_init"));
  if (!real) return nullptr;
  // The array is value-initialised, so every slot after the last setting read stays null. The
  // extra slot guarantees at least one null ends the list.
  std::array<const char*, most_settings_words + 1> words{};
  va_list values;
  va_start(values, strict);
  std::size_t n = 0;
  // Reads pointers until the caller's closing null. With 32 words, the 33rd pointer read is that
  // null and the loop ends. A 33rd non-null word is refused with nullptr before the real function
  // is called.
  for (const char* w = va_arg(values, const char*); w; w = va_arg(values, const char*)) {
    if (n == most_settings_words) {
      va_end(values);
      return nullptr;
    }
    words[n++] = w;
  }
  va_end(values);
  // Expands to one call that passes all 33 slots, words[0] through words[32], as separate
  // arguments. The words are followed by nulls, so the list still ends where the caller's did.
  return [&]<std::size_t... i>(std::index_sequence<i...>) {
    return real(inout_cmdln, defn, strict, words[i]...);
  }(std::make_index_sequence<most_settings_words + 1>{});
}

// The espeak functions give EE_INTERNAL_ERROR when the library is missing, except
// espeak_Initialize, which gives -1, and espeak_ListVoices, which gives nullptr.
KORVO_ON_DEMAND(espeak_library, int, espeak_Initialize,
                (espeak_AUDIO_OUTPUT output, int buflength, const char* path, int options),
                (output, buflength, path, options), -1)
KORVO_ON_DEMAND(espeak_library, const espeak_VOICE**, espeak_ListVoices, (espeak_VOICE * voice_spec), (voice_spec),
                nullptr)
KORVO_ON_DEMAND(espeak_library, espeak_ERROR, espeak_SetVoiceByName, (const char* name), (name), EE_INTERNAL_ERROR)
KORVO_ON_DEMAND(espeak_library, void, espeak_SetSynthCallback, (t_espeak_callback * callback), (callback), )
KORVO_ON_DEMAND(espeak_library, espeak_ERROR, espeak_Synth,
                (const void* text, size_t size, unsigned int position, espeak_POSITION_TYPE position_type,
                 unsigned int end_position, unsigned int flags, unsigned int* unique_identifier, void* user_data),
                (text, size, position, position_type, end_position, flags, unique_identifier, user_data),
                EE_INTERNAL_ERROR)
