#pragma once
// A long-lived Moonshine stream for one dictation. Samples are fed as they are captured and reach
// the runtime in pieces of at most 8000 (half a second); the text comes back after each piece (for
// the live preview) or once at the end. Every runtime call passes the model's admission gate as an
// interactive entrant and holds the loaded model's lock; the stream holds a lease on the model so
// that idle eviction cannot drop it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/model_cache.h"
#include "engine/moonshine.h"
#include "protocol/error.h"

namespace voxmere::engine::native_stream {

inline constexpr std::size_t kPieceSamples = 8000;

class NativeStream {
 public:
  // Opens a stream on the cached Moonshine Tiny model, on the instance that decodes partial text
  // when `partials` is set. `cancel` is the caller's; once raised, waits and feeds stop with "busy"
  // "Dictation cancelled".
  static Result<NativeStream> with_partials(const std::filesystem::path& model_dir,
                                            std::shared_ptr<std::atomic<bool>> cancel, bool partials);

  NativeStream(NativeStream&&) noexcept = default;
  NativeStream& operator=(NativeStream&&) = delete;
  NativeStream(const NativeStream&) = delete;
  NativeStream& operator=(const NativeStream&) = delete;
  // Frees the runtime stream, whatever state the stream is in.
  ~NativeStream();

  // `finish`: the final text of the whole stream. Otherwise, with partial text, the text after the
  // last piece pushed during this call (none when no piece was pushed); without it, none.
  Result<std::optional<std::string>> feed(std::span<const float> samples, bool finish);

  // Samples not yet handed to the runtime.
  std::size_t pending_samples() const { return pending_.size(); }

 private:
  NativeStream(ModelRef model, Lease lease, std::shared_ptr<std::atomic<bool>> cancel, std::int32_t stream,
               bool partials);

  // The figures of one piece's read, logged by `feed` after the gate and the model lock are released.
  struct PieceTiming {
    std::chrono::nanoseconds model_wait;
    std::chrono::nanoseconds inference;
  };

  Result<std::optional<std::string>> feed_admitted(std::span<const float> samples, bool finish,
                                                   std::vector<PieceTiming>& timings);
  Result<std::string> flush(const moonshine::MoonshineTranscriber& decoder, bool final,
                            std::chrono::nanoseconds model_wait, std::vector<PieceTiming>& timings);

  std::vector<float> pending_;
  ModelRef model_;
  Lease lease_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::int32_t stream_;
  bool finished_ = false;
  bool partials_;
};

}  // namespace voxmere::engine::native_stream
