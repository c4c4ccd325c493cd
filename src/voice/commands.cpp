/*
 * Builds the table of the voice page's commands. Each row gives the command's name, its arguments
 * with their kinds, C::microphone, an R:: entry, the function that runs it, and the tag "voice".
 * Only korvo_voice_state uses R::task and voice_state_command; every other row uses R::handler.
 * Arguments marked optional_string or optional_boolean may be left out by the page. The
 * `voice_settings` row is the only one whose body is defined here.
 */
#include "voice/commands.h"

#include "voice/speech_model_download.h"
#include "voice/events.h"
#include "voice/session.h"
#include "voice/speech.h"
#include "voice/state.h"
#include "voice/local_voice_download.h"

namespace korvo {
namespace {

// Opens a desktop settings page and replies through the shared helper. The page chosen depends
// only on the optional `page` argument.
void voice_settings(const CommandCall& c) {
  const auto page = c.args.optional_text("page");
  // Only the exact text "voices" picks the speech page. Any other value, or none at all, opens the
  // microphone privacy page.
  open_settings_and_reply(c, page == "voices" ? "ms-settings:speech" : "ms-settings:privacy-microphone");
}

}  // namespace

// Returns a new vector on each call, so callers may keep or change their copy without touching
// anyone else's.
std::vector<CommandSpec> voice_commands() {
  using namespace rows;
  return {
      {"korvo_voice_state", {{"lang", A::optional_string}}, C::microphone, R::task, voice_state_command, {"voice"}},
      {"korvo_voice_config", {{"lang", A::string}, {"ready", A::boolean}, {"whisperEnglish", A::optional_boolean}},
       C::microphone, R::handler, voice_config_command, {"voice"}},
      {"korvo_voice_start", {{"lang", A::string}}, C::microphone, R::handler, voice_start_command, {"voice"}},
      {"korvo_voice_stop", {{"send", A::boolean}}, C::microphone, R::handler, voice_stop_command, {"voice"}},
      {"korvo_voice_cancel", {}, C::microphone, R::handler, voice_cancel_command, {"voice"}},
      {"korvo_voice_speak", {{"text", A::string}, {"lang", A::string}}, C::microphone, R::handler,
       voice_speak_command, {"voice"}},
      {"korvo_voice_quiet", {}, C::microphone, R::handler, voice_quiet_command, {"voice"}},
      {"korvo_voice_settings", {{"page", A::optional_string}}, C::microphone, R::handler, voice_settings, {"voice"}},
      {"korvo_voice_model_get", {}, C::microphone, R::handler, voice_model_get_command, {"voice"}},
      {"korvo_voice_tts_get", {}, C::microphone, R::handler, voice_tts_get_command, {"voice"}},
  };
}

}  // namespace korvo
