#pragma once
// The layer of the work after a meeting: the deferred pass, re-transcription and the import.
// Transcription of a recording after it was recorded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting/folder/dir_claim.h"
#include "meeting/spool/reader.h"
#include "meeting/transcript/transcript.h"
#include "meeting/transcript/transcript_append.h"
#include "orvane/speech_model.h"
#include "protocol/error.h"
#include "protocol/model_id.h"
#include "protocol/protocol.h"

namespace voxmere::meeting::postprocess {

struct RetranscribeResult {
  std::string transcript_path;
  bool transcript_empty = false;
  // The spool segments a recovery before the transcription skipped or set aside, a sentence each.
  std::vector<std::string> skipped_segments;
};

// A stretch of a channel that was spooled but not transcribed live: (start ms, end ms) of the recording.
using DeferredSpan = std::pair<std::uint64_t, std::uint64_t>;

struct DeferredPassInput {
  std::filesystem::path dir;
  std::string recording_id;
  std::filesystem::path model_dir;
  std::vector<std::filesystem::path> me_segments;
  std::vector<DeferredSpan> me_spans;
  std::vector<std::filesystem::path> them_segments;
  std::vector<DeferredSpan> them_spans;
  models::ModelId model;
  // The recording folder as the recording's claim opened it (see DirClaim::folder).
  std::shared_ptr<const FolderFd> folder = nullptr;
  // The recording's transcript appends: lines a full disk still held at the stop join the rewrite.
  std::shared_ptr<transcript::TranscriptAppender> transcript = nullptr;
};

// The pass a stop starts when a channel deferred spans: transcribes them from the spool, rewrites both
// transcript files, deletes the spool; its outcome goes out as "meeting-recording-state" events. It
// holds `claim` on the recording directory until it has ended (the stop hands over the claim of its
// recording, so nothing else can start writing into the directory in between).
void run_deferred_span_pass(DeferredPassInput input, const protocol::EventSender& events, DirClaim claim);

// Starts `pass` (a run_deferred_span_pass with what it needs) on a detached thread of its own. A pass
// that throws still gives the recording its last state: "error" with the exception's text. Error:
// the system's text when the thread cannot be started.
tl::expected<void, std::string> spawn_deferred_pass(const std::string& recording_id,
                                                    const protocol::EventSender& events, std::function<void()> pass);

// Refuses a directory that `check_recording_dir` refuses ("modelError") or another writer holds ("busy").
Result<RetranscribeResult> retranscribe(const std::filesystem::path& dir, const std::string& recording_id,
                                        const std::filesystem::path& model_dir, models::ModelId model,
                                        const protocol::EventSender& events);
// retranscribe for a caller that already holds the directory's claim: everything is read and written
// through `folder`, the folder the claim opened (opened now when none is given), so a link or path
// moved meanwhile sends nothing into another folder; `dir` only names files in messages and answers.
Result<RetranscribeResult> retranscribe_claimed(const std::filesystem::path& dir, const std::string& recording_id,
                                                const std::filesystem::path& model_dir, models::ModelId model,
                                                const protocol::EventSender& events,
                                                std::shared_ptr<const FolderFd> folder = nullptr);

// "meeting-recording-state" with `message` only when given; a closed event channel drops it.
void emit_state(const protocol::EventSender& events, std::string_view recording_id, std::string_view state,
                std::optional<std::string_view> message = std::nullopt);

// The chunks of every span of `samples` (a channel's spool at 16 kHz), in span order, with recording
// times; the first error ends it. Each span is read from the spool in steps as it is transcribed.
Result<std::vector<transcript::TranscriptChunk>> transcribe_spans(transcript::Channel channel,
                                                                  spool::SpoolSamples& samples,
                                                                  std::span<const DeferredSpan> spans,
                                                                  const std::filesystem::path& vad_model_path,
                                                                  const orvane::SpeechModel& model);

// The sample range [start, end) that a span covers in a buffer of `sample_count` samples.
std::pair<std::size_t, std::size_t> span_sample_range(const DeferredSpan& span, std::size_t sample_count);

// Sorts the chunks by start (stable) and replaces transcript.jsonl and transcript.md together, so a
// crash leaves both old files or both new ones.
// Error: "audioError" "Failed to write {}: {}".
Result<void> rewrite_transcript(const std::filesystem::path& dir, std::vector<transcript::TranscriptChunk> chunks);
// The same in the open `folder`.
Result<void> rewrite_transcript(const FolderFd& folder, std::vector<transcript::TranscriptChunk> chunks);

// Replaces transcript.jsonl with `jsonl` and transcript.md with the rendering of `chunks` together, in
// the open `folder` (see commit_in_folder). Error: "audioError" "Failed to write {}: {}".
Result<void> replace_transcript_files(const FolderFd& folder, std::string_view jsonl,
                                      std::span<const transcript::TranscriptChunk> chunks);

}  // namespace voxmere::meeting::postprocess
