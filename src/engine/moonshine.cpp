/*
 * Binds the Moonshine runtime library at run time and turns its transcripts into this program's
 * result records. Candidate paths come from the environment and the executable's place; the first
 * one that exists is opened, and nine entry points are resolved into a MoonshineApi that also owns
 * the open library. A MoonshineTranscriber holds one such opening plus one runtime transcriber
 * handle; one-shot transcription creates a temporary stream, feeds it every sample, stops it and
 * copies the runtime-owned transcript. The streaming helpers expose those same steps separately,
 * and partial text comes from a second transcriber loaded lazily with incomplete lines decoded.
 * Every string from the runtime passes through lossy_utf8 before reaching a result or message.
 */
#include "engine/moonshine.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/engine.h"
#include "orvane/text/utf8.h"
#include "orvane/transcriber/merge.h"
#include "util/executable.h"
#include "util/log.h"

namespace voxmere::engine::moonshine {
namespace {

namespace fs = std::filesystem;

tl::unexpected<TranscriptionError> not_loaded(std::string message) {
  return tl::make_unexpected(TranscriptionError::not_loaded(message));
}

tl::unexpected<TranscriptionError> runtime_failure(const MoonshineApi& api, std::int32_t code) {
  return tl::make_unexpected(TranscriptionError::model(api.error_message(code)));
}

// Only checks that stat succeeds for the path, following symlinks; whether the file actually loads
// is learned later from dlopen.
bool has_metadata(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// On failure the slot keeps its previous value (null in a fresh MoonshineApi) and the symbol error
// is returned.
template <typename Fn>
Result<void> resolve(const NativeLibrary& library, const char* name, Fn& slot) {
  auto address = library.symbol(name);
  if (!address) return tl::make_unexpected(address.error());
  slot = reinterpret_cast<Fn>(*address);
  return {};
}

}  // namespace

// dlerror clears the pending error as it reads it, so each error can be reported only once; its
// text need not be UTF-8.
std::string dlerror_message() {
  const char* text = ::dlerror();
  return text ? lossy_utf8(text) : std::string("unknown dynamic loader error");
}

// Worked case: bytes E2 82 41 give one U+FFFD followed by "A", because E2 opens a three-byte
// sequence, 82 fits, 41 does not, and the two bytes consumed become a single replacement.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte.
    std::size_t len = 0;
    // The narrowed second-byte ranges follow standard UTF-8: E0 and F0 reject overlong forms, ED
    // rejects surrogates, and F4 stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // A lead byte of 80–C1 or F5–FF leaves len at 0, so good is 0 and exactly one byte is
    // replaced.
    std::size_t good = len == 0 ? 0 : 1;
    // Stopping at n means a sequence cut off by the end of input is replaced rather than read past
    // the buffer.
    while (good > 0 && good < len && i + good < n) {
      const unsigned char c = p[i + good];
      const bool fits = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // The maximal valid prefix (at least the lead byte) becomes one replacement character.
      out.append("\xEF\xBF\xBD");
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

tl::expected<NativeLibrary, std::string> NativeLibrary::open(const char* path) {
  ::dlerror();
  // RTLD_NOW resolves all of the library's own dependencies at open time, so a broken runtime
  // fails here rather than on a later call.
  void* handle = ::dlopen(path, RTLD_NOW);
  if (!handle) return tl::make_unexpected(dlerror_message());
  return NativeLibrary(handle);
}

NativeLibrary& NativeLibrary::operator=(NativeLibrary&& other) noexcept {
  // The self-check stops a self-move from closing the handle it is about to keep.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void NativeLibrary::close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

Result<void*> NativeLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) return not_loaded(fmt::format("Moonshine runtime is missing symbol {}: {}", name, dlerror_message()));
  return address;
}

std::vector<std::string> runtime_candidates(const char* env_value, const std::optional<fs::path>& exe) {
  std::vector<std::string> candidates;
  // An empty value yields an empty candidate, which the existence check in load_from then skips;
  // if making the path absolute fails, the value is kept as given.
  if (env_value && orvane::text::is_valid_utf8(env_value)) {
    std::error_code ec;
    fs::path given(env_value);
    fs::path absolute = given.empty() ? given : fs::absolute(given, ec);
    candidates.push_back(ec ? given.string() : absolute.string());
  }
  // For an executable at /usr/bin/voxmere the candidates are /usr/bin/libmoonshine.so and then
  // /usr/bin/moonshine/libmoonshine.so.
  if (exe && exe->has_parent_path()) {
    const fs::path dir = exe->parent_path();
    candidates.push_back((dir / kLibraryName).string());
    candidates.push_back((dir / "moonshine" / kLibraryName).string());
  }
  return candidates;
}

Result<MoonshineApi> MoonshineApi::load() {
  return load_from(runtime_candidates(std::getenv("MOONSHINE_DYLIB_PATH"), util::executable_path()));
}

Result<MoonshineApi> MoonshineApi::load_from(const std::vector<std::string>& candidates) {
  std::vector<std::string> tried;
  const std::string* chosen = nullptr;
  // Only the first existing candidate is opened; if it fails to open or lacks a symbol, later
  // candidates are not tried.
  for (const auto& candidate : candidates) {
    tried.push_back(lossy_utf8(candidate));
    if (has_metadata(candidate)) {
      chosen = &candidate;
      break;
    }
  }
  if (!chosen) {
    return not_loaded(fmt::format(
        "Moonshine Tiny is downloaded, but the native Moonshine runtime was not found. Set MOONSHINE_DYLIB_PATH to "
        "{} or place it beside voxmere. Tried: {}",
        kLibraryName, fmt::join(tried, ", ")));
  }
  // The path's bytes go to the loader unchanged: on Linux a file name need not be UTF-8, and a
  // replaced byte would name another file.
  const std::string& path = *chosen;
  // c_str would stop at an embedded NUL and hand the loader a shorter, different path.
  if (path.find('\0') != std::string::npos) {
    return not_loaded(fmt::format("Failed to open Moonshine runtime {}: library path contains an interior NUL byte",
                                  lossy_utf8(path)));
  }
  auto library = NativeLibrary::open(path.c_str());
  if (!library) return not_loaded(fmt::format("Failed to open Moonshine runtime {}: {}", lossy_utf8(path), library.error()));

  MoonshineApi api{.library = std::move(*library)};
  // In field order; the first missing one is reported and the library closes with `api`.
  const NativeLibrary& lib = api.library;
  // Each step runs only while every earlier one succeeded, so resolved carries the first failure.
  Result<void> resolved = resolve(lib, "moonshine_load_transcriber_from_files", api.moonshine_load_transcriber_from_files);
  if (resolved) resolved = resolve(lib, "moonshine_free_transcriber", api.moonshine_free_transcriber);
  if (resolved) resolved = resolve(lib, "moonshine_error_to_string", api.moonshine_error_to_string);
  if (resolved) resolved = resolve(lib, "moonshine_create_stream", api.moonshine_create_stream);
  if (resolved) resolved = resolve(lib, "moonshine_free_stream", api.moonshine_free_stream);
  if (resolved) resolved = resolve(lib, "moonshine_start_stream", api.moonshine_start_stream);
  if (resolved) resolved = resolve(lib, "moonshine_stop_stream", api.moonshine_stop_stream);
  if (resolved) {
    resolved = resolve(lib, "moonshine_transcribe_add_audio_to_stream", api.moonshine_transcribe_add_audio_to_stream);
  }
  if (resolved) resolved = resolve(lib, "moonshine_transcribe_stream", api.moonshine_transcribe_stream);
  if (!resolved) return tl::make_unexpected(resolved.error());
  return api;
}

std::string MoonshineApi::error_message(moonshine_error_to_string_fn error_to_string, std::int32_t code) {
  // A missing function pointer and a null text both fall back to the numeric message.
  const char* text = error_to_string ? error_to_string(code) : nullptr;
  if (!text) return fmt::format("Moonshine error code {}", code);
  return lossy_utf8(text);
}

// --- transcriber ---

Result<std::unique_ptr<MoonshineTranscriber>> MoonshineTranscriber::load_with_partials(const fs::path& model_dir,
                                                                                        bool partials) {
  // Each transcriber does its own load, so it holds its own opening of the library.
  auto api = MoonshineApi::load();
  if (!api) return tl::make_unexpected(api.error());
  const std::string& dir = model_dir.native();
  if (dir.find('\0') != std::string::npos) return not_loaded("Moonshine model path contains an interior NUL byte");

  const std::array<moonshine_option_t, 2> options{{
      {"return_audio_data", "false"},
      {"decode_incomplete_lines", partials ? "true" : "false"},
  }};
  const std::int32_t handle = api->moonshine_load_transcriber_from_files(
      dir.c_str(), kMoonshineModelArch, options.data(), static_cast<std::uint64_t>(options.size()), kMoonshineVersion);
  // A negative handle is the runtime's error code, so it is passed to error_message.
  if (handle < 0) return not_loaded(fmt::format("Failed to load Moonshine Tiny: {}", api->error_message(handle)));
  return std::unique_ptr<MoonshineTranscriber>(new MoonshineTranscriber(model_dir, std::move(*api), handle, partials));
}

// The transcriber is freed before the library closes, because the free function lives inside that
// library.
MoonshineTranscriber::~MoonshineTranscriber() {
  api_.moonshine_free_transcriber(handle_);
  api_.library.close();
  partial_decoder_.reset();
}

Result<orvane::TranscriptionResult> MoonshineTranscriber::transcribe(std::span<const float> samples) const {
  auto stream = streaming::create_stream(*this);
  if (!stream) return tl::make_unexpected(stream.error());
  // The guard frees the stream on every return below, failures included.
  streaming::TemporaryStream guard(*this, *stream);
  const std::int32_t code = api_.moonshine_transcribe_add_audio_to_stream(
      handle_, *stream, samples.data(), samples.size(), kMoonshineSampleRate, kMoonshineNoFlags);
  if (code != 0) return runtime_failure(api_, code);
  // Passing true stops the stream before reading it and rejects unfinished lines.
  return streaming::update_stream_result(*this, *stream, true);
}

Result<MoonshineTranscriber*> MoonshineTranscriber::stream_decoder(bool partials) {
  if (!partials) return this;
  // A failed load leaves partial_decoder_ null, so the next call tries loading again.
  if (!partial_decoder_) {
    auto loaded = load_with_partials(path_, true);
    if (!loaded) return tl::make_unexpected(loaded.error());
    partial_decoder_ = std::move(*loaded);
  }
  return partial_decoder_.get();
}

Result<orvane::TranscriptionResult> MoonshineTranscriber::copy_transcript(const moonshine_transcript_t* transcript) {
  if (!transcript) return not_loaded("Moonshine transcription returned a null transcript");
  // A zero count with null lines is accepted and yields an empty result.
  if (transcript->line_count > 0 && !transcript->lines) return not_loaded("Moonshine returned null transcript lines");
  orvane::TranscriptionResult result;
  std::vector<orvane::TranscriptionSegment> segments;
  // The count is the runtime's; reserve no more than a plausible transcript needs.
  segments.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(transcript->line_count, 4096)));
  for (std::uint64_t i = 0; i < transcript->line_count; ++i) {
    const moonshine_transcript_line_t& line = transcript->lines[i];
    std::string text = line.text ? lossy_utf8(line.text) : std::string();
    std::string trimmed(orvane::transcriber::merge::trim_white_space(text));
    // Blank lines are left out of the joined text but still get a segment; lines " hi ", "",
    // "there" give text "hi there" and three segments.
    if (!trimmed.empty()) {
      if (!result.text.empty()) result.text.push_back(' ');
      result.text += trimmed;
    }
    // The segment's end is start plus duration, both in seconds.
    segments.push_back({std::move(trimmed), line.start_time, line.start_time + line.duration});
  }
  result.segments = std::move(segments);
  return result;
}

orvane::ModelCapabilities MoonshineTranscriber::capabilities() const {
  static constexpr std::array<std::string_view, 1> kEnglish{"en"};
  orvane::ModelCapabilities caps;
  caps.display_name = "Moonshine Tiny";
  caps.engine_id = "moonshine";
  caps.languages = kEnglish;
  caps.sample_rate = 16000;
  caps.supports_timestamps = false;
  return caps;
}

orvane::TranscribeResult MoonshineTranscriber::transcribe_raw(std::span<const float> samples,
                                                              const orvane::TranscribeParams&) const {
  // The params are ignored, segments are dropped, and any failure becomes a config error carrying
  // its message.
  auto result = transcribe(samples);
  if (!result) return orvane::error::fail(orvane::error::TranscribeError::config(result.error().message));
  return orvane::TranscriptionResult{std::move(result->text), std::nullopt};
}

// --- streams ---

namespace streaming {

Result<std::int32_t> create_stream(const MoonshineTranscriber& transcriber) {
  const MoonshineApi& api = transcriber.api();
  const std::int32_t stream = api.moonshine_create_stream(transcriber.handle(), kMoonshineNoFlags);
  // A negative stream id is an error code, not an id.
  if (stream < 0) return runtime_failure(api, stream);
  const std::int32_t code = api.moonshine_start_stream(transcriber.handle(), stream);
  if (code != 0) {
    // Without this free, a stream that was created but never started would stay allocated in the
    // runtime.
    free_stream(transcriber, stream);
    return runtime_failure(api, code);
  }
  return stream;
}

Result<void> add_stream_audio(const MoonshineTranscriber& transcriber, std::int32_t stream,
                              std::span<const float> samples) {
  const MoonshineApi& api = transcriber.api();
  const std::int32_t code = api.moonshine_transcribe_add_audio_to_stream(
      transcriber.handle(), stream, samples.data(), samples.size(), kMoonshineSampleRate, kMoonshineNoFlags);
  if (code != 0) return runtime_failure(api, code);
  return {};
}

Result<orvane::TranscriptionResult> update_stream_result(const MoonshineTranscriber& transcriber, std::int32_t stream,
                                                         bool final) {
  const MoonshineApi& api = transcriber.api();
  if (final) {
    // The stream is stopped before the final read, so the transcript covers all the audio added.
    const std::int32_t code = api.moonshine_stop_stream(transcriber.handle(), stream);
    if (code != 0) return runtime_failure(api, code);
  }
  moonshine_transcript_t* transcript = nullptr;
  const std::int32_t code = api.moonshine_transcribe_stream(transcriber.handle(), stream, kMoonshineNoFlags, &transcript);
  if (code != 0) return runtime_failure(api, code);
  if (!final) {
    // Without partial decoding the transcript is read but not copied.
    if (!transcriber.partials()) return orvane::TranscriptionResult{};
    return MoonshineTranscriber::copy_transcript(transcript);
  }
  auto result = MoonshineTranscriber::copy_transcript(transcript);
  if (!result) return result;
  // The pointers here are already known good, since copy_transcript has rejected a null transcript
  // and null lines.
  for (std::uint64_t i = 0; i < transcript->line_count; ++i) {
    if (transcript->lines[i].is_complete == 0) {
      return tl::make_unexpected(
          TranscriptionError::model("Moonshine final transcript contains an unfinished line"));
    }
  }
  return result;
}

// Cleanup errors are only logged so that callers such as the TemporaryStream destructor never
// fail.
void free_stream(const MoonshineTranscriber& transcriber, std::int32_t stream) {
  const std::int32_t code = transcriber.api().moonshine_free_stream(transcriber.handle(), stream);
  if (code != 0) log_speech("native stream cleanup failed code={}", code);
}

}  // namespace streaming

}  // namespace voxmere::engine::moonshine

namespace voxmere::engine {

// A full load runs, opening and resolution included; the library closes again when the result is
// dropped.
bool moonshine_runtime_available() { return moonshine::MoonshineApi::load().has_value(); }

}  // namespace voxmere::engine
