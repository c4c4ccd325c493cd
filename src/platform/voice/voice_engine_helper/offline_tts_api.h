// The offline speech-synthesis part of the sherpa-onnx C API as release 1.13.8 lays it out. The release
// ships no header, so the structures are declared here member for member: the library reads them by
// offset, and one member out of place moves every later one (the configuration is 448 bytes). Only the
// Kokoro members, the common model members and the top-level members are ever set by us; every other
// member stays zero, which the library reads as "not configured".
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvo::sherpa {

struct TtsVitsModelConfig {
  const char* model;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float noise_scale_w;
  float length_scale;
  const char* dict_dir;
};

struct TtsMatchaModelConfig {
  const char* acoustic_model;
  const char* vocoder;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float length_scale;
  const char* dict_dir;
};

struct TtsKokoroModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
  const char* dict_dir;
  const char* lexicon;
  const char* lang;
};

struct TtsKittenModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
};

struct TtsZipvoiceModelConfig {
  const char* tokens;
  const char* encoder;
  const char* decoder;
  const char* vocoder;
  const char* data_dir;
  const char* lexicon;
  float feat_scale;
  float t_shift;
  float target_rms;
  float guidance_scale;
};

struct TtsPocketModelConfig {
  const char* lm_flow;
  const char* lm_main;
  const char* encoder;
  const char* decoder;
  const char* text_conditioner;
  const char* vocab_json;
  const char* token_scores_json;
  std::int32_t voice_embedding_cache_capacity;
};

struct TtsSupertonicModelConfig {
  const char* duration_predictor;
  const char* text_encoder;
  const char* vector_estimator;
  const char* vocoder;
  const char* tts_json;
  const char* unicode_indexer;
  const char* voice_style;
};

// The common members sit between the first model family and the rest.
struct TtsModelConfig {
  TtsVitsModelConfig vits;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  TtsMatchaModelConfig matcha;
  TtsKokoroModelConfig kokoro;
  TtsKittenModelConfig kitten;
  TtsZipvoiceModelConfig zipvoice;
  TtsPocketModelConfig pocket;
  TtsSupertonicModelConfig supertonic;
};

// SherpaOnnxOfflineTtsConfig.
struct TtsConfig {
  TtsModelConfig model;
  const char* rule_fsts;
  std::int32_t max_num_sentences;
  const char* rule_fars;
  float silence_scale;
};

// SherpaOnnxGeneratedAudio: `n` samples at `sample_rate`, owned by the library until destroyed.
struct GeneratedAudio {
  const float* samples;
  std::int32_t n;
  std::int32_t sample_rate;
};

// Offsets at which the library's configuration reader loads these members: a change here is a change
// of release, not a tidy-up.
static_assert(sizeof(TtsVitsModelConfig) == 56);
static_assert(offsetof(TtsModelConfig, provider) == 64);
static_assert(offsetof(TtsModelConfig, kokoro) == 128);
static_assert(offsetof(TtsModelConfig, kokoro.lang) == 184);
static_assert(offsetof(TtsModelConfig, pocket.voice_embedding_cache_capacity) == 352);
static_assert(offsetof(TtsConfig, rule_fsts) == 416);
static_assert(offsetof(TtsConfig, max_num_sentences) == 424);
static_assert(offsetof(TtsConfig, silence_scale) == 440);
static_assert(sizeof(TtsConfig) == 448);
static_assert(sizeof(GeneratedAudio) == 16);

struct Tts;  // SherpaOnnxOfflineTts, opaque

// The three functions, looked up by these names.
using CreateTtsFunction = const Tts* (*)(const TtsConfig*);
using GenerateFunction = const GeneratedAudio* (*)(const Tts*, const char* text, std::int32_t sid, float speed);
using DestroyAudioFunction = void (*)(const GeneratedAudio*);
inline constexpr const char* create_tts_name = "SherpaOnnxCreateOfflineTts";
inline constexpr const char* generate_name = "SherpaOnnxOfflineTtsGenerate";
inline constexpr const char* destroy_audio_name = "SherpaOnnxDestroyOfflineTtsGeneratedAudio";

}  // namespace korvo::sherpa
