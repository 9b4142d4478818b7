#pragma once
// The one active meeting recording of the service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting/folder/dir_claim.h"
#include "meeting/folder/fence.h"
#include "meeting/folder/recording_dir.h"
#include "meeting/folder/take_back_handoff.h"
#include "meeting/recording_phase.h"
#include "meeting/transcript/written_files.h"
#include "mic_detection/mic_detection.h"
#include "protocol/error.h"
#include "protocol/model_id.h"
#include "protocol/protocol.h"

namespace voxmere::meeting {

struct StartOptions {
  std::string recording_id;
  std::filesystem::path dir;
  bool keep_audio = false;
  models::ModelId model;
  std::optional<std::string> input_device;
  std::filesystem::path model_dir;
  // The reservation this start runs for (what reserve_start returned); 0: the latest of its id.
  std::uint64_t reservation = 0;
};

struct StopResult {
  std::string transcript_path;
  std::vector<std::string> audio_paths;
  bool transcript_empty = false;
  bool pending_transcription = false;
};

// Everything that runs for one recording (captures, bridges, pipelines, ticker, model lease).
struct ActiveRecording;

// What a cancel needs to find one recording and take back what it made.
struct RecordingKeys {
  std::string recording_id;
  std::filesystem::path dir;
  std::uint64_t token = 0;  // tells this reservation from a later one with the same id
  // What the recording wrote into the directory, as it wrote it; a cancel takes back that and no more.
  std::shared_ptr<WrittenFiles> written;
  std::shared_ptr<RecordingFence> fence;
};

// The id and directory of the latest reserved start; outlives a failed start so a cancel can clean up.
struct ReservedStart : RecordingKeys {
  ReservedStart() {
    written = std::make_shared<WrittenFiles>();
    fence = std::make_shared<RecordingFence>();
  }
  // The directory's claim from the reservation on; the start moves it into its recording, which keeps
  // it until it has finished with the directory (finalize, salvage, deferred pass).
  DirClaim claim;
  // Instead of the claim: the cancelled take still being taken back from the folder, whose claim
  // the start takes over once it is done.
  std::shared_ptr<TakeBackHandoff> after;
};

// A stopped recording whose finalize is still running (Stopping, Committing or Discarding); a cancel
// only moves its phase, and the stop discards the take unless it has begun to commit it.
struct FinalizingRecording : RecordingKeys {};

// What each phase holds; the phase itself is in RecordingPhases, under the same lock.
struct Inner {
  // The latest reservation (Reserved, Starting, Recording, a stop's Stopping or Committing, Failed).
  std::optional<ReservedStart> reserved_start;
  std::unique_ptr<ActiveRecording> active;  // Recording
  std::vector<std::shared_ptr<FinalizingRecording>> finalizing;
};

// Whether a start's or a stop's error says that a cancel ended it. The cancel has already told the
// host "idle", the recording's last state, so no state event follows for it.
bool ended_by_cancel(const TranscriptionError& error);

class MeetingState {
 public:
  MeetingState();
  ~MeetingState();
  MeetingState(const MeetingState&) = delete;
  MeetingState& operator=(const MeetingState&) = delete;

  // Reserves the single meeting slot for a start and claims `dir` for it; returns the reservation's
  // token. A folder still held by the take-back of a cancelled take is reserved all the same: the
  // start's worker waits for that take-back and then takes its claim over. Errors: the checks of
  // `check_recording_dir` ("modelError"), "busy".
  Result<std::uint64_t> reserve_start(const std::string& recording_id, const std::filesystem::path& dir);
  // Starts the reserved recording; returns the system-audio status text ("ok" or "unavailable").
  Result<std::string> start_recording_reserved(StartOptions options, const protocol::EventSender& events);
  // Gives back the reservation of a start that never ran (its worker could not be started): the slot
  // and the folder's claim are free again and what the reservation made is taken back, as after a
  // failed start.
  void release_unstarted(const std::string& recording_id, std::uint64_t reservation = 0);
  Result<StopResult> stop_recording(const std::string& recording_id, const protocol::EventSender& events);
  // Answers at once. On a thread of its own, which holds the directory's claim until it is done, the
  // recording's fence is raised, what it wrote is taken back, and its threads are stopped and joined.
  // A take whose stop has begun to put its files in place is no longer undone: "busy", saying so.
  Result<void> cancel_recording(const std::string& recording_id);
  Result<void> retry_microphone(const std::string& recording_id);
  Result<void> rearm_capture(const std::string& recording_id);
  Result<void> set_detection_enabled(bool enabled, const protocol::EventSender& events);
  // The system-audio status of the running recording `recording_id` ("ok", "unavailable"); none when
  // it is not the one running.
  std::optional<std::string> recording_system_audio(const std::string& recording_id);
  // Whether a recording is in a phase the exit must see end (starting, recording, being stopped or
  // taken back); the deferred pass is not waited for.
  bool exit_has_work();
  // The recording the exit stops, as a stop request would: the one in its Recording phase.
  std::optional<std::string> recording_for_exit();
  // Waits until no recording is in a phase the exit waits for; false at `deadline`.
  bool wait_for_exit(std::chrono::steady_clock::time_point deadline);

 private:
  // start_recording_reserved without its last guard against an exception.
  Result<std::string> start_reserved(StartOptions options, const protocol::EventSender& events);
  // How a stop ended, for its phase.
  enum class StopOutcome { Failed, Finished, PassFollows };
  // Removes a finished finalize's mark and moves its phase; true when a cancel asked for the discard,
  // which is then done (the phase ends once the stop has handed the claim on).
  bool settle_finalize(const std::shared_ptr<FinalizingRecording>& mark, StopOutcome outcome);
  // The stop's point of no return: false when a cancel came first (the stop then discards), else the
  // mark is committed and a later cancel leaves the finished take.
  bool commit_finalize(const std::shared_ptr<FinalizingRecording>& mark);
  // The claim of `dir` once the take-back `after` (and any other one still holding the folder) is done.
  Result<DirClaim> claim_after_take_back(std::shared_ptr<TakeBackHandoff> after, const std::filesystem::path& dir);

  std::mutex mutex_;
  Inner inner_;
  // Every reservation's phase; moved under mutex_ here, and by the threads that end a take-back or
  // a deferred pass, which may outlive this state.
  std::shared_ptr<RecordingPhases> phases_ = std::make_shared<RecordingPhases>();
  // Cancelled takes whose files are still being taken back; each holds its folder's claim till then.
  std::shared_ptr<TakeBacks> take_backs_ = std::make_shared<TakeBacks>();
  // The microphone-use listener lives under the same lock, apart from the recording slot.
  mic_detection::DetectionState detection_;
};

}  // namespace voxmere::meeting
