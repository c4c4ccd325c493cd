#include "platform/voice/system_voices.h"

#include <espeak-ng/speak_lib.h>

#include <cstring>
#include <mutex>

#include "common/wav.h"

namespace korvo::platform {
namespace {

// The synthesiser keeps its voice, its buffers and its callback in globals of its own: every call into
// it, from any thread, is made with this lock held.
std::mutex& synthesiser_lock() {
  static std::mutex lock;
  return lock;
}

// Where the samples of the synthesis in progress go; set and cleared with the lock held.
std::vector<std::int16_t>* collected = nullptr;

int on_samples(short* samples, int count, espeak_EVENT*) {
  if (samples && count > 0 && collected) collected->insert(collected->end(), samples, samples + count);
  return 0;  // go on
}

// The synthesiser's sample rate, or 0 when it could not start. The caller holds the lock.
int synthesiser_rate() {
  static const int rate = [] {
    // Synchronous: every synthesis runs to its end on the calling thread. Without DONT_EXIT the
    // library ends the whole program when its data folder is missing or damaged.
    const int started = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (started <= 0) return 0;
    espeak_SetSynthCallback(on_samples);
    return started;
  }();
  return rate;
}

}  // namespace

const std::vector<SystemVoice>& system_voices() {
  static const std::vector<SystemVoice> voices = [] {
    std::vector<SystemVoice> list;
    std::lock_guard lock(synthesiser_lock());
    if (synthesiser_rate() == 0) return list;
    const espeak_VOICE** found = espeak_ListVoices(nullptr);
    for (; found && *found; ++found) {
      const espeak_VOICE& voice = **found;
      if (!voice.identifier || !voice.languages) continue;
      // Pairs of a priority byte and a NUL-terminated language; a priority of 0 ends the list.
      for (const char* entry = voice.languages; *entry != 0;) {
        const char* language = entry + 1;
        const std::size_t length = std::strlen(language);
        // The identifier (its file under the data folder, such as "gmw/en-US") is unique, where two
        // voices may share a display name.
        if (length > 0) list.push_back({voice.identifier, language, static_cast<unsigned char>(*entry)});
        entry = language + length + 1;
      }
    }
    return list;
  }();
  return voices;
}

Result<std::vector<std::uint8_t>> synthesize_system_voice(const SystemVoice& voice, std::string_view text) {
  std::lock_guard lock(synthesiser_lock());
  const int rate = synthesiser_rate();
  if (rate == 0) return std::unexpected(std::string("the espeak-ng speech synthesiser could not start"));
  if (espeak_SetVoiceByName(voice.name.c_str()) != EE_OK) {
    return std::unexpected("the system voice \"" + voice.name + "\" is not installed");
  }
  const std::string terminated(text);
  std::vector<std::int16_t> samples;
  collected = &samples;
  // Plain UTF-8 text, never SSML.
  const espeak_ERROR spoken = espeak_Synth(terminated.c_str(), terminated.size() + 1, 0, POS_CHARACTER, 0,
                                           espeakCHARS_UTF8, nullptr, nullptr);
  collected = nullptr;
  if (spoken != EE_OK) return std::unexpected("the system voice \"" + voice.name + "\" could not speak the text");
  return mono_pcm16_wav(samples, static_cast<std::uint32_t>(rate));
}

}  // namespace korvo::platform
