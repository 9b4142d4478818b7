#pragma once
// The pipeline's layer: a channel's audio transcribed by voice-activity chunks, live or afterwards.
// One channel of a meeting recording: audio chunks are batched per second of input, resampled to
// 16 kHz, spooled, and transcribed by voice-activity chunks; each finished chunk becomes a line of
// transcript.jsonl and a "meeting-transcript-chunk" event. While a dictation runs, or while the
// channel lags more than 10 s behind real time, it spools without transcribing and records the
// skipped spans for the deferred pass.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "audio/streaming.h"
#include "meeting/folder/fence.h"
#include "meeting/spool/writer.h"
#include "meeting/transcript/transcript.h"
#include "meeting/transcript/transcript_append.h"
#include "meeting/folder/folder_fd.h"
#include "meeting/transcript/written_files.h"
#include "orvane/speech_model.h"
#include "orvane/transcriber/vad_chunked.h"
#include "orvane/vad/vad.h"
#include "protocol/error.h"
#include "protocol/model_id.h"
#include "protocol/protocol.h"

namespace voxmere::meeting::pipeline {

// (start ms, end ms) in recording time.
using Span = std::pair<std::uint64_t, std::uint64_t>;

// The end of a span that runs to the end of whatever the channel spooled.
inline constexpr std::uint64_t kToSpoolEnd = std::numeric_limits<std::uint64_t>::max();

// How far a channel's transcript lines reach, kept up to date by its pipeline after every batch, so
// that a stop finding the channel ended before it (a disk that failed, a finalize that timed out)
// knows which of its spooled audio no line covers.
class ChannelProgress {
 public:
  // After a batch: the spans deferred so far, and the recording time from which the audio fed to the
  // transcriber is not yet in a line (the open chunk, or what the detector may still count to one).
  void update(const std::vector<Span>& deferred, std::uint64_t open_from_ms);
  // What no line covers, in order: the deferred spans, and everything from where the lines end to
  // the end of the spool (a deferred span that reaches past that point is joined into it).
  std::vector<Span> untranscribed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Span> deferred_;
  std::uint64_t open_from_ms_ = 0;
};

struct ChannelPipelineConfig {
  std::string recording_id;
  std::filesystem::path dir;
  std::filesystem::path vad_model_path;
  std::filesystem::path model_dir;
  transcript::Channel channel = transcript::Channel::Me;
  models::ModelId model_id = models::ModelId::ParakeetV2;
  // The recording's fence: every spool write, transcript append and event goes through it. None for
  // a pipeline of its own (tests, benchmarks).
  std::shared_ptr<RecordingFence> fence = nullptr;
  // The record of what the recording wrote, which every spool segment and transcript line joins.
  // None for a pipeline of its own.
  std::shared_ptr<WrittenFiles> written = nullptr;
  // The recording folder as its claim opened it; every spool write and transcript append goes through
  // it. None for a pipeline of its own, which opens `dir`.
  std::shared_ptr<const FolderFd> folder = nullptr;
  // The recording's transcript.jsonl appends, shared by its channels so that lines a full disk
  // holds back go out in the order they were made. None for a pipeline of its own, which makes one.
  std::shared_ptr<transcript::TranscriptAppender> transcript = nullptr;
  // Where the channel's lines reach, for the stop (see ChannelProgress). None when nobody asks.
  std::shared_ptr<ChannelProgress> progress = nullptr;
};

// The error a pipeline ends with when its recording's fence stopped a write; nobody reads it.
TranscriptionError fenced_error();

inline constexpr std::chrono::milliseconds kChunkReceiveTimeout{200};
inline constexpr float kDeferralThresholdSecs = 10.0f;
inline constexpr std::size_t kFlushSamples = 8000;  // 0.5 s at 16 kHz
inline constexpr std::chrono::seconds kFinalizeWait{30};
inline constexpr std::size_t kOfflineStep = 16000;

// At most this many more zero samples, a detector frame at a time, while the detector still hears
// speech after a flush's 8000.
inline constexpr std::size_t kFlushExtraSamples = 8000;

// Where the zeros of flushes lie in the transcriber's own timeline, so that chunk times can be given
// in recording time (the transcriber counts the zeros, the recording does not).
struct FlushedZeros {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // (start, length) in transcriber ms

  // Transcriber time to time without the zeros: a point inside zeros maps to where they began.
  std::uint64_t remove(std::uint64_t transcriber_ms) const;
  std::uint64_t total_ms() const;
};

// The channel's audio converted to 16 kHz as one continuous stream: the filter's history carries
// over from batch to batch, so batch seams leave no trace and the output equals the conversion of
// the whole recording. A batch at another input rate first ends the old stream (its last outputs
// come out) and starts a new one. Errors: "audioError" "Failed to create resampler: {}" or
// "Resample failed: {}".
class ChannelResampler {
 public:
  // The 16 kHz output that became available; `last` ends the stream, bringing the output of the
  // stream's input to its duration at 16 kHz.
  Result<std::vector<float>> convert(std::span<const float> samples, std::uint32_t rate, bool last);
  // Input was given whose output is not all out yet (a last conversion would bring more).
  bool holds_tail() const;

 private:
  std::optional<audio::streaming::StreamingResampler> stream_;
};

struct DeferState {
  std::optional<std::uint64_t> flush_pending;
  std::vector<Span> spans;
  std::uint64_t skipped_ms = 0;
  std::uint64_t audio_ms = 0;
  float backlog_secs = 0.0f;
  bool deferring = false;
  // Samples fed to the transcriber so far (live audio and flush zeros).
  std::uint64_t fed_samples = 0;
  FlushedZeros zeros;
  // The conversion of the channel's batches, and the 16 kHz samples it gave so far (audio_ms is
  // their duration, so rounding per batch never adds up).
  ChannelResampler resampler;
  std::uint64_t audio_samples = 0;
};

struct ChannelFinishResult {
  std::vector<std::filesystem::path> segments;
  std::vector<Span> deferred_spans;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// SileroVad (threshold 0.3) inside SmoothedVad (onset 2, hangover 15, prefill 15).
// Error: "modelError" "Failed to load Silero VAD: {}".
Result<std::unique_ptr<orvane::vad::Vad>> build_vad(const std::filesystem::path& vad_model_path);

// Separator " ", smart split, 2.0 s window, chunks up to 60 s, no padding, token granularity.
orvane::transcriber::vad_chunked::VadChunkedConfig transcriber_config();

// The body of a pipeline thread. Chunks queued before a stop are processed first; an abort (checked
// on every turn) drops what is left and returns the segments without spans. A pipeline that fails
// before its stop tells the host at once ("meeting-recording-state" "error" with the message), so a
// recording whose disk filled up does not go on silently until the stop.
Result<ChannelFinishResult> run_channel_pipeline(ChannelPipelineConfig config, audio::ChunkReceiver chunks,
                                                 protocol::EventSender events,
                                                 std::shared_ptr<std::atomic<bool>> stop,
                                                 std::shared_ptr<std::atomic<bool>> abort);

// One batch: resample (continuing the channel's stream in `state`), spool, then transcribe live or
// record it as deferred. Empties `batch`. `clock` (steady_clock when empty) times the batch for the
// backlog estimate. `last` ends the channel's stream: its held-back output comes out with this batch.
Result<void> process_batch(const ChannelPipelineConfig& config, std::vector<float>& batch, std::uint32_t rate,
                           orvane::transcriber::vad_chunked::VadChunked& transcriber,
                           const orvane::SpeechModel& model, spool::SpoolWriter& spool,
                           const protocol::EventSender& events, DeferState& state, bool dictation_active,
                           const Clock& clock = {}, bool last = false);

// Non-blank results as chunks: times are the first segment's start and the last segment's end, in
// milliseconds (f32 products, truncated); 0 and 0 without segments. `results` is consumed.
void collect_chunks(transcript::Channel channel, std::vector<orvane::TranscriptionResult>&& results,
                    std::vector<transcript::TranscriptChunk>& out);

// Appends each chunk of `results` to transcript.jsonl and sends its event; times first have the
// flushed zeros removed, then `offset_ms` added. The first error ends the call.
Result<void> emit_results(const ChannelPipelineConfig& config, std::vector<orvane::TranscriptionResult>&& results,
                          const protocol::EventSender& events, std::uint64_t offset_ms,
                          const FlushedZeros& zeros = {});

// The "meeting-transcript-chunk" event of a chunk.
protocol::Json chunk_event(std::string_view recording_id, const transcript::TranscriptChunk& chunk);

// Feeds 8000 zeros to close the open chunk (more zero frames, up to kFlushExtraSamples, while the
// detector still hears speech) and records where they lie; returns the finished results.
orvane::error::Result<std::vector<orvane::TranscriptionResult>> feed_flush(
    orvane::transcriber::vad_chunked::VadChunked& transcriber, const orvane::SpeechModel& model, DeferState& state);

}  // namespace voxmere::meeting::pipeline
