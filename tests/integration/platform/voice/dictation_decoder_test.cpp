// The dictation decoder on the installed US English model, fed a recorded phrase (16 kHz mono,
// 16-bit little-endian, about 2.8 s with a short silence at each end).
#include "platform/voice/dictation_decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvo::platform {
namespace {

constexpr const char* phrase_file = "/usr/share/pocketsphinx/test/data/goforward.raw";
constexpr const char* phrase_text = "go forward ten meters";
// At 16 kHz, 1600 samples are 100 ms, about what one live read delivers.
constexpr std::size_t chunk = 1600;  // 100 ms

std::vector<std::int16_t> read_phrase() {
  std::ifstream in(phrase_file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Samples are built from little-endian byte pairs explicitly, so the result does not depend on
    // the host's byte order; an odd last byte is ignored.
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

std::vector<DictationUpdate> feed_in_chunks(DictationDecoder& decoder, std::span<const std::int16_t> samples) {
  std::vector<DictationUpdate> all;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    // The last chunk is shorter: 45000 samples give 28 chunks of 1600 and one of 200.
    auto got = decoder.feed(samples.subspan(at, std::min(chunk, samples.size() - at)));
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

std::vector<std::string> recognitions(const std::vector<DictationUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates)
    if (u.kind == DictationUpdate::Kind::recognition) out.push_back(u.text);
  return out;
}

// It throws instead of asserting because gtest's ASSERT macros work only in functions that return
// void.
DictationDecoder& shared_decoder() {
  auto decoder = DictationDecoder::shared(0x0409);
  if (!decoder) throw std::runtime_error(decoder.error());
  return **decoder;
}

TEST(DictationDecoder, OnlyUsEnglishIsInstalled) {
  EXPECT_EQ(installed_dictation_languages(), std::vector<std::uint16_t>{0x0409});
  auto first = DictationDecoder::shared(0x0409);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto again = DictationDecoder::shared(0x0409);
  ASSERT_TRUE(again.has_value());
  // The two results hold pointers, so equal values mean both calls returned the very same decoder
  // object.
  EXPECT_EQ(*first, *again) << "one decoder for the whole process";
  EXPECT_FALSE(DictationDecoder::shared(0x0439).has_value()) << "no Hindi model";
}

// Hypotheses that grow while the phrase is spoken, then one recognition when silence follows; and a
// second session on the same decoder hears the same.
TEST(DictationDecoder, PhraseInLiveChunksTwice) {
  const std::vector<std::int16_t> phrase = read_phrase();
  // 40000 samples are 2.5 s, enough to tell a real phrase from a short or empty read.
  ASSERT_GT(phrase.size(), 40000u) << phrase_file;
  DictationDecoder& decoder = shared_decoder();
  // The second pass checks that begin resets the decoder after a session that ended with a
  // recognition.
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    ASSERT_TRUE(decoder.begin().has_value());
    const std::vector<DictationUpdate> updates = feed_in_chunks(decoder, phrase);
    ASSERT_FALSE(updates.empty());
    ASSERT_EQ(updates.back().kind, DictationUpdate::Kind::recognition);
    EXPECT_EQ(updates.back().text, phrase_text);
    std::string last;
    for (std::size_t i = 0; i + 1 < updates.size(); ++i) {
      EXPECT_EQ(updates[i].kind, DictationUpdate::Kind::hypothesis) << i;
      EXPECT_NE(updates[i].text, last) << "a hypothesis is reported only when it changed";
      last = updates[i].text;
    }
    EXPECT_GE(updates.size(), 3u) << "the phrase is heard growing";
    // The last hypothesis already equals the final text, so the recognition adds no new words.
    EXPECT_EQ(updates[updates.size() - 2].text, phrase_text);
    EXPECT_TRUE(decoder.end().empty()) << "nothing was pending";
  }
}

// One long read holding two utterances with a pause between them still gives two recognitions.
TEST(DictationDecoder, PauseInsideOneReadEndsTheFirstUtterance) {
  const std::vector<std::int16_t> phrase = read_phrase();
  std::vector<std::int16_t> audio = phrase;
  // 16000 zero samples are one second of silence, long enough to close the first utterance within
  // a single feed.
  audio.insert(audio.end(), 16000, 0);
  audio.insert(audio.end(), phrase.begin(), phrase.end());
  DictationDecoder& decoder = shared_decoder();
  ASSERT_TRUE(decoder.begin().has_value());
  EXPECT_EQ(recognitions(decoder.feed(audio)), (std::vector<std::string>{phrase_text, phrase_text}));
  EXPECT_TRUE(decoder.end().empty());
}

// A stream ended while speech goes on: the pending utterance becomes a recognition.
TEST(DictationDecoder, EndTurnsPendingSpeechIntoARecognition) {
  const std::vector<std::int16_t> phrase = read_phrase();
  DictationDecoder& decoder = shared_decoder();
  ASSERT_TRUE(decoder.begin().has_value());
  // 32000 samples are the first 2 s, which cut the phrase before its closing silence, so no
  // recognition can have been produced yet.
  const auto heard = feed_in_chunks(decoder, std::span(phrase).first(16000 * 2));
  EXPECT_TRUE(recognitions(heard).empty());
  const std::vector<DictationUpdate> ended = decoder.end();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kind, DictationUpdate::Kind::recognition);
  EXPECT_TRUE(ended[0].text.starts_with("go forward")) << ended[0].text;
  // Fed without a new begin, the whole phrase produces no update at all.
  EXPECT_TRUE(decoder.feed(phrase).empty()) << "an ended stream hears nothing until the next begin";
}

}  // namespace
}  // namespace korvo::platform
