#pragma once
// The C interface of the Moonshine runtime library as this program calls it: the nine entry points
// it resolves by name and the two records it reads back. Only the fields named here are relied on;
// the rest of each record is the runtime's own and is kept as opaque bytes so that sizes and offsets
// match the runtime's published layout. The binding and the tests' stand-in runtime both include it.

#include <cstddef>
#include <cstdint>

extern "C" {

// One option given when a transcriber is loaded: two NUL-terminated strings.
struct moonshine_option_t {
  const char* name;
  const char* value;
};

// One line of a transcript.
struct moonshine_transcript_line_t {
  const char* text;  // NUL-terminated UTF-8, possibly null
  std::uint8_t opaque_8[16];
  float start_time;  // seconds
  float duration;    // seconds
  std::uint8_t opaque_32[8];
  std::uint8_t is_complete;  // nonzero once the line will not change any more
  std::uint8_t opaque_41[47];
};

// A transcript: an array of lines and their count. It stays owned by the runtime.
struct moonshine_transcript_t {
  moonshine_transcript_line_t* lines;
  std::uint64_t line_count;
};

// Status codes are signed 32-bit values; 0 is success. Handles and stream ids are non-negative.
using moonshine_load_transcriber_from_files_fn = std::int32_t (*)(const char* model_dir, std::uint32_t model_arch,
                                                                   const moonshine_option_t* options,
                                                                   std::uint64_t options_count, std::int32_t version);
using moonshine_free_transcriber_fn = void (*)(std::int32_t transcriber);
using moonshine_error_to_string_fn = const char* (*)(std::int32_t code);
using moonshine_create_stream_fn = std::int32_t (*)(std::int32_t transcriber, std::uint32_t flags);
using moonshine_free_stream_fn = std::int32_t (*)(std::int32_t transcriber, std::int32_t stream);
using moonshine_start_stream_fn = std::int32_t (*)(std::int32_t transcriber, std::int32_t stream);
using moonshine_stop_stream_fn = std::int32_t (*)(std::int32_t transcriber, std::int32_t stream);
using moonshine_transcribe_add_audio_to_stream_fn = std::int32_t (*)(std::int32_t transcriber, std::int32_t stream,
                                                                      const float* samples, std::uint64_t count,
                                                                      std::int32_t sample_rate, std::uint32_t flags);
using moonshine_transcribe_stream_fn = std::int32_t (*)(std::int32_t transcriber, std::int32_t stream,
                                                         std::uint32_t flags, moonshine_transcript_t** transcript);

}  // extern "C"

// What the program passes where the runtime asks for values of its own.
inline constexpr std::uint32_t kMoonshineModelArch = 0;
inline constexpr std::int32_t kMoonshineVersion = 30000;
inline constexpr std::uint32_t kMoonshineNoFlags = 0;
inline constexpr std::int32_t kMoonshineSampleRate = 16000;

static_assert(sizeof(moonshine_option_t) == 16);
static_assert(sizeof(moonshine_transcript_line_t) == 88);
static_assert(offsetof(moonshine_transcript_line_t, text) == 0);
static_assert(offsetof(moonshine_transcript_line_t, start_time) == 24);
static_assert(offsetof(moonshine_transcript_line_t, duration) == 28);
static_assert(offsetof(moonshine_transcript_line_t, is_complete) == 40);
static_assert(sizeof(moonshine_transcript_t) == 16);
static_assert(offsetof(moonshine_transcript_t, lines) == 0);
static_assert(offsetof(moonshine_transcript_t, line_count) == 8);
static_assert(sizeof(float) == 4 && sizeof(void*) == 8, "the runtime's records are laid out for 64-bit targets");
