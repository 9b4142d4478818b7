#include "meeting/meeting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/audio.h"
#include "engine/engine.h"
#include "engine/model_cache.h"
#include "meeting/folder/change_record.h"
#include "meeting/folder/folder_fd.h"
#include "meeting/levels.h"
#include "meeting/mic_start.h"
#include "meeting/pipeline/lifecycle.h"
#include "meeting/pipeline/pipeline.h"
#include "meeting/postprocess/postprocess.h"
#include "meeting/spool/deletion.h"
#include "meeting/spool/leftover_spool.h"
#include "meeting/spool/leftover_temporaries.h"
#include "meeting/spool/output.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/recovery.h"
#include "meeting/spool/take_note.h"
#include "meeting/spool/writer.h"
#include "meeting/transcript/transcript.h"
#include "meeting/transcript/transcript_append.h"
#include "models/vad_model.h"
#include "system_audio/system_audio.h"
#include "util/fd_io.h"
#include "util/log.h"
#include "util/thread.h"

namespace voxmere::meeting {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using pipeline::lifecycle::ChannelPipelineHandle;

namespace {

constexpr milliseconds kFirstChunkWait{3000};
// Joins that a stop or cancel makes on threads which end once their input closes or their flag is
// seen; the bound only matters when something below them hangs.
constexpr milliseconds kThreadJoinBound{2000};
// The longest a take-back can take: a stop that a cancel asked to discard first ends its finalize,
// with the bounded joins and the fence's wait for a write under way around it.
constexpr milliseconds kTakeBackWait = pipeline::kFinalizeWait + std::chrono::seconds(15);

const char* const kCancelledWhileStarting = "Meeting recording was cancelled while it was starting";
const char* const kCancelledWhileFinalizing = "Meeting recording was cancelled while it was finalizing";

void join_bounded(std::optional<util::ThreadHandle>& thread, std::string_view name) {
  if (!thread) return;
  if (!thread->join_for(kThreadJoinBound)) log_speech("{} did not stop within {}ms; detaching", name, kThreadJoinBound.count());
  thread.reset();
}

void raise_abort(std::optional<ChannelPipelineHandle>& pipeline) {
  if (!pipeline) return;
  pipeline->abort_flag->store(true);
  pipeline->stop_flag->store(true);
}

// The pipeline was told to abort; wait a bounded time for it to end, then let it go.
void join_aborted(std::optional<ChannelPipelineHandle>& pipeline) {
  if (!pipeline) return;
  if (pipeline->thread && !pipeline->thread->join_for(kThreadJoinBound)) {
    log_speech("channel pipeline did not stop within {}ms after abort; detaching", kThreadJoinBound.count());
  }
  pipeline.reset();
}

// Takes back what a recording wrote, once no write of it is under way any more (a write that does
// not end within the fence's wait leaves the files, rather than cut under a writer).
void take_back(RecordingFence& fence, WrittenFiles& written, const fs::path& dir) {
  if (!fence.raise()) {
    log_speech("a write into {} did not end; the recording's files there are left as they are", dir.string());
    return;
  }
  written.take_back();
}

void stop_system_audio(std::optional<system_audio::SystemAudioCaptureHandle>& system) {
  if (!system) return;
  log_speech("system-audio capture stop requested");
  system->stop();
  log_speech("system-audio capture stopped");
  system.reset();
}

}  // namespace

bool ended_by_cancel(const TranscriptionError& error) {
  return error == TranscriptionError::busy(kCancelledWhileStarting) ||
         error == TranscriptionError::busy(kCancelledWhileFinalizing);
}

struct ActiveRecording {
  std::optional<engine::SharedModelHandle> model;
  std::string recording_id;
  fs::path dir;
  fs::path model_dir;
  audio::CaptureHandle mic_capture;
  std::optional<std::string> input_device;
  std::optional<util::ThreadHandle> mic_bridge;
  std::optional<system_audio::SystemAudioCaptureHandle> system_audio;
  std::optional<util::ThreadHandle> system_bridge;
  std::optional<ChannelPipelineHandle> mic_pipeline;
  std::optional<ChannelPipelineHandle> system_pipeline;
  std::shared_ptr<std::atomic<bool>> level_stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<util::ThreadHandle> level_ticker;
  bool keep_audio = false;
  models::ModelId model_id{};
  std::string system_audio_status;
  std::uint64_t token = 0;
  std::shared_ptr<WrittenFiles> written = std::make_shared<WrittenFiles>();
  // Its transcript.jsonl appends, with the lines a full disk held back.
  std::shared_ptr<transcript::TranscriptAppender> transcript;
  DirClaim claim;  // keeps other writers out of the directory until the recording is done with it
  std::shared_ptr<RecordingFence> fence = std::make_shared<RecordingFence>();

  // Cancel, undone start: the pipelines learn of the abort before their input ends, so nothing left
  // over is finalized; every join is bounded.
  void abort_all() {
    raise_abort(mic_pipeline);
    raise_abort(system_pipeline);
    mic_capture.shutdown();
    join_bounded(mic_bridge, "meeting-mic-bridge");
    stop_system_audio(system_audio);
    join_bounded(system_bridge, "meeting-system-audio-bridge");
    level_stop->store(true);
    join_bounded(level_ticker, "meeting-audio-level");
    join_aborted(mic_pipeline);
    join_aborted(system_pipeline);
    model.reset();
  }
};

MeetingState::MeetingState() = default;

MeetingState::~MeetingState() {
  std::unique_ptr<ActiveRecording> active;
  {
    std::lock_guard lock(mutex_);
    active = std::move(inner_.active);
  }
  if (!active) return;
  // Released without finalizing: the captures stop, everything else ends on its own.
  raise_abort(active->mic_pipeline);
  raise_abort(active->system_pipeline);
  active->mic_capture.shutdown();
  stop_system_audio(active->system_audio);
  active->level_stop->store(true);
  if (active->mic_bridge) active->mic_bridge->detach();
  if (active->system_bridge) active->system_bridge->detach();
  if (active->level_ticker) active->level_ticker->detach();
  if (active->mic_pipeline && active->mic_pipeline->thread) active->mic_pipeline->thread->detach();
  if (active->system_pipeline && active->system_pipeline->thread) active->system_pipeline->thread->detach();
}

namespace {

// What a claimed folder must not hold for a recording to start in it.
Result<void> check_claimed_dir(const fs::path& dir) {
  if (auto links = refuse_links_inside(dir); !links) return links;
  if (auto clean = recovery::refuse_unrecovered_spool(dir); !clean) return tl::make_unexpected(clean.error());
  return {};
}

}  // namespace

Result<std::uint64_t> MeetingState::reserve_start(const std::string& recording_id, const fs::path& dir) {
  if (auto checked = check_recording_dir(dir, TranscriptionError::model); !checked) {
    return tl::make_unexpected(checked.error());
  }
  std::lock_guard lock(mutex_);
  if (phases_->slot_taken()) {
    return tl::make_unexpected(TranscriptionError::busy("A meeting recording is already in progress"));
  }
  ReservedStart reserved;
  auto claim = DirClaim::acquire(dir);
  if (!claim) {
    // A cancelled take still being taken back holds the folder: the start is meant for the folder as
    // it will be without that take, so it waits for it (on its worker) instead of being refused.
    reserved.after = take_backs_->want(dir);
    // One that ended just now has let the folder go.
    if (!reserved.after) claim = DirClaim::acquire(dir);
    if (!reserved.after && !claim) return tl::make_unexpected(claim.error());
  }
  if (!reserved.after) {
    if (auto checked = check_claimed_dir(dir); !checked) return tl::make_unexpected(checked.error());
    reserved.claim = std::move(*claim);
  }
  reserved.recording_id = recording_id;
  reserved.dir = dir;
  // A failed take's reservation is forgotten: a cancel of its id now finds nothing to take back.
  reserved.token = phases_->reserve(recording_id);
  const std::uint64_t token = reserved.token;
  inner_.reserved_start = std::move(reserved);
  return token;
}

Result<DirClaim> MeetingState::claim_after_take_back(std::shared_ptr<TakeBackHandoff> after, const fs::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + kTakeBackWait;
  Result<DirClaim> claim = tl::make_unexpected(TranscriptionError::busy(
      fmt::format("Another recording, import or transcription is still writing {}", dir.string())));
  while (after) {
    auto waited = after->wait(deadline);
    if (!waited.done) {
      log_speech("the take-back of a cancelled recording in {} did not end in time", dir.string());
      return claim;
    }
    if (waited.claim.active()) return std::move(waited.claim);
    // The folder of the take-back was one around or inside this one: this one is claimed now.
    claim = DirClaim::acquire(dir);
    if (claim) return claim;
    after = take_backs_->want(dir);
  }
  return claim;
}

bool MeetingState::exit_has_work() { return phases_->exit_has_work(); }

std::optional<std::string> MeetingState::recording_for_exit() { return phases_->recording_in(RecordingPhase::Recording); }

bool MeetingState::wait_for_exit(std::chrono::steady_clock::time_point deadline) {
  return phases_->wait_for_exit(deadline);
}

std::optional<std::string> MeetingState::recording_system_audio(const std::string& recording_id) {
  std::lock_guard lock(mutex_);
  if (!inner_.active || inner_.active->recording_id != recording_id) return std::nullopt;
  return inner_.active->system_audio_status;
}

namespace {

// The spool folder and the transcript file, made (or found writable) before the start answers, so
// that a folder that cannot be written refuses the start instead of recording nothing. What it makes
// goes into `written`.
// The folder is the one the claim opened (`folder`); without it (it could not be opened) the path is
// used, and its first step reports why.
Result<void> prepare_recording_dir(const fs::path& dir, const std::shared_ptr<const FolderFd>& folder,
                                   WrittenFiles& written) {
  if (folder) {
    remove_leftover_temporaries(*folder);
  } else {
    remove_leftover_temporaries(dir);
  }
  const auto missing = written.missing_folders(spool::spool_dir(dir, transcript::Channel::Me));
  if (folder) {
    const fs::path spool_folder = fs::path("spool") / std::string(transcript::channel_name(transcript::Channel::Me));
    auto spool = folder->descend(spool_folder, FolderFd::Make::IfMissing);
    written.made_folders(missing);
    if (!spool) {
      return tl::make_unexpected(
          TranscriptionError::audio(fmt::format("Failed to create spool dir: {}", spool.error().text())));
    }
  } else {
    auto spool = spool::SpoolWriter::create(dir, transcript::Channel::Me);
    written.made_folders(missing);
    if (!spool) return tl::make_unexpected(spool.error());
  }
  const fs::path jsonl = transcript::jsonl_path(dir);
  const std::string jsonl_name(transcript::kJsonlFile);
  struct stat before {};
  const bool existed = folder ? ::fstatat(folder->fd(), jsonl_name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0
                              : ::lstat(jsonl.c_str(), &before) == 0;
  // Only a regular file can hold the transcript.
  tl::expected<int, int> opened = tl::make_unexpected(0);
  if (folder) {
    auto appended = folder->open_append(jsonl_name);
    if (appended) {
      opened = *appended;
    } else {
      opened = tl::make_unexpected(appended.error().error);
    }
  } else {
    opened = transcript::open_jsonl_for_append(dir);
  }
  if (!opened) {
    return tl::make_unexpected(TranscriptionError::audio(
        fmt::format("Failed to open {}: {}", jsonl.string(), std::generic_category().message(opened.error()))));
  }
  const int fd = *opened;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (regular) written.found_transcript(jsonl, st.st_dev, st.st_ino, st.st_size, !existed);
  if (!regular) {
    return tl::make_unexpected(
        TranscriptionError::audio(fmt::format("Failed to open {}: not a regular file", jsonl.string())));
  }
  // Where this take's lines begin, kept with its spool: a recovery after a crash replaces only the
  // lines from there on.
  if (folder) {
    auto spool = folder->sub("spool", FolderFd::Make::No);
    auto noted = spool ? spool::write_take_note(*spool, {static_cast<std::uint64_t>(st.st_size), false})
                       : FolderResult<void>(tl::make_unexpected(spool.error()));
    if (!noted) {
      return tl::make_unexpected(
          TranscriptionError::audio(fmt::format("Failed to write {}: {}", noted.error().path.string(), noted.error().text())));
    }
    written.wrote_file(dir / "spool" / spool::kTakeNoteFile);
  }
  return {};
}

}  // namespace

Result<std::string> MeetingState::start_recording_reserved(StartOptions options, const protocol::EventSender& events) {
  // A start that throws (out of memory, say) has already freed the slot on its way out.
  try {
    return start_reserved(std::move(options), events);
  } catch (const std::exception& e) {
    return tl::make_unexpected(TranscriptionError::audio(fmt::format("Meeting start failed: {}", e.what())));
  } catch (...) {
    return tl::make_unexpected(TranscriptionError::audio("Meeting start failed: unknown exception"));
  }
}

Result<std::string> MeetingState::start_reserved(StartOptions options, const protocol::EventSender& events) {
  auto rec = std::make_unique<ActiveRecording>();
  bool reserved = false;
  std::uint64_t token = 0;
  std::shared_ptr<TakeBackHandoff> after;
  {
    std::lock_guard lock(mutex_);
    auto& start = inner_.reserved_start;
    if (start && start->recording_id == options.recording_id &&
        (options.reservation == 0 || start->token == options.reservation) &&
        phases_->move(start->token, PhaseMove::WorkerBegins)) {
      reserved = true;
      token = start->token;
      rec->token = token;
      rec->written = start->written;
      rec->fence = start->fence;
      rec->claim = std::move(start->claim);
      after = std::move(start->after);
    }
  }
  // A cancel moves the start out of Starting.
  auto called_off = [&] { return phases_->phase(token) != RecordingPhase::Starting; };
  // Every return frees the slot (a cancel freed it already). A start that failed or was cancelled
  // leaves nothing behind: its fence goes up, what it wrote is taken back, and only then does the
  // claim go (to a start the host wrote after the cancel, when one waits for it). A later cancel of
  // its id then finds nothing left to take.
  auto finish = [&](auto result) -> decltype(result) {
    auto cancelled = [] { return decltype(result)(tl::make_unexpected(TranscriptionError::busy(kCancelledWhileStarting))); };
    RecordingPhase phase;
    {
      std::lock_guard lock(mutex_);
      if (rec && !result) phases_->move(token, PhaseMove::StartFailed);
      phase = phases_->phase(token);
    }
    // Installed: the recording is the meeting's now, and a cancel that came since takes it back itself.
    if (!rec) return phase == RecordingPhase::Recording ? result : cancelled();
    take_back(*rec->fence, *rec->written, options.dir);
    take_backs_->end(token, std::move(rec->claim));
    if (phase != RecordingPhase::TakingBack) return result;
    phases_->move(token, PhaseMove::TakenBack);
    return cancelled();
  };
  using StartResult = Result<std::string>;
  if (!reserved) return StartResult(tl::make_unexpected(TranscriptionError::busy(kCancelledWhileStarting)));
  // An exception on the way takes the same way out as a failure.
  struct OnThrow {
    std::function<void()> release;
    int uncaught = std::uncaught_exceptions();
    ~OnThrow() {
      if (std::uncaught_exceptions() <= uncaught) return;
      try {
        release();
      } catch (...) {
      }
    }
  } on_throw{[&] {
    if (rec) rec->abort_all();
    (void)finish(StartResult(tl::make_unexpected(TranscriptionError::audio("Meeting start failed"))));
  }};

  rec->model = engine::SharedModelHandle::create(options.model_dir, options.model);
  rec->recording_id = options.recording_id;
  rec->dir = options.dir;
  rec->model_dir = options.model_dir;
  rec->input_device = options.input_device;
  rec->keep_audio = options.keep_audio;
  rec->model_id = options.model;
  auto fail = [&](TranscriptionError error) {
    rec->abort_all();
    return finish(StartResult(tl::make_unexpected(std::move(error))));
  };

  if (after) {
    // The folder was still held by a cancelled take: its take-back ends first and hands the claim on.
    auto claimed = claim_after_take_back(std::move(after), options.dir);
    if (!claimed) return fail(claimed.error());
    rec->claim = std::move(*claimed);
    if (auto checked = check_claimed_dir(options.dir); !checked) return fail(checked.error());
  }

  // From here on what the recording writes is noted, and taken back, inside the folder it claimed.
  rec->written->in_folder(options.dir, rec->claim.folder());
  Result<void> prepared;
  if (!rec->fence->pass([&] { prepared = prepare_recording_dir(options.dir, rec->claim.folder(), *rec->written); })) {
    return fail(TranscriptionError::busy(kCancelledWhileStarting));
  }
  if (!prepared) return fail(prepared.error());

  if (auto loaded = engine::load_model(options.model_dir, options.model); !loaded) return fail(loaded.error());
  auto vad_path = vad_model::ensure_vad_model(options.model_dir);
  if (!vad_path) return fail(vad_path.error());
  // A start cancelled by now does not wait for the microphone, nor goes on waiting once cancelled.
  if (called_off()) return fail(TranscriptionError::busy(kCancelledWhileStarting));
  auto mic = mic_start::open(options.input_device, kFirstChunkWait, called_off);
  if (!mic) return fail(mic.error());
  const auto recording_start = mic->recording_start;  // the microphone's first sample
  rec->mic_capture = std::move(mic->handle);

  auto [mic_out, mic_in] = util::make_channel<audio::AudioChunk>();
  auto mic_bridge = levels::spawn_mic_bridge(std::move(mic->first_chunk), std::move(mic->receiver), std::move(mic_out));
  if (!mic_bridge) return fail(TranscriptionError::audio("failed to spawn meeting mic bridge thread"));
  rec->mic_bridge = std::move(*mic_bridge);

  rec->transcript = std::make_shared<transcript::TranscriptAppender>(options.dir, rec->claim.folder(), rec->written);
  auto pipeline_config = [&](transcript::Channel channel) {
    return pipeline::ChannelPipelineConfig{options.recording_id, options.dir, *vad_path, options.model_dir, channel,
                                           options.model, rec->fence, rec->written,
                                           rec->claim.folder(), rec->transcript};
  };
  rec->mic_pipeline = pipeline::lifecycle::spawn_channel_pipeline(pipeline_config(transcript::Channel::Me),
                                                                  std::move(mic_in), events);

  auto system_level = std::make_shared<levels::SystemLevelSlot>(0);
  auto [system_out, system_in] = util::make_channel<audio::AudioChunk>();
  log_speech("system-audio capture start requested");
  auto system = system_audio::start_capture(std::move(system_out));
  std::string status = "ok";
  if (system) {
    rec->system_audio = std::move(*system);
    auto [them_out, them_in] = util::make_channel<audio::AudioChunk>();
    auto bridge =
        levels::spawn_system_audio_bridge(std::move(system_in), std::move(them_out), system_level, recording_start);
    if (!bridge) return fail(TranscriptionError::audio("failed to spawn meeting system audio bridge thread"));
    rec->system_bridge = std::move(*bridge);
    rec->system_pipeline = pipeline::lifecycle::spawn_channel_pipeline(pipeline_config(transcript::Channel::Them),
                                                                       std::move(them_in), events);
  } else if (system.error().kind == system_audio::SystemAudioError::Kind::Unavailable) {
    log_speech("system-audio capture unavailable: {}", system.error().message);
    system_in = audio::ChunkReceiver();
    status = "unavailable";
  } else {
    log_speech("system-audio capture permission denied: {}", system.error().message);
    return fail(TranscriptionError::system_audio_permission(system.error().message));
  }

  auto ticker = levels::spawn_audio_level_ticker(events, rec->level_stop, system_level, rec->fence);
  if (!ticker) return fail(TranscriptionError::audio("failed to spawn meeting audio-level ticker thread"));
  rec->level_ticker = std::move(*ticker);

  rec->system_audio_status = status;
  bool installed = false;
  {
    std::lock_guard lock(mutex_);
    if (phases_->move(token, PhaseMove::Installed)) {
      inner_.active = std::move(rec);
      installed = true;
    }
  }
  if (!installed) rec->abort_all();
  return finish(StartResult(status));
}

void MeetingState::release_unstarted(const std::string& recording_id, std::uint64_t reservation) {
  std::shared_ptr<RecordingFence> fence;
  std::shared_ptr<WrittenFiles> written;
  fs::path dir;
  DirClaim claim;
  {
    std::lock_guard lock(mutex_);
    auto& start = inner_.reserved_start;
    if (!start || start->recording_id != recording_id || (reservation != 0 && start->token != reservation)) return;
    // The reservation itself stays, as a failed start's does, so that a cancel of the id still finds it.
    if (!phases_->move(start->token, PhaseMove::StartFailed)) return;
    fence = start->fence;
    written = start->written;
    dir = start->dir;
    claim = std::move(start->claim);
    if (start->after) start->after->abandon();
    start->after.reset();
  }
  // What it made is taken back before the claim goes.
  take_back(*fence, *written, dir);
  claim.release();
}

bool MeetingState::settle_finalize(const std::shared_ptr<FinalizingRecording>& mark, StopOutcome outcome) {
  bool discard;
  {
    std::lock_guard lock(mutex_);
    std::erase(inner_.finalizing, mark);
    discard = phases_->phase(mark->token) == RecordingPhase::Discarding;
    const bool latest = inner_.reserved_start && inner_.reserved_start->token == mark->token;
    if (!discard) {
      switch (outcome) {
        case StopOutcome::Failed:
          // Its reservation stays for a cancel of its id, unless a later start took its place.
          phases_->move(mark->token, PhaseMove::StopFailed);
          if (!latest) phases_->move(mark->token, PhaseMove::Superseded);
          break;
        case StopOutcome::Finished:
        case StopOutcome::PassFollows:
          phases_->move(mark->token,
                        outcome == StopOutcome::Finished ? PhaseMove::Finished : PhaseMove::PassBegins);
          if (latest) inner_.reserved_start.reset();
          break;
      }
    }
  }
  // The phase ends once the stop has handed the folder on (see HandOn in stop_recording).
  if (discard) take_back(*mark->fence, *mark->written, mark->dir);
  return discard;
}

bool MeetingState::commit_finalize(const std::shared_ptr<FinalizingRecording>& mark) {
  std::lock_guard lock(mutex_);
  return phases_->move(mark->token, PhaseMove::Commit);
}

Result<StopResult> MeetingState::stop_recording(const std::string& recording_id, const protocol::EventSender& events) {
  std::unique_ptr<ActiveRecording> rec;
  auto mark = std::make_shared<FinalizingRecording>();
  {
    std::lock_guard lock(mutex_);
    if (!inner_.active || inner_.active->recording_id != recording_id) {
      return tl::make_unexpected(TranscriptionError::busy("No matching meeting recording in progress"));
    }
    rec = std::move(inner_.active);
    phases_->move(rec->token, PhaseMove::Stop);
    *mark = FinalizingRecording{{rec->recording_id, rec->dir, rec->token, rec->written, rec->fence}};
    inner_.finalizing.push_back(mark);
  }
  // However the stop ends, the folder's claim goes (unless the deferred pass took it over): to a start
  // that waits for it when a cancel had the take discarded, else it is released.
  struct HandOn {
    const std::shared_ptr<TakeBacks>& take_backs;
    RecordingPhases& phases;
    ActiveRecording& rec;
    ~HandOn() {
      take_backs->end(rec.token, std::move(rec.claim));
      // A take a cancel had discarded has ended only now. (A failed take that a cancel took up since
      // is that cancel's to end.)
      if (phases.phase(rec.token) == RecordingPhase::Discarding) phases.move(rec.token, PhaseMove::TakenBack);
    }
  } hand_on{take_backs_, *phases_, *rec};
  const fs::path& dir = rec->dir;
  // The folder as the claim opened it: every later read, write, rename and removal of the stop goes
  // through it, whatever the path or its links name by now. The path only names files to the host.
  std::shared_ptr<const FolderFd> folder = rec->claim.folder();
  std::string folder_error;
  if (!folder) {
    auto opened = FolderFd::open(dir);
    if (opened) {
      folder = std::make_shared<const FolderFd>(std::move(*opened));
    } else {
      folder_error = opened.error().text();
    }
  }
  if (folder) remove_leftover_temporaries(*folder);
  auto cancelled = [] { return tl::make_unexpected(TranscriptionError::busy(kCancelledWhileFinalizing)); };
  auto discard_requested = [&] { return phases_->phase(rec->token) == RecordingPhase::Discarding; };

  rec->mic_capture.shutdown();
  join_bounded(rec->mic_bridge, "meeting-mic-bridge");
  stop_system_audio(rec->system_audio);
  join_bounded(rec->system_bridge, "meeting-system-audio-bridge");
  rec->level_stop->store(true);
  join_bounded(rec->level_ticker, "meeting-audio-level");

  std::vector<std::shared_ptr<std::atomic<bool>>> abort_flags{rec->mic_pipeline->abort_flag};
  if (rec->system_pipeline) abort_flags.push_back(rec->system_pipeline->abort_flag);
  auto me_failed = rec->mic_pipeline->failed_while_recording;
  auto them_failed = rec->system_pipeline ? rec->system_pipeline->failed_while_recording : nullptr;
  auto me_progress = rec->mic_pipeline->progress;
  auto them_progress = rec->system_pipeline ? rec->system_pipeline->progress : nullptr;
  auto [me, them] = pipeline::lifecycle::finish_channel_pipelines(std::move(*rec->mic_pipeline),
                                                                  std::move(rec->system_pipeline));
  rec->mic_pipeline.reset();
  rec->system_pipeline.reset();
  // A channel that failed while recording was already reported to the host; the recording went on,
  // and the stop keeps what that channel spooled before it failed, like any finished channel. What
  // no line of it covers (the spans it deferred, the chunk it had open, the audio after its last
  // line) goes to the deferred pass like skipped audio: transcribed from the spool, which stays
  // until that is done.
  auto keep_spooled = [&](pipeline::lifecycle::ChannelResult& result,
                          const std::shared_ptr<std::atomic<bool>>& failed,
                          const std::shared_ptr<pipeline::ChannelProgress>& progress, transcript::Channel channel) {
    if (result || !failed || !failed->load() || rec->fence->raised() || !folder) return;
    log_speech("stop keeps the spooled audio of {} after: {}", transcript::channel_label(channel),
               result.error().message);
    auto segments = spool::list_existing_segments(*folder, channel);
    std::vector<pipeline::Span> untranscribed;
    if (!segments.empty()) {
      untranscribed = progress ? progress->untranscribed()
                               : std::vector<pipeline::Span>{{0, pipeline::kToSpoolEnd}};
    }
    result = pipeline::ChannelFinishResult{std::move(segments), std::move(untranscribed)};
  };
  keep_spooled(me, me_failed, me_progress, transcript::Channel::Me);
  keep_spooled(them, them_failed, them_progress, transcript::Channel::Them);
  if (!me || !them) {
    // A pipeline that timed out may still be running: past the fence it writes nothing more, so the
    // salvage has the spool to itself. A write it is stuck in (a disk that stopped answering) may yet
    // add to a segment: then the spool is left exactly as it is, for a recovery once that write ended.
    const bool quiet = rec->fence->raise();
    recovery::SalvageResult salvaged;
    if (!discard_requested()) {
      if (quiet && folder) {
        salvaged = recovery::handle_finalize_error(*folder, rec->keep_audio, abort_flags);
      } else {
        for (const auto& flag : abort_flags) flag->store(true);
        log_speech("a write into {} did not end; the stop leaves its spool as it is", (dir / "spool").string());
        salvaged.spool_kept = true;
      }
    }
    if (settle_finalize(mark, StopOutcome::Failed)) return cancelled();
    TranscriptionError error = !me ? me.error() : them.error();
    if (salvaged.spool_kept) error.message += recovery::kept_spool_note(dir);
    return tl::make_unexpected(std::move(error));
  }

  // Steps that fail leave what they wrote, and the spool with the new take; a cancel that came
  // meanwhile still discards it all.
  auto failed = [&](TranscriptionError error) -> Result<StopResult> {
    if (settle_finalize(mark, StopOutcome::Failed)) return cancelled();
    return tl::make_unexpected(std::move(error));
  };
  auto kept_failure = [&](std::string message) {
    return failed(TranscriptionError::audio(message + recovery::kept_spool_note(dir)));
  };
  if (!folder) return kept_failure(fmt::format("Failed to open {}: {}", dir.string(), folder_error));
  // A cancel that came meanwhile wants the recording gone: write nothing more of it.
  if (discard_requested()) return failed(TranscriptionError::busy(kCancelledWhileFinalizing));
  StopResult result;
  // Every file the stop leaves (audio, transcript.md) is first made whole under a temporary name, and
  // only once all of them are does any take its name: an earlier take in the folder is replaced whole
  // or not at all (commit_in_folder puts it back should a rename fail, and the next operation does
  // should the process end), and a cancel before that point drops the temporaries. The spool stays
  // until every file made from it is complete and on disk.
  std::vector<util::AtomicFile> staged;
  if (rec->keep_audio) {
    const auto missing = rec->written->missing_folders(dir / "audio");
    auto kept = spool::stage_kept_audio(*folder, me->segments, them->segments);
    rec->written->made_folders(missing);
    if (!kept) return kept_failure(std::move(kept.error().message));
    staged = std::move(*kept);
  }
  const std::size_t audio_files = staged.size();
  const fs::path transcript_path = transcript::markdown_path(dir);
  // Lines a full disk held back are written now if it takes them, else rendered from memory.
  auto chunks = rec->transcript ? rec->transcript->read_back(rec->fence) : read_jsonl_chunks(*folder);
  if (!chunks) return kept_failure(std::move(chunks.error().message));
  {
    auto markdown = folder->replace(transcript_path.filename().string());
    int error = markdown ? markdown->write(transcript::render_markdown(*chunks)) : markdown.error().error;
    if (error == 0) {
      if (auto sealed = markdown->seal(); !sealed) error = sealed.error();
    }
    if (error != 0) {
      return kept_failure(fmt::format("Failed to write {}: {}", transcript_path.string(), util::os_error_text(error)));
    }
    staged.push_back(std::move(*markdown));
  }
  if (!commit_finalize(mark)) {
    staged.clear();
    return failed(TranscriptionError::busy(kCancelledWhileFinalizing));
  }
  std::vector<fs::path> staged_paths;
  for (const util::AtomicFile& file : staged) staged_paths.push_back(file.path());
  // Noted in the folder first: a process ended in the middle leaves the earlier take for the next
  // operation to put back, and the spool of this one to recover.
  if (auto committed = commit_in_folder(*folder, staged); !committed) {
    return kept_failure(fmt::format("Failed to write {}: {}{}", staged_paths[committed.error().index].string(),
                                    util::os_error_text(committed.error().error), stranded_note(committed.error())));
  }
  for (std::size_t i = 0; i < audio_files; ++i) result.audio_paths.push_back(staged_paths[i].string());
  result.transcript_path = transcript_path.string();
  result.transcript_empty = chunks->empty();

  const bool pass_follows = !me->deferred_spans.empty() || !them->deferred_spans.empty();
  if (settle_finalize(mark, pass_follows ? StopOutcome::PassFollows : StopOutcome::Finished)) return cancelled();

  if (pass_follows) {
    postprocess::DeferredPassInput input{dir,          rec->recording_id,      rec->model_dir,
                                         me->segments, me->deferred_spans,     them->segments,
                                         them->deferred_spans, rec->model_id, folder,
                                         rec->transcript};
    auto started = postprocess::spawn_deferred_pass(
        rec->recording_id, events,
        util::share_body([input = std::move(input), model = *rec->model, events, claim = std::move(rec->claim),
                          phases = phases_, token = rec->token]() mutable {
          // The phase ends whether the pass returns or throws.
          struct PassEnds {
            RecordingPhases& phases;
            std::uint64_t token;
            ~PassEnds() { phases.move(token, PhaseMove::PassEnds); }
          } ends{*phases, token};
          postprocess::run_deferred_span_pass(std::move(input), events, std::move(claim));
        }));
    if (!started) {
      phases_->move(rec->token, PhaseMove::PassEnds);
      // The stop fails and the claim goes with the unstarted body. The spool stays on disk and the
      // transcript files hold the live lines only: a new recording or import into the folder is refused
      // while the spool is there, and a re-transcription first joins it into the audio files (deleting
      // it) and then transcribes those whole, skipped spans included.
      log_speech("failed to spawn thread: {}", started.error());
      return tl::make_unexpected(TranscriptionError::audio(
          fmt::format("failed to spawn thread: {}{}", started.error(), recovery::kept_spool_note(dir))));
    }
    result.pending_transcription = true;
  } else if (auto deleted = spool::delete_spool(*folder); !deleted) {
    return tl::make_unexpected(
        TranscriptionError::audio(fmt::format("Failed to delete spool: {}", deleted.error().message())));
  }
  return result;
}

Result<void> MeetingState::cancel_recording(const std::string& recording_id) {
  // What the cancel's own thread does: everything that may wait on the disk or on a thread.
  struct Cancel {
    std::shared_ptr<ActiveRecording> recording;  // a running recording to stop and take back
    std::shared_ptr<RecordingFence> fence;
    std::shared_ptr<WrittenFiles> written;       // what a failed start or stop left, taken back
    fs::path dir;
    DirClaim claim;  // held until the files are taken back, so no later writer comes between
    std::uint64_t token = 0;
  };
  auto job = std::make_shared<Cancel>();
  std::optional<ReservedStart> taken;  // let go after the lock
  {
    std::lock_guard lock(mutex_);
    // The running recording of the id first, then one being stopped, then its latest reservation.
    using P = RecordingPhase;
    constexpr P kRunning[] = {P::Recording}, kStopping[] = {P::Stopping, P::Committing},
                kReserved[] = {P::Reserved, P::Starting, P::Failed};
    auto token = phases_->find(recording_id, kRunning);
    if (!token) token = phases_->find(recording_id, kStopping);
    if (!token && inner_.reserved_start && inner_.reserved_start->recording_id == recording_id) {
      token = phases_->find(recording_id, kReserved);
      if (token && *token != inner_.reserved_start->token) token.reset();
    }
    const std::uint64_t target = token.value_or(0);  // tokens start at 1
    const P phase = phases_->phase(target);
    const bool latest = target != 0 && inner_.reserved_start && inner_.reserved_start->token == target;
    auto finalizing = std::find_if(inner_.finalizing.begin(), inner_.finalizing.end(),
                                   [&](const auto& mark) { return target != 0 && mark->token == target; });
    // A take being committed is finished by its stop; the cancel leaves it, and says so.
    if (target != 0 && phase == P::Committing) {
      return tl::make_unexpected(TranscriptionError::busy(
          fmt::format("Meeting recording {} was already being put in place; it is kept", recording_id)));
    }
    if (target != 0 && phases_->move(target, PhaseMove::Cancel)) {
      switch (phase) {
        case P::Recording:
          job->recording = std::shared_ptr<ActiveRecording>(std::move(inner_.active));
          job->fence = job->recording->fence;
          take_backs_->begin(job->recording->dir, job->recording->token);
          break;
        case P::Stopping:
          // The stop takes the recording back when its finalize ends, and then hands the folder on.
          if (finalizing == inner_.finalizing.end()) break;  // a stop keeps its mark while Stopping
          job->fence = (*finalizing)->fence;
          take_backs_->begin((*finalizing)->dir, (*finalizing)->token);
          break;
        case P::Reserved:
          // Its worker has not run: nothing was written, and the folder it waited for is not wanted.
          taken = std::move(inner_.reserved_start);
          job->fence = taken->fence;
          if (taken->after) taken->after->abandon();
          break;
        case P::Starting:
          // The start still running tears down and takes back its files by itself when it ends, and
          // then hands the folder on.
          taken = std::move(inner_.reserved_start);
          job->fence = taken->fence;
          take_backs_->begin(taken->dir, taken->token);
          break;
        case P::Failed:
          taken = std::move(inner_.reserved_start);
          job->fence = taken->fence;
          if (auto claim = DirClaim::acquire(taken->dir)) {
            // A failed start or stop may have left files; unless the directory has another writer by
            // now, they are taken back under its claim.
            job->claim = std::move(*claim);
            job->written = taken->written;
            job->dir = taken->dir;
            job->token = taken->token;
            take_backs_->begin(taken->dir, taken->token);
          } else {
            log_speech("cancel of {} leaves {}: {}", recording_id, taken->dir.string(), claim.error().message);
            phases_->move(target, PhaseMove::TakenBack);
          }
          break;
        default:
          break;
      }
    }
    // However it went, a later cancel of the id finds this reservation no more.
    if (latest) inner_.reserved_start.reset();
  }
  if (!job->fence) {
    log_speech("cancel of meeting recording {} is complete", recording_id);
    return {};
  }
  // Its threads may be stuck (in a model call, on a device, in a write): they are stopped and joined,
  // and the files taken back, away from the request loop; the cancel answers now.
  // The exit waits for the take-back (its TakingBack phase); the threads' joins after it it leaves.
  auto run = [take_backs = take_backs_, phases = phases_, job, id = recording_id] {
    if (const auto& rec = job->recording) {
      raise_abort(rec->mic_pipeline);
      raise_abort(rec->system_pipeline);
      take_back(*job->fence, *rec->written, rec->dir);
      take_backs->end(rec->token, std::move(rec->claim));
      phases->move(rec->token, PhaseMove::TakenBack);
      rec->abort_all();
      log_speech("cancelled meeting recording {} has stopped", id);
    } else if (job->written) {
      take_back(*job->fence, *job->written, job->dir);
      take_backs->end(job->token, std::move(job->claim));
      phases->move(job->token, PhaseMove::TakenBack);
    } else {
      // A start or stop still running takes its own files back; none of its writes passes from here.
      (void)job->fence->raise();
    }
    log_speech("cancel of meeting recording {} is complete", id);
  };
  if (auto started = util::spawn_detached("", run); !started) {
    log_speech("failed to spawn thread: {}", started.error());
    run();
  }
  return {};
}

Result<void> MeetingState::retry_microphone(const std::string& recording_id) {
  std::lock_guard lock(mutex_);
  if (!inner_.active || inner_.active->recording_id != recording_id) {
    return tl::make_unexpected(TranscriptionError::busy("Recording is no longer active"));
  }
  return inner_.active->mic_capture.reconnect(inner_.active->input_device);
}

Result<void> MeetingState::rearm_capture(const std::string& recording_id) {
  std::lock_guard lock(mutex_);
  if (inner_.active && inner_.active->recording_id == recording_id) {
    inner_.active->mic_capture.request_rebuild();
    if (inner_.active->system_audio) inner_.active->system_audio->request_rebuild();
  }
  return {};
}

}  // namespace voxmere::meeting
