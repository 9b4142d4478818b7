#include "meeting/postprocess/postprocess.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/model_cache.h"
#include "meeting/folder/change_record.h"
#include "meeting/folder/folder_fd.h"
#include "meeting/folder/recording_dir.h"
#include "meeting/pipeline/offline.h"
#include "meeting/spool/deletion.h"
#include "meeting/spool/leftover_spool.h"
#include "meeting/spool/leftover_temporaries.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/take_note.h"
#include "meeting/spool/recovery.h"
#include "meeting/spool/writer.h"
#include "models/vad_model.h"
#include "util/fd_io.h"
#include "util/log.h"
#include "util/thread.h"

namespace voxmere::meeting::postprocess {
namespace fs = std::filesystem;
using transcript::Channel;
using transcript::TranscriptChunk;

namespace {

// A file counts when its metadata can be read.
bool readable_entry(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool any_text(const std::vector<TranscriptChunk>& chunks) {
  return std::any_of(chunks.begin(), chunks.end(), [](const TranscriptChunk& chunk) {
    return !transcript::render_markdown(std::span(&chunk, 1)).empty();
  });
}

// Steps of the deferred pass up to the rewritten transcript.
Result<void> deferred_work(const DeferredPassInput& input, const orvane::SpeechModel& model) {
  auto vad = vad_model::ensure_vad_model(input.model_dir);
  if (!vad) return tl::make_unexpected(vad.error());
  std::vector<TranscriptChunk> fresh;
  auto channel = [&](Channel which, const std::vector<fs::path>& segments,
                     const std::vector<DeferredSpan>& spans) -> Result<void> {
    if (spans.empty()) return {};
    auto samples = spool::SpoolSamples::open(segments, input.folder.get());
    if (!samples) return tl::make_unexpected(samples.error());
    auto chunks = transcribe_spans(which, *samples, spans, *vad, model);
    if (!chunks) return tl::make_unexpected(chunks.error());
    fresh.insert(fresh.end(), std::make_move_iterator(chunks->begin()), std::make_move_iterator(chunks->end()));
    return {};
  };
  if (auto r = channel(Channel::Me, input.me_segments, input.me_spans); !r) return r;
  if (auto r = channel(Channel::Them, input.them_segments, input.them_spans); !r) return r;
  // Through the folder the recording's claim opened (moving the path meanwhile changes nothing).
  std::shared_ptr<const FolderFd> folder = input.folder;
  if (!folder) {
    auto opened = FolderFd::open(input.dir);
    if (!opened) {
      return tl::make_unexpected(TranscriptionError::audio(fmt::format(
          "Failed to read {}: {}", transcript::jsonl_path(input.dir).string(), util::os_error_text(opened.error().error))));
    }
    folder = std::make_shared<const FolderFd>(std::move(*opened));
  }
  auto existing = read_jsonl_text(*folder);
  if (!existing) return tl::make_unexpected(existing.error());
  // Lines the stop could not write yet (a full disk) come after those in the file, as they would have.
  std::vector<TranscriptChunk> added;
  if (input.transcript) added = input.transcript->held();
  added.insert(added.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  // The user's own lines in the file stay as they are, where they are.
  const transcript::MergedTranscript merged = transcript::merge_jsonl(existing->value_or(std::string()), std::move(added));
  return replace_transcript_files(*folder, merged.jsonl, merged.chunks);
}

// The chunks sorted by start (stable), and their transcript.jsonl lines.
std::string sorted_jsonl(std::vector<TranscriptChunk>& chunks) {
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const TranscriptChunk& a, const TranscriptChunk& b) { return a.start_ms < b.start_ms; });
  std::string jsonl;
  for (const TranscriptChunk& chunk : chunks) {
    jsonl += transcript::jsonl_line(chunk);
    jsonl += '\n';
  }
  return jsonl;
}

// A recovered take's spool, once its transcript is written.
Result<void> delete_recovered_spool(const FolderFd& root) {
  if (auto deleted = spool::delete_spool(root); !deleted) {
    return tl::make_unexpected(
        TranscriptionError::audio(fmt::format("Failed to delete spool: {}", deleted.error().message())));
  }
  return {};
}

// transcript.jsonl with the lines from byte `start` on (a recovered take's own) replaced by `chunks`,
// and transcript.md made from the whole; everything before `start` stays byte for byte. Gives
// whether the transcript holds any text.
Result<bool> replace_take_lines(const FolderFd& folder, std::uint64_t start, std::vector<TranscriptChunk> chunks) {
  auto existing = read_jsonl_text(folder);
  if (!existing) return tl::make_unexpected(existing.error());
  std::string jsonl = existing->value_or(std::string());
  if (start < jsonl.size()) jsonl.resize(start);
  // The take began its lines on a line of their own.
  if (!jsonl.empty() && jsonl.back() != '\n') jsonl += '\n';
  std::vector<TranscriptChunk> all = transcript::merge_jsonl(jsonl, {}).chunks;
  jsonl += sorted_jsonl(chunks);
  all.insert(all.end(), std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
  if (auto written = replace_transcript_files(folder, jsonl, all); !written) return tl::make_unexpected(written.error());
  return any_text(all);
}

}  // namespace

void emit_state(const protocol::EventSender& events, std::string_view recording_id, std::string_view state,
                std::optional<std::string_view> message) {
  protocol::emit_meeting_recording_state(events, recording_id, state, std::nullopt, message);
}

std::pair<std::size_t, std::size_t> span_sample_range(const DeferredSpan& span, std::size_t sample_count) {
  // Single precision, halves away from zero, as the pipeline measures its spans.
  auto index = [](std::uint64_t ms) {
    const float at = std::round(static_cast<float>(ms) / 1000.0f * 16000.0f);
    if (!(at > 0.0f)) return std::size_t{0};
    // A span to the end of the spool (pipeline::kToSpoolEnd) reaches past any sample count.
    if (at >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(at);
  };
  const std::size_t end = std::min(sample_count, index(span.second));
  const std::size_t start = std::min(end, index(span.first));
  return {start, end};
}

Result<std::vector<TranscriptChunk>> transcribe_spans(Channel channel, spool::SpoolSamples& samples,
                                                      std::span<const DeferredSpan> spans,
                                                      const fs::path& vad_model_path,
                                                      const orvane::SpeechModel& model) {
  std::vector<TranscriptChunk> out;
  std::vector<float> step;
  for (const DeferredSpan& span : spans) {
    const auto [start, end] = span_sample_range(span, static_cast<std::size_t>(samples.total()));
    // The span is read from the segments in the transcriber's steps, never held whole.
    samples.seek(start);
    std::size_t left = end - start;
    std::optional<TranscriptionError> read_error;
    const pipeline::offline::SampleSource source = [&](std::size_t max) {
      step.resize(std::min(max, left));
      auto n = samples.read(step);
      if (!n) {
        read_error = std::move(n.error());
        return std::span<const float>();
      }
      left -= *n;
      return std::span<const float>(step).first(*n);
    };
    auto chunks = pipeline::offline::transcribe_source_16k(channel, source, vad_model_path, model, std::nullopt);
    if (read_error) return tl::make_unexpected(std::move(*read_error));
    if (!chunks) return tl::make_unexpected(chunks.error());
    for (TranscriptChunk& chunk : *chunks) {
      chunk.start_ms += span.first;
      chunk.end_ms += span.first;
      out.push_back(std::move(chunk));
    }
  }
  return out;
}

Result<void> rewrite_transcript(const FolderFd& folder, std::vector<TranscriptChunk> chunks) {
  const std::string jsonl = sorted_jsonl(chunks);
  return replace_transcript_files(folder, jsonl, chunks);
}

Result<void> rewrite_transcript(const fs::path& dir, std::vector<TranscriptChunk> chunks) {
  auto folder = FolderFd::open(dir);
  if (!folder) {
    return tl::make_unexpected(TranscriptionError::audio(fmt::format(
        "Failed to write {}: {}", transcript::jsonl_path(dir).string(), util::os_error_text(folder.error().error))));
  }
  return rewrite_transcript(*folder, std::move(chunks));
}

Result<void> replace_transcript_files(const FolderFd& folder, std::string_view jsonl,
                                      std::span<const TranscriptChunk> chunks) {
  // Both files or neither: the pair is noted in the folder while it is put in place.
  std::vector<util::AtomicFile> staged;
  const std::string markdown = transcript::render_markdown(chunks);
  for (const auto& [name, text] : {std::pair<std::string_view, std::string_view>{transcript::kJsonlFile, jsonl},
                                   {transcript::kMarkdownFile, markdown}}) {
    auto file = folder.replace(std::string(name));
    const int error = file ? file->write(text) : file.error().error;
    if (error != 0) {
      return tl::make_unexpected(TranscriptionError::audio(
          fmt::format("Failed to write {}: {}", (folder.path() / name).string(), util::os_error_text(error))));
    }
    staged.push_back(std::move(*file));
  }
  if (auto committed = commit_in_folder(folder, staged); !committed) {
    const std::string_view name = committed.error().index == 0 ? transcript::kJsonlFile : transcript::kMarkdownFile;
    return tl::make_unexpected(TranscriptionError::audio(
        fmt::format("Failed to write {}: {}{}", (folder.path() / name).string(),
                    util::os_error_text(committed.error().error), stranded_note(committed.error()))));
  }
  return {};
}

void run_deferred_span_pass(DeferredPassInput input, const protocol::EventSender& events, DirClaim claim) {
  auto model = engine::SharedModelHandle::create(input.model_dir, input.model);
  emit_state(events, input.recording_id, "transcribing");
  auto done = deferred_work(input, model);
  if (done && input.folder) {
    // Should the process end before the spool is gone, the recovery keeps the transcript written now.
    auto note = spool::read_take_note(*input.folder);
    auto spool_folder = input.folder->sub("spool", FolderFd::Make::No);
    if (note && spool_folder) {
      note->transcribed = true;
      if (auto noted = spool::write_take_note(*spool_folder, *note); !noted) {
        log_speech("could not note in {} that its transcript is complete: {}", spool_folder->path().string(),
                   noted.error().text());
      }
    }
  }
  if (done) {
    auto deleted = input.folder ? spool::delete_spool(*input.folder) : spool::delete_spool(input.dir);
    if (!deleted) {
      log_speech("failed to delete spool for {} after deferred-span pass: {}", input.dir.string(),
                 deleted.error().message());
    }
  } else {
    // The skipped audio exists nowhere else: keep it for a later attempt (a re-transcription
    // recovers the spool first), and tell the host where it is.
    log_speech("deferred-span pass for {} failed; keeping spool at {}", input.dir.string(),
               (input.dir / "spool").string());
  }
  claim.release();
  if (done) {
    emit_state(events, input.recording_id, "idle");
  } else {
    emit_state(events, input.recording_id, "error", done.error().message + recovery::kept_spool_note(input.dir));
  }
}

tl::expected<void, std::string> spawn_deferred_pass(const std::string& recording_id,
                                                    const protocol::EventSender& events, std::function<void()> pass) {
  return util::spawn_detached("", std::move(pass), [recording_id, events](const std::string& message) {
    emit_state(events, recording_id, "error", message);
  });
}

Result<RetranscribeResult> retranscribe(const fs::path& dir, const std::string& recording_id, const fs::path& model_dir,
                                        models::ModelId model, const protocol::EventSender& events) {
  if (auto checked = check_recording_dir(dir, TranscriptionError::model); !checked) {
    return tl::make_unexpected(checked.error());
  }
  auto claim = DirClaim::acquire(dir);
  if (!claim) return tl::make_unexpected(claim.error());
  return retranscribe_claimed(dir, recording_id, model_dir, model, events);
}

Result<RetranscribeResult> retranscribe_claimed(const fs::path& dir, const std::string& recording_id,
                                                const fs::path& model_dir, models::ModelId model,
                                                const protocol::EventSender& events,
                                                std::shared_ptr<const FolderFd> root) {
  // Opened once: the recovery goes through this folder whatever the path names meanwhile.
  if (!root) {
    auto opened = FolderFd::open(dir);
    if (!opened) {
      return tl::make_unexpected(
          TranscriptionError::audio(fmt::format("Failed to open {}: {}", dir.string(), opened.error().text())));
    }
    root = std::make_shared<const FolderFd>(std::move(*opened));
  }
  if (auto links = refuse_links_inside(dir, false, root.get()); !links) return tl::make_unexpected(links.error());
  remove_leftover_temporaries(*root);
  // A spool that no recording finished (a crash, a failed deferred pass) is the newest audio here.
  // Its take's note is read first: the recovery removes it with the spool.
  const std::optional<spool::TakeNote> note =
      recovery::holds_unrecovered_spool(*root) ? spool::read_take_note(*root) : std::nullopt;
  std::vector<fs::path> recovered_audio;
  // With its note the spool stays until the take's transcript is written: a process that ends before
  // leaves it to be recovered again, its audio files found made.
  auto recovered = recovery::recover_unrecovered_spool(*root, &recovered_audio, note.has_value());
  if (!recovered) return tl::make_unexpected(recovered.error());
  // A recovered take that noted where its lines begin is transcribed from its own audio, wherever
  // the recovery put it, and only its lines are made again; every other line stays.
  const bool take_only = note.has_value() && !recovered_audio.empty();
  fs::path me_path = spool::final_audio_path(dir, Channel::Me);
  fs::path them_path = spool::final_audio_path(dir, Channel::Them);
  fs::path mixed_path = dir / "audio" / "mixed.wav";
  if (take_only) {
    me_path = them_path = mixed_path = fs::path();
    for (const fs::path& path : recovered_audio) {
      if (path.filename() == "me.wav") me_path = path;
      if (path.filename() == "them.wav") them_path = path;
      if (path.filename() == "mixed.wav") mixed_path = path;
    }
  }
  auto readable = [&](const fs::path& path) { return !path.empty() && readable_entry(root->reach(path)); };
  const bool have_me = readable(me_path);
  const bool have_them = readable(them_path);
  if (!have_me && !have_them && !readable(mixed_path)) {
    return tl::make_unexpected(TranscriptionError::no_audio("No kept audio to retranscribe from"));
  }
  if (take_only && note->transcribed) {
    // Its transcript was written whole before the process ended: kept as it is, transcript.md made
    // from it.
    emit_state(events, recording_id, "transcribing");
    auto existing = read_jsonl_text(*root);
    if (!existing) return tl::make_unexpected(existing.error());
    const std::string text = existing->value_or(std::string());
    const auto chunks = transcript::merge_jsonl(text, {}).chunks;
    if (auto written = replace_transcript_files(*root, text, chunks); !written) {
      return tl::make_unexpected(written.error());
    }
    if (auto deleted = delete_recovered_spool(*root); !deleted) return tl::make_unexpected(deleted.error());
    emit_state(events, recording_id, "idle");
    return RetranscribeResult{transcript::markdown_path(dir).string(), !any_text(chunks), *recovered};
  }

  auto handle = engine::SharedModelHandle::create(model_dir, model);
  emit_state(events, recording_id, "transcribing");
  auto work = [&]() -> Result<RetranscribeResult> {
    auto vad = vad_model::ensure_vad_model(model_dir);
    if (!vad) return tl::make_unexpected(vad.error());
    std::vector<TranscriptChunk> chunks;
    // Each file is read in the transcriber's steps, so an hour of audio is never held whole.
    auto file = [&](const fs::path& path, Channel channel) -> Result<void> {
      auto stream = spool::WavSampleStream::open(path, &*root);
      if (!stream) return tl::make_unexpected(stream.error());
      std::vector<float> step;
      const pipeline::offline::SampleSource source = [&](std::size_t max) {
        step.resize(max);
        return std::span<const float>(step).first(stream->read(step));
      };
      auto transcribed = pipeline::offline::transcribe_source_16k(channel, source, *vad, handle, std::nullopt);
      if (!transcribed) return tl::make_unexpected(transcribed.error());
      chunks.insert(chunks.end(), std::make_move_iterator(transcribed->begin()),
                    std::make_move_iterator(transcribed->end()));
      return {};
    };
    if (!have_me && !have_them) {
      if (auto r = file(mixed_path, Channel::Audio); !r) return tl::make_unexpected(r.error());
    } else {
      if (have_me) {
        if (auto r = file(me_path, Channel::Me); !r) return tl::make_unexpected(r.error());
      }
      if (have_them) {
        if (auto r = file(them_path, Channel::Them); !r) return tl::make_unexpected(r.error());
      }
    }
    if (take_only) {
      auto written = replace_take_lines(*root, note->transcript_start, std::move(chunks));
      if (!written) return tl::make_unexpected(written.error());
      if (auto deleted = delete_recovered_spool(*root); !deleted) return tl::make_unexpected(deleted.error());
      return RetranscribeResult{transcript::markdown_path(dir).string(), !*written, *recovered};
    }
    const bool empty = !any_text(chunks);
    if (auto written = rewrite_transcript(*root, std::move(chunks)); !written) {
      return tl::make_unexpected(written.error());
    }
    return RetranscribeResult{transcript::markdown_path(dir).string(), empty, *recovered};
  };
  auto result = work();
  if (result) {
    emit_state(events, recording_id, "idle");
  } else {
    emit_state(events, recording_id, "error", result.error().message);
  }
  return result;
}

}  // namespace voxmere::meeting::postprocess
