/*
 * Keeps the phase table of a meeting recording and the live set of reservations that move through
 * it. kRules is the one source of moves: next_phase looks a (phase, move) pair up in it, and
 * RecordingPhases::move applies that pair to the reservation named by a token, erasing the
 * reservation once it reaches Ended. Every change to the entries happens under one mutex and wakes
 * moved_, so wait_for_exit can sleep until no reservation is left in a phase the exit waits for.
 * claim_holder, holds_slot and exit_waits_for judge a phase on its own, without the table.
 */
#include "meeting/recording_phase.h"

#include <algorithm>
#include <array>

namespace voxmere::meeting {

namespace {

using P = RecordingPhase;
using M = PhaseMove;

// Each (from, move) pair appears once, so the first match next_phase finds is the only one. Ended
// has no row, so nothing moves out of it. Committing has no Cancel row, and that missing row is
// how a cancel is refused there.
constexpr std::array kRules{
    PhaseRule{P::Reserved, M::WorkerBegins, P::Starting, "the start's worker"},
    PhaseRule{P::Reserved, M::StartFailed, P::Failed, "the start, when its worker cannot be made"},
    // Nothing was written yet: the folder's claim goes with the reservation.
    PhaseRule{P::Reserved, M::Cancel, P::Ended, "a cancel"},
    PhaseRule{P::Starting, M::Installed, P::Recording, "the start's worker"},
    PhaseRule{P::Starting, M::StartFailed, P::Failed, "the start's worker"},
    PhaseRule{P::Starting, M::Cancel, P::TakingBack, "a cancel (the start's worker takes back)"},
    PhaseRule{P::Recording, M::Stop, P::Stopping, "a stop, or the exit"},
    PhaseRule{P::Recording, M::Cancel, P::TakingBack, "a cancel (its own thread takes back)"},
    PhaseRule{P::Stopping, M::Commit, P::Committing, "the stop"},
    PhaseRule{P::Stopping, M::StopFailed, P::Failed, "the stop"},
    PhaseRule{P::Stopping, M::Cancel, P::Discarding, "a cancel (the stop takes back)"},
    PhaseRule{P::Committing, M::Finished, P::Ended, "the stop"},
    PhaseRule{P::Committing, M::PassBegins, P::DeferredPass, "the stop"},
    PhaseRule{P::Committing, M::StopFailed, P::Failed, "the stop"},
    PhaseRule{P::Discarding, M::TakenBack, P::Ended, "the stop"},
    PhaseRule{P::TakingBack, M::TakenBack, P::Ended, "the cancel's thread, or the start's worker"},
    PhaseRule{P::Failed, M::Cancel, P::TakingBack, "a cancel (its own thread takes back)"},
    PhaseRule{P::Failed, M::Superseded, P::Ended, "a later start"},
    PhaseRule{P::DeferredPass, M::PassEnds, P::Ended, "the deferred pass"},
};

}  // namespace

std::span<const PhaseRule> phase_rules() { return kRules; }

// A linear scan of the 19 rules. For example, (Stopping, Cancel) gives Discarding, while
// (Committing, Cancel) matches no row and gives nullopt.
std::optional<RecordingPhase> next_phase(RecordingPhase from, PhaseMove move) {
  for (const PhaseRule& rule : kRules) {
    if (rule.from == from && rule.move == move) return rule.to;
  }
  return std::nullopt;
}

// Stopping, Committing and Discarding share one holder because the stop keeps the claim through
// all three; Failed and Ended both give Nobody.
ClaimHolder claim_holder(RecordingPhase phase) {
  switch (phase) {
    case P::Reserved: return ClaimHolder::Reservation;
    case P::Starting: return ClaimHolder::StartWorker;
    case P::Recording: return ClaimHolder::Recording;
    case P::Stopping:
    case P::Committing:
    case P::Discarding: return ClaimHolder::Stop;
    case P::TakingBack: return ClaimHolder::TakeBack;
    case P::DeferredPass: return ClaimHolder::DeferredPass;
    case P::Failed:
    case P::Ended: return ClaimHolder::Nobody;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return ClaimHolder::Nobody;
}

// Only the first three phases hold the slot, so a new start can be reserved while an earlier take
// is still stopping, committing, taking back or in its deferred pass.
bool holds_slot(RecordingPhase phase) { return phase == P::Reserved || phase == P::Starting || phase == P::Recording; }

// Failed is left out as well as DeferredPass: a failed take waits for a cancel or a later start,
// not for the exit.
bool exit_waits_for(RecordingPhase phase) {
  switch (phase) {
    case P::Reserved:
    case P::Starting:
    case P::Recording:
    case P::Stopping:
    case P::Committing:
    case P::Discarding:
    case P::TakingBack: return true;
    case P::Failed:
    case P::DeferredPass:
    case P::Ended: return false;
  }
  return false;
}

std::string_view phase_name(RecordingPhase phase) {
  switch (phase) {
    case P::Reserved: return "reserved";
    case P::Starting: return "starting";
    case P::Recording: return "recording";
    case P::Stopping: return "stopping";
    case P::Committing: return "committing";
    case P::Discarding: return "discarding";
    case P::TakingBack: return "taking back";
    case P::Failed: return "failed";
    case P::DeferredPass: return "deferred pass";
    case P::Ended: return "ended";
  }
  return "?";
}

std::string_view move_name(PhaseMove move) {
  switch (move) {
    case M::WorkerBegins: return "worker begins";
    case M::Installed: return "installed";
    case M::StartFailed: return "start failed";
    case M::Stop: return "stop";
    case M::Commit: return "commit";
    case M::StopFailed: return "stop failed";
    case M::Finished: return "finished";
    case M::PassBegins: return "pass begins";
    case M::PassEnds: return "pass ends";
    case M::Cancel: return "cancel";
    case M::TakenBack: return "taken back";
    case M::Superseded: return "superseded";
  }
  return "?";
}

// Only Failed has a Superseded row, so the erase drops every Failed entry and no other. Tokens
// start at 1 and only grow, which keeps them apart from 0.
std::uint64_t RecordingPhases::reserve(const std::string& recording_id) {
  std::lock_guard lock(mutex_);
  // A failed take's reservation is superseded: a cancel of its id finds nothing of it any more.
  std::erase_if(entries_, [](const Entry& e) { return next_phase(e.phase, M::Superseded) == P::Ended; });
  const std::uint64_t token = next_token_++;
  entries_.push_back(Entry{token, recording_id, P::Reserved});
  moved_.notify_all();
  return token;
}

// The search and the change happen under one lock, so moves on one token from two threads are
// applied one after the other. A move into Ended erases the entry; after that, phase() answers
// Ended and later moves fail. Example: a Reserved token given Cancel is erased and true is
// returned; given Commit it is left as it was and false is returned.
bool RecordingPhases::move(std::uint64_t token, PhaseMove move) {
  std::lock_guard lock(mutex_);
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; });
  if (entry == entries_.end()) return false;
  const auto to = next_phase(entry->phase, move);
  if (!to) return false;
  if (*to == P::Ended) {
    entries_.erase(entry);
  } else {
    entry->phase = *to;
  }
  moved_.notify_all();
  return true;
}

// An erased entry and a token never handed out give the same answer here.
RecordingPhase RecordingPhases::phase(std::uint64_t token) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.token == token) return e.phase;
  }
  return P::Ended;
}

// Scans from the back, where later reservations sit, so with two entries of one id in the given
// phases the newer token wins. An empty `phases` always gives nullopt.
std::optional<std::uint64_t> RecordingPhases::find(const std::string& recording_id,
                                                   std::span<const RecordingPhase> phases) const {
  std::lock_guard lock(mutex_);
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    if (e->recording_id == recording_id && std::find(phases.begin(), phases.end(), e->phase) != phases.end()) {
      return e->token;
    }
  }
  return std::nullopt;
}

// Scans in reservation order, so the oldest matching entry is the one returned.
std::optional<std::string> RecordingPhases::recording_in(RecordingPhase phase) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.phase == phase) return e.recording_id;
  }
  return std::nullopt;
}

bool RecordingPhases::slot_taken() const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return holds_slot(e.phase); });
}

bool RecordingPhases::exit_has_work_locked() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return exit_waits_for(e.phase); });
}

bool RecordingPhases::exit_has_work() const {
  std::lock_guard lock(mutex_);
  return exit_has_work_locked();
}

// The predicate runs first under the lock and again after each wake-up. Every reserve and every
// successful move notifies, so the end of exit work is seen. Returns true at once when nothing is
// waited for.
bool RecordingPhases::wait_for_exit(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return moved_.wait_until(lock, deadline, [&] { return !exit_has_work_locked(); });
}

}  // namespace voxmere::meeting
