#pragma once
// A meeting recording's phases, from the start's reservation to its end, and the moves between them:
// who holds the folder's claim in each phase and what may move it. The start, the stop, the cancel,
// the deferred pass and the exit ask this table what a recording is doing instead of reading flags.
//
// The way of a take that goes well:   Reserved -> Starting -> Recording -> Stopping -> Committing -> Ended
//                                      (or -> DeferredPass -> Ended when the stop leaves spans to transcribe).
// A cancel:  Reserved -> Ended;  Starting, Recording or Failed -> TakingBack -> Ended;
//            Stopping -> Discarding -> Ended;  Committing refuses it.
// A failure: Reserved, Starting, Stopping or Committing -> Failed, which a cancel takes back and a
//            later start forgets.  phase_rules() lists every move.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxmere::meeting {

enum class RecordingPhase {
  Reserved,      // a start was answered; its worker has not run yet
  Starting,      // the start's worker opens the folder, the model and the devices
  Recording,     // the recording runs
  Stopping,      // a stop finalizes it; a cancel still has it discarded
  Committing,    // the stop puts its files in place; a cancel no longer undoes that
  Discarding,    // a cancel came while the stop finalized: the stop takes the take back
  TakingBack,    // cancelled: what it wrote is being taken back
  Failed,        // its start or stop failed; what it left stays until a cancel of its id or a later start
  DeferredPass,  // the stop answered; the pass transcribes what the live pipelines skipped
  Ended,
};

enum class PhaseMove {
  WorkerBegins,  // the start's worker takes the reservation over
  Installed,     // the start has its devices and pipelines
  StartFailed,   // the start failed, or its worker could not be made
  Stop,          // a stop request, or the exit's stop
  Commit,        // the stop's point of no return
  StopFailed,    // the stop failed; its spool stays for a recovery, its files for a cancel
  Finished,      // the stop put its take in place and left nothing to transcribe
  PassBegins,    // the stop left spans to the deferred pass, which takes the claim over
  PassEnds,
  Cancel,
  TakenBack,     // what the take wrote is gone and its claim handed on
  Superseded,    // a later start took the slot; the failed take's reservation is forgotten
};

// Who holds the folder's claim (and so is the one writer of the folder) in a phase.
enum class ClaimHolder {
  Reservation,   // the reservation, or the take-back of a cancelled take that hands it on to it
  StartWorker,
  Recording,
  Stop,
  TakeBack,      // the cancel's thread, or the worker of a start the cancel cut short
  DeferredPass,
  Nobody,
};

struct PhaseRule {
  RecordingPhase from;
  PhaseMove move;
  RecordingPhase to;
  std::string_view by;  // what makes the move
};

// Every move there is; any other is refused.
std::span<const PhaseRule> phase_rules();
std::optional<RecordingPhase> next_phase(RecordingPhase from, PhaseMove move);
ClaimHolder claim_holder(RecordingPhase phase);
// A phase that holds the service's one meeting slot: a start is refused "busy" meanwhile.
bool holds_slot(RecordingPhase phase);
// A phase whose work the exit sees end before the process does (the deferred pass it does not wait for).
bool exit_waits_for(RecordingPhase phase);
std::string_view phase_name(RecordingPhase phase);
std::string_view move_name(PhaseMove move);

// The phase of every reservation that has not ended. Shared with the threads that finish a take (a
// cancel's, a deferred pass), which may end after the meeting state that began it.
class RecordingPhases {
 public:
  // A new reservation of `recording_id`, Reserved; gives its token (never 0). Failed ones are superseded.
  std::uint64_t reserve(const std::string& recording_id);
  // Makes `move` on the reservation `token`; false, and nothing changes, when the table refuses it or
  // the reservation has ended.
  bool move(std::uint64_t token, PhaseMove move);
  // Ended for a token that has ended (or never was).
  RecordingPhase phase(std::uint64_t token) const;
  // The latest reservation of `recording_id` in one of `phases`.
  std::optional<std::uint64_t> find(const std::string& recording_id, std::span<const RecordingPhase> phases) const;
  // The id of the reservation in `phase`, the first if several are.
  std::optional<std::string> recording_in(RecordingPhase phase) const;
  bool slot_taken() const;
  bool exit_has_work() const;
  // Waits until no reservation is in a phase the exit waits for; false at `deadline`.
  bool wait_for_exit(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    std::uint64_t token;
    std::string recording_id;
    RecordingPhase phase;
  };
  bool exit_has_work_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t next_token_ = 1;
  std::vector<Entry> entries_;  // in order of reservation; ended ones are dropped
};

}  // namespace voxmere::meeting
