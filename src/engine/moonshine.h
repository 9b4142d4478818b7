#pragma once
// The Moonshine runtime binding: finding and opening the runtime library at run time, the nine entry
// points resolved from it, the transcriber that owns one loaded model, its streams, and the copy of
// the runtime's transcripts into the library's result records.
//
// Linux: the library is libmoonshine.so, looked for at MOONSHINE_DYLIB_PATH, then beside the
// executable, then in moonshine/ beside it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/moonshine_abi.h"
#include "orvane/speech_model.h"
#include "protocol/error.h"

namespace voxmere::engine::moonshine {

inline constexpr std::string_view kLibraryName = "libmoonshine.so";

// The dynamic loader's last error text, or "unknown dynamic loader error".
std::string dlerror_message();

// Valid UTF-8 from any bytes: each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// An opened shared library; closed when dropped.
class NativeLibrary {
 public:
  // dlopen with RTLD_NOW; the error is the loader's text.
  static tl::expected<NativeLibrary, std::string> open(const char* path);

  NativeLibrary(NativeLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  NativeLibrary& operator=(NativeLibrary&& other) noexcept;
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;
  ~NativeLibrary() { close(); }

  // "notLoaded" "Moonshine runtime is missing symbol {}: {}" when the name is not exported.
  Result<void*> symbol(const char* name) const;
  void close();

 private:
  explicit NativeLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// The candidate library paths in search order: the environment value when it is set and valid
// UTF-8 (made absolute, so that the loader opens the file the existence check saw rather than
// searching its library path for a bare name), then the two places beside the executable.
std::vector<std::string> runtime_candidates(const char* env_value, const std::optional<std::filesystem::path>& exe);

// The resolved entry points of one opening of the runtime, and that opening.
struct MoonshineApi {
  moonshine_load_transcriber_from_files_fn moonshine_load_transcriber_from_files = nullptr;
  moonshine_free_transcriber_fn moonshine_free_transcriber = nullptr;
  moonshine_error_to_string_fn moonshine_error_to_string = nullptr;
  moonshine_create_stream_fn moonshine_create_stream = nullptr;
  moonshine_free_stream_fn moonshine_free_stream = nullptr;
  moonshine_start_stream_fn moonshine_start_stream = nullptr;
  moonshine_stop_stream_fn moonshine_stop_stream = nullptr;
  moonshine_transcribe_add_audio_to_stream_fn moonshine_transcribe_add_audio_to_stream = nullptr;
  moonshine_transcribe_stream_fn moonshine_transcribe_stream = nullptr;
  NativeLibrary library;

  // Finds, opens and resolves the runtime from the environment and the executable's place.
  static Result<MoonshineApi> load();
  // The same over a given candidate list (the first that exists is opened).
  static Result<MoonshineApi> load_from(const std::vector<std::string>& candidates);

  // The runtime's text for a code, or "Moonshine error code {}" when it has none.
  static std::string error_message(moonshine_error_to_string_fn error_to_string, std::int32_t code);
  std::string error_message(std::int32_t code) const { return error_message(moonshine_error_to_string, code); }
};

// One loaded Moonshine model. Every call into the runtime for it comes from one thread at a time:
// the cache's model lock serialises them.
class MoonshineTranscriber final : public orvane::SpeechModel {
 public:
  static Result<std::unique_ptr<MoonshineTranscriber>> load_with_partials(const std::filesystem::path& model_dir,
                                                                           bool partials);

  MoonshineTranscriber(const MoonshineTranscriber&) = delete;
  MoonshineTranscriber& operator=(const MoonshineTranscriber&) = delete;
  ~MoonshineTranscriber() override;

  // One-shot transcription of 16 kHz mono samples on a fresh stream.
  using orvane::SpeechModel::transcribe;
  Result<orvane::TranscriptionResult> transcribe(std::span<const float> samples) const;

  // The transcriber to stream with: this one, or for partial text the second instance loaded with
  // incomplete lines decoded (on first use; kept for this transcriber's lifetime).
  Result<MoonshineTranscriber*> stream_decoder(bool partials);

  static Result<orvane::TranscriptionResult> copy_transcript(const moonshine_transcript_t* transcript);

  const MoonshineApi& api() const { return api_; }
  std::int32_t handle() const { return handle_; }
  bool partials() const { return partials_; }
  const std::filesystem::path& path() const { return path_; }

  // SpeechModel: the one-shot transcription's text, without segments.
  orvane::ModelCapabilities capabilities() const override;
  std::uint32_t default_leading_silence_ms() const override { return 0; }
  orvane::TranscribeResult transcribe_raw(std::span<const float> samples,
                                          const orvane::TranscribeParams& params) const override;

 private:
  MoonshineTranscriber(std::filesystem::path path, MoonshineApi api, std::int32_t handle, bool partials)
      : path_(std::move(path)), api_(std::move(api)), handle_(handle), partials_(partials) {}

  std::filesystem::path path_;
  MoonshineApi api_;
  std::unique_ptr<MoonshineTranscriber> partial_decoder_;
  std::int32_t handle_;
  bool partials_;
};

namespace streaming {

// Creates and starts a stream; a start failure frees the stream again.
Result<std::int32_t> create_stream(const MoonshineTranscriber& transcriber);
Result<void> add_stream_audio(const MoonshineTranscriber& transcriber, std::int32_t stream,
                              std::span<const float> samples);
// The stream's transcript; `final` stops the stream first and refuses unfinished lines. A non-final
// read without partial text is empty and copies nothing.
Result<orvane::TranscriptionResult> update_stream_result(const MoonshineTranscriber& transcriber,
                                                         std::int32_t stream, bool final);
// Frees the stream; a nonzero code is only logged ("[speech] native stream cleanup failed code={}").
void free_stream(const MoonshineTranscriber& transcriber, std::int32_t stream);

// Frees its stream when it ends.
class TemporaryStream {
 public:
  TemporaryStream(const MoonshineTranscriber& transcriber, std::int32_t stream)
      : transcriber_(transcriber), stream_(stream) {}
  TemporaryStream(const TemporaryStream&) = delete;
  TemporaryStream& operator=(const TemporaryStream&) = delete;
  ~TemporaryStream() { free_stream(transcriber_, stream_); }
  std::int32_t id() const { return stream_; }

 private:
  const MoonshineTranscriber& transcriber_;
  std::int32_t stream_;
};

}  // namespace streaming

}  // namespace voxmere::engine::moonshine
