// The channel pipeline's thread body, its batches and deferral, and the transcript lines and events.
#include "meeting/pipeline/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/admission.h"
#include "engine/model_cache.h"
#include "models/vad_model.h"
#include "orvane/transcriber/merge.h"
#include "orvane/vad/silero.h"
#include "orvane/vad/smoothed.h"
#include "util/log.h"

namespace voxmere::meeting::pipeline {
namespace {

using orvane::transcriber::vad_chunked::VadChunked;
using transcript::TranscriptChunk;

constexpr float kRate = 16000.0f;

// Seconds to milliseconds: the product in single precision, truncated (saturating, NaN gives 0).
std::uint64_t seconds_to_ms(float seconds) {
  const float ms = seconds * 1000.0f;
  if (!(ms > 0.0f)) return 0;
  if (ms >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

void record_skip(DeferState& state, std::uint64_t start, std::uint64_t d) {
  state.skipped_ms += d;
  if (!state.spans.empty() && state.spans.back().second == start) {
    state.spans.back().second = start + d;
  } else {
    state.spans.emplace_back(start, start + d);
  }
}

// The start and the end of a wait for room in the spool, each said once.
void log_held_audio(transcript::Channel channel, const spool::SpoolWriter& spool, std::size_t held_before,
                    const Result<void>& written) {
  const std::string_view label = transcript::channel_label(channel);
  const auto seconds = [](std::size_t samples) { return static_cast<double>(samples) / spool::kSampleRate; };
  if (!written) {
    if (held_before > 0) {
      log_speech("meeting pipeline {}: {:.1f} s of audio held for the spool are lost: {}", label,
                 seconds(spool.held_samples()), written.error().message);
    }
    return;
  }
  if (held_before == 0 && spool.held_samples() > 0) {
    log_speech("meeting pipeline {}: the spool takes no more audio ({}); holding the channel's audio in memory, up "
               "to {:.0f} s, until it does",
               label, spool.hold_cause() ? spool.hold_cause()->message : std::string(), seconds(spool.hold_limit()));
  } else if (held_before > 0 && spool.held_samples() == 0) {
    log_speech("meeting pipeline {}: the spool takes audio again; the {:.1f} s held in memory are written", label,
               seconds(held_before));
  }
}

// Frames of audio the detector keeps before speech starts (the smoothed detector's prefill), which
// join the chunk that speech opens: audio fed within them may yet be in a line, or may not.
constexpr std::uint64_t kPrefillSamples = 15 * orvane::vad::silero::SileroVad::FRAME_SIZE;

// The recording time from which the audio fed so far is in no line yet: the transcriber's open
// chunk, the part frame it holds, and, outside speech, the frames the detector may still count to one.
std::uint64_t open_from_ms(const VadChunked& transcriber, const DeferState& state) {
  std::uint64_t held = transcriber.pending_samples() + transcriber.buffered_samples();
  if (!transcriber.in_speech()) held += kPrefillSamples;
  const std::uint64_t fed = state.fed_samples > held ? state.fed_samples - held : 0;
  // The open chunk belongs to the audio before a deferral whose flush has not run yet.
  const std::uint64_t offset = state.flush_pending.value_or(state.skipped_ms);
  return std::min(state.zeros.remove(fed / 16) + offset, state.audio_ms);
}

TranscriptionError transcription_failed(std::string_view what, const orvane::error::TranscribeError& error) {
  return TranscriptionError::model(fmt::format("{}: {}", what, error.to_string()));
}

}  // namespace

TranscriptionError fenced_error() { return TranscriptionError::audio("Meeting recording was stopped"); }

void ChannelProgress::update(const std::vector<Span>& deferred, std::uint64_t open_from_ms) {
  std::lock_guard lock(mutex_);
  deferred_ = deferred;
  open_from_ms_ = open_from_ms;
}

std::vector<Span> ChannelProgress::untranscribed() const {
  std::lock_guard lock(mutex_);
  std::vector<Span> out;
  std::uint64_t tail = open_from_ms_;
  for (const Span& span : deferred_) {
    if (span.second < tail) {
      out.push_back(span);
    } else {
      // From here on everything goes into the tail.
      tail = std::min(tail, span.first);
      break;
    }
  }
  out.emplace_back(tail, kToSpoolEnd);
  return out;
}

std::uint64_t FlushedZeros::remove(std::uint64_t transcriber_ms) const {
  std::uint64_t removed = 0;
  for (auto [start, length] : runs) {
    if (transcriber_ms <= start) break;
    removed += std::min<std::uint64_t>(transcriber_ms - start, length);
  }
  return transcriber_ms - removed;
}

std::uint64_t FlushedZeros::total_ms() const {
  std::uint64_t total = 0;
  for (auto run : runs) total += run.second;
  return total;
}

Result<std::vector<float>> ChannelResampler::convert(std::span<const float> samples, std::uint32_t rate, bool last) {
  std::vector<float> out;
  auto failed = [](const TranscriptionError& error) {
    return tl::make_unexpected(TranscriptionError::audio(fmt::format("Resample failed: {}", error.message)));
  };
  if (stream_ && stream_->input_rate() != rate) {
    auto tail = stream_->feed({}, true);
    stream_.reset();
    if (!tail) return failed(tail.error());
    out = std::move(*tail);
  }
  if (!stream_) {
    auto created = audio::streaming::StreamingResampler::create(rate);
    if (!created) {
      return tl::make_unexpected(
          TranscriptionError::audio(fmt::format("Failed to create resampler: {}", created.error().message)));
    }
    stream_.emplace(std::move(*created));
  }
  auto part = stream_->feed(samples, last);
  if (last) stream_.reset();
  if (!part) return failed(part.error());
  if (out.empty()) return std::move(*part);
  out.insert(out.end(), part->begin(), part->end());
  return out;
}

bool ChannelResampler::holds_tail() const {
  return stream_ && stream_->input_rate() != 16000 && stream_->input_samples() > 0;
}

Result<std::unique_ptr<orvane::vad::Vad>> build_vad(const std::filesystem::path& vad_model_path) {
  // The session is the loaded model's, shared; the detector's state is this pipeline's own.
  auto model = vad_model::loaded_vad_model(vad_model_path);
  if (!model) {
    return tl::make_unexpected(
        TranscriptionError::model(fmt::format("Failed to load Silero VAD: {}", model.error().to_string())));
  }
  std::unique_ptr<orvane::vad::Vad> vad = std::make_unique<orvane::vad::SmoothedVad>(
      std::make_unique<orvane::vad::silero::SileroVad>(orvane::vad::silero::SileroVad::create(std::move(*model), 0.3f)),
      2, 15, 15);
  return vad;
}

orvane::transcriber::vad_chunked::VadChunkedConfig transcriber_config() {
  orvane::transcriber::vad_chunked::VadChunkedConfig config;
  config.separator = " ";
  config.smart_split = true;
  config.search_window_secs = 2.0f;
  config.min_chunk_secs = 0.0f;
  config.max_chunk_secs = 60.0f;
  config.padding_secs = 0.0f;
  config.params = orvane::TranscribeParams{};
  config.params.granularity = orvane::TimestampGranularity::Token;
  return config;
}

void collect_chunks(transcript::Channel channel, std::vector<orvane::TranscriptionResult>&& results,
                    std::vector<TranscriptChunk>& out) {
  std::vector<orvane::TranscriptionResult> taken = std::move(results);
  results.clear();
  for (auto& result : taken) {
    if (orvane::transcriber::merge::trim_white_space(result.text).empty()) continue;
    TranscriptChunk chunk;
    chunk.channel = channel;
    if (result.segments && !result.segments->empty()) {
      chunk.start_ms = seconds_to_ms(result.segments->front().start);
      chunk.end_ms = seconds_to_ms(result.segments->back().end);
    }
    chunk.text = transcript::to_valid_utf8(result.text);
    out.push_back(std::move(chunk));
  }
}

protocol::Json chunk_event(std::string_view recording_id, const TranscriptChunk& chunk) {
  return protocol::Json{{"channel", std::string(transcript::channel_name(chunk.channel))},
                        {"endMs", chunk.end_ms},
                        {"event", "meeting-transcript-chunk"},
                        {"recordingId", std::string(recording_id)},
                        {"startMs", chunk.start_ms},
                        {"text", chunk.text}};
}

Result<void> emit_results(const ChannelPipelineConfig& config, std::vector<orvane::TranscriptionResult>&& results,
                          const protocol::EventSender& events, std::uint64_t offset_ms, const FlushedZeros& zeros) {
  std::vector<TranscriptChunk> chunks;
  collect_chunks(config.channel, std::move(results), chunks);
  // Without a recording's appender the lines are held for this call only.
  const auto appender = config.transcript ? config.transcript
                                          : std::make_shared<transcript::TranscriptAppender>(
                                                config.dir, config.folder, config.written);
  if (chunks.empty()) {
    // Lines a full disk held back go out as soon as it takes them, not only with the next line.
    if (config.transcript && !pass_fence(config.fence, [&] { (void)appender->flush(); })) {
      return tl::make_unexpected(fenced_error());
    }
    return {};
  }
  for (TranscriptChunk& chunk : chunks) {
    chunk.start_ms = zeros.remove(chunk.start_ms) + offset_ms;
    chunk.end_ms = zeros.remove(chunk.end_ms) + offset_ms;
    Result<void> appended;
    const bool passed = pass_fence(config.fence, [&] {
      appended = appender->append(chunk);
      // A line held for the disk is the host's at once all the same.
      if (appended) protocol::send_event(events, chunk_event(config.recording_id, chunk));
    });
    if (!passed) return tl::make_unexpected(fenced_error());
    if (!appended) return appended;
  }
  if (!config.transcript) return appender->flush();
  return {};
}

orvane::error::Result<std::vector<orvane::TranscriptionResult>> feed_flush(VadChunked& transcriber,
                                                                          const orvane::SpeechModel& model,
                                                                          DeferState& state) {
  static const std::vector<float> kZeros(kFlushSamples, 0.0f);
  const std::uint64_t start = state.fed_samples;
  auto finished = transcriber.feed(model, kZeros);
  std::size_t fed = kFlushSamples;
  // Silero goes on hearing speech for a frame or two of zeros after speech, and the smoothed
  // detector wants 16 silent frames, so 8000 zeros alone can leave the open chunk open: at the end
  // of a recording its speech would be dropped, mid-recording it would run on into later audio.
  constexpr std::size_t kStep = 480;  // one detector frame
  while (finished && transcriber.in_speech() && fed < kFlushSamples + kFlushExtraSamples) {
    auto more = transcriber.feed(model, std::span(kZeros).first(kStep));
    fed += kStep;
    if (!more) {
      finished = tl::make_unexpected(std::move(more.error()));
      break;
    }
    finished->insert(finished->end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  }
  state.fed_samples += fed;
  state.zeros.runs.emplace_back(start / 16, fed / 16);
  transcriber.clear_results();
  return finished;
}

Result<void> process_batch(const ChannelPipelineConfig& config, std::vector<float>& batch, std::uint32_t rate,
                           VadChunked& transcriber, const orvane::SpeechModel& model, spool::SpoolWriter& spool,
                           const protocol::EventSender& events, DeferState& state, bool dictation_active,
                           const Clock& clock, bool last) {
  const auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  const auto t0 = now();
  std::vector<float> input = std::move(batch);
  batch.clear();

  auto resampled = state.resampler.convert(input, rate, last);
  if (!resampled) return tl::make_unexpected(std::move(resampled.error()));
  input = {};
  const std::vector<float>& samples = *resampled;
  Result<void> spooled;
  if (!pass_fence(config.fence, [&] {
        // The write goes on in the open segment, if any, and may begin new ones: all of them are noted.
        const std::size_t before = spool.segments().size();
        const std::size_t from = before > 0 && spool.samples_in_segment() > 0 ? before - 1 : before;
        const std::size_t held_before = spool.held_samples();
        spooled = spool.write(samples);
        if (config.written) {
          for (std::size_t i = from; i < spool.segments().size(); ++i) config.written->wrote_file(spool.segments()[i]);
        }
        log_held_audio(config.channel, spool, held_before, spooled);
      })) {
    return tl::make_unexpected(fenced_error());
  }
  // A disk without room for a moment costs nothing: the writer holds the audio and transcription
  // goes on. Only a failure that does not pass, or the held audio's bound, ends the channel.
  if (!spooled) return spooled;

  const float length = static_cast<float>(samples.size());
  // The batch's span in recording time: from the duration of the samples before it to that of the
  // samples with it (batch lengths vary by a few samples, their rounded durations would drift).
  state.audio_samples += samples.size();
  const std::uint64_t start = state.audio_ms;
  state.audio_ms = static_cast<std::uint64_t>(std::llround(static_cast<double>(state.audio_samples) / 16.0));
  const std::uint64_t d = state.audio_ms - start;

  const bool defer = state.backlog_secs > kDeferralThresholdSecs || dictation_active;
  if (defer && !state.deferring) state.flush_pending = state.skipped_ms;

  if (dictation_active) {
    state.deferring = true;
    record_skip(state, start, d);
  } else {
    if (state.flush_pending) {
      const std::uint64_t offset = *state.flush_pending;
      state.flush_pending.reset();
      auto finished = feed_flush(transcriber, model, state);
      if (!finished) return tl::make_unexpected(transcription_failed("Meeting transcription failed", finished.error()));
      if (auto ok = emit_results(config, std::move(*finished), events, offset, state.zeros); !ok) return ok;
    }
    state.deferring = defer;
    if (defer) {
      record_skip(state, start, d);
    } else {
      state.fed_samples += samples.size();
      auto finished = transcriber.feed(model, samples);
      transcriber.clear_results();
      if (!finished) return tl::make_unexpected(transcription_failed("Meeting transcription failed", finished.error()));
      if (auto ok = emit_results(config, std::move(*finished), events, state.skipped_ms, state.zeros); !ok) return ok;
    }
  }

  if (config.progress) config.progress->update(state.spans, open_from_ms(transcriber, state));

  const float elapsed = std::chrono::duration<float>(now() - t0).count();
  state.backlog_secs = std::max(0.0f, state.backlog_secs + elapsed - length / kRate);
  return {};
}

namespace {

Result<ChannelFinishResult> channel_pipeline_body(const ChannelPipelineConfig& config, audio::ChunkReceiver& chunks,
                                                  const protocol::EventSender& events, std::atomic<bool>& stop_flag,
                                                  std::atomic<bool>& abort_flag) {
  const std::atomic<bool>* stop = &stop_flag;
  const std::atomic<bool>* abort = &abort_flag;
  auto vad = build_vad(config.vad_model_path);
  if (!vad) return tl::make_unexpected(std::move(vad.error()));
  VadChunked transcriber(std::move(*vad), transcriber_config());
  engine::SharedModelHandle model = engine::SharedModelHandle::create(config.model_dir, config.model_id);
  model.admission = engine::AdmissionClass::Background;
  std::optional<Result<spool::SpoolWriter>> created;
  if (!pass_fence(config.fence, [&] {
        // Inside the folder the recording's claim opened, when there is one: a link moved meanwhile
        // sends no segment elsewhere.
        if (config.folder) {
          created = spool::SpoolWriter::create(*config.folder, config.dir, config.channel);
          if (*created && config.written) config.written->made_folders((*created)->made_folders());
          return;
        }
        const auto missing = config.written ? config.written->missing_folders(spool::spool_dir(config.dir, config.channel))
                                            : std::vector<std::filesystem::path>{};
        created = spool::SpoolWriter::create(config.dir, config.channel);
        if (config.written) config.written->made_folders(missing);
      })) {
    return tl::make_unexpected(fenced_error());
  }
  auto& spool = *created;
  if (!spool) return tl::make_unexpected(std::move(spool.error()));

  std::vector<float> batch;
  std::uint32_t rate = 16000;
  DeferState state;

  // An abort is looked at on every turn, before anything else, so that it wins over a stop or a
  // closing channel and the audio still queued is dropped.
  while (!abort->load()) {
    util::RecvStatus status = util::RecvStatus::Timeout;
    auto chunk = chunks.recv_for(kChunkReceiveTimeout, &status);
    if (chunk) {
      batch.insert(batch.end(), chunk->samples.begin(), chunk->samples.end());
      rate = chunk->sample_rate;
      if (batch.size() >= static_cast<std::uint64_t>(static_cast<float>(rate)) && !abort->load()) {
        const bool dictation_active = engine::admission::INTERACTIVE_SESSIONS.load() != 0;
        if (auto ok = process_batch(config, batch, rate, transcriber, model, *spool, events, state, dictation_active);
            !ok) {
          return tl::make_unexpected(std::move(ok.error()));
        }
      }
      continue;
    }
    if (status == util::RecvStatus::Timeout && !stop->load()) continue;
    break;
  }

  const auto aborted_result = [&]() -> Result<ChannelFinishResult> {
    std::optional<Result<std::vector<std::filesystem::path>>> segments;
    // A cancelled recording keeps nothing, so audio still held for the spool is not written.
    spool->discard_held();
    // Past the fence the segment is left as its last write made it (complete on disk).
    if (!pass_fence(config.fence, [&] { segments = std::move(*spool).finish(); })) {
      return tl::make_unexpected(fenced_error());
    }
    if (!*segments) return tl::make_unexpected(std::move(segments->error()));
    return ChannelFinishResult{std::move(**segments), {}};
  };
  if (abort->load()) return aborted_result();

  // The last batch also brings out what the converter still holds of the channel's end.
  if (!batch.empty() || state.resampler.holds_tail()) {
    const bool dictation_active = engine::admission::INTERACTIVE_SESSIONS.load() != 0;
    if (auto ok = process_batch(config, batch, rate, transcriber, model, *spool, events, state, dictation_active, {},
                                true);
        !ok) {
      return tl::make_unexpected(std::move(ok.error()));
    }
  }
  auto finished = feed_flush(transcriber, model, state);
  if (!finished) return tl::make_unexpected(transcription_failed("Finalize transcription failed", finished.error()));
  // A cancel that came while the last audio was transcribed still leaves no further line.
  if (abort->load()) return aborted_result();
  std::uint64_t offset = state.skipped_ms;
  if (state.flush_pending) {
    offset = *state.flush_pending;
    state.flush_pending.reset();
  }
  if (auto ok = emit_results(config, std::move(*finished), events, offset, state.zeros); !ok) {
    return tl::make_unexpected(std::move(ok.error()));
  }
  std::optional<Result<std::vector<std::filesystem::path>>> segments;
  if (!pass_fence(config.fence, [&] {
        // The writer's last try for audio it still holds ends that wait either way.
        const std::size_t held = spool->held_samples();
        const std::size_t before = spool->segments().size();
        const std::size_t from = before > 0 && spool->samples_in_segment() > 0 ? before - 1 : before;
        segments = std::move(*spool).finish();
        if (held == 0) return;
        const std::string_view label = transcript::channel_label(config.channel);
        // Finished, the writer gave its list away; failed, it still has it.
        const auto& paths = *segments ? **segments : spool->segments();
        if (config.written) {
          for (std::size_t i = from; i < paths.size(); ++i) config.written->wrote_file(paths[i]);
        }
        if (!*segments) {
          log_speech("meeting pipeline {}: audio held for the spool is lost: {}", label, segments->error().message);
          return;
        }
        log_speech("meeting pipeline {}: the spool takes audio again; the {:.1f} s held in memory are written", label,
                   static_cast<double>(held) / spool::kSampleRate);
      })) {
    return tl::make_unexpected(fenced_error());
  }
  if (!*segments) return tl::make_unexpected(std::move(segments->error()));
  return ChannelFinishResult{std::move(**segments), std::move(state.spans)};
}

}  // namespace

Result<ChannelFinishResult> run_channel_pipeline(ChannelPipelineConfig config, audio::ChunkReceiver chunks,
                                                 protocol::EventSender events,
                                                 std::shared_ptr<std::atomic<bool>> stop,
                                                 std::shared_ptr<std::atomic<bool>> abort) {
  if (!config.transcript) {
    config.transcript = std::make_shared<transcript::TranscriptAppender>(config.dir, config.folder, config.written);
  }
  auto result = channel_pipeline_body(config, chunks, events, *stop, *abort);
  // Failing before the stop means the channel stopped recording while the meeting goes on: the host
  // hears of it now; the stop later keeps what reached the disk.
  const bool fenced = config.fence && config.fence->raised();
  if (!result && !fenced && !stop->load() && !abort->load()) {
    log_speech("meeting pipeline {} failed: {}", transcript::channel_label(config.channel), result.error().message);
    pass_fence(config.fence, [&] {
      protocol::emit_meeting_recording_state(events, config.recording_id, "error", std::nullopt,
                                             result.error().message);
    });
  }
  return result;
}

}  // namespace voxmere::meeting::pipeline
