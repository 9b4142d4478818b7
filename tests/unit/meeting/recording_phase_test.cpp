// A recording's phases: every move from every phase, allowed or refused, who holds the folder in
// each, and the table of reservations the start, stop, cancel and exit share.

#include "meeting/recording_phase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>

namespace voxmere::meeting {
namespace {

using P = RecordingPhase;
using M = PhaseMove;
using namespace std::chrono_literals;

// The first test walks every pair of the ten phases listed here and the twelve moves in kMoves
// (120 pairs). A phase or move left out of these arrays is never tried by that walk.
constexpr P kPhases[] = {P::Reserved,   P::Starting,   P::Recording, P::Stopping,     P::Committing,
                         P::Discarding, P::TakingBack, P::Failed,    P::DeferredPass, P::Ended};
constexpr M kMoves[] = {M::WorkerBegins, M::Installed, M::StartFailed, M::Stop,     M::Commit,    M::StopFailed,
                        M::Finished,     M::PassBegins, M::PassEnds,   M::Cancel,   M::TakenBack, M::Superseded};

// Every move that is not refused, written out apart from the table it checks.
const std::map<std::pair<P, M>, P>& allowed() {
  // These are the 19 accepted moves. Ended appears on no left-hand side, so every move from Ended
  // must be refused. The map is a function-local static so that every call returns the same
  // object, and `find` and `end()` in the walk compare iterators of one map.
  static const std::map<std::pair<P, M>, P> moves{
      {{P::Reserved, M::WorkerBegins}, P::Starting},   {{P::Reserved, M::StartFailed}, P::Failed},
      {{P::Reserved, M::Cancel}, P::Ended},            {{P::Starting, M::Installed}, P::Recording},
      {{P::Starting, M::StartFailed}, P::Failed},      {{P::Starting, M::Cancel}, P::TakingBack},
      {{P::Recording, M::Stop}, P::Stopping},          {{P::Recording, M::Cancel}, P::TakingBack},
      {{P::Stopping, M::Commit}, P::Committing},       {{P::Stopping, M::StopFailed}, P::Failed},
      {{P::Stopping, M::Cancel}, P::Discarding},       {{P::Committing, M::Finished}, P::Ended},
      {{P::Committing, M::PassBegins}, P::DeferredPass}, {{P::Committing, M::StopFailed}, P::Failed},
      {{P::Discarding, M::TakenBack}, P::Ended},       {{P::TakingBack, M::TakenBack}, P::Ended},
      {{P::Failed, M::Cancel}, P::TakingBack},         {{P::Failed, M::Superseded}, P::Ended},
      {{P::DeferredPass, M::PassEnds}, P::Ended},
  };
  return moves;
}

TEST(RecordingPhaseTable, EveryMoveFromEveryPhaseIsMadeOrRefused) {
  // `made` counts the allowed pairs the walk actually reaches. Matching it against the map's size
  // afterwards proves that every entry in `allowed()` uses a phase and a move from the two arrays.
  std::size_t made = 0;
  for (P from : kPhases) {
    for (M move : kMoves) {
      const auto expected = allowed().find({from, move});
      // An empty optional from `next_phase` means the move is refused from that phase.
      const auto to = next_phase(from, move);
      if (expected == allowed().end()) {
        EXPECT_FALSE(to.has_value()) << move_name(move) << " from " << phase_name(from) << " must be refused";
      } else {
        ++made;
        // ASSERT rather than EXPECT ends the test here, so the dereference below never touches an
        // empty optional.
        ASSERT_TRUE(to.has_value()) << move_name(move) << " from " << phase_name(from) << " was refused";
        EXPECT_EQ(*to, expected->second) << move_name(move) << " from " << phase_name(from) << " went to "
                                         << phase_name(*to);
      }
    }
  }
  EXPECT_EQ(made, allowed().size());
  EXPECT_EQ(phase_rules().size(), allowed().size());  // no rule twice
  // Every rule must name what makes the move. The message gives only the move, since several rules
  // share one.
  for (const PhaseRule& rule : phase_rules()) EXPECT_FALSE(rule.by.empty()) << move_name(rule.move);
}

TEST(RecordingPhaseTable, EachPhaseSaysWhoHoldsTheFolderAndWhatItHolds) {
  // `slot` says whether the phase holds the single start slot, and `exit_waits` says whether the
  // exit must see the phase end.
  struct Row {
    P phase;
    ClaimHolder holder;
    bool slot;
    bool exit_waits;
  };
  // Only Reserved, Starting and Recording hold the slot. Stopping, Committing and Discarding free
  // the slot yet still claim the folder as Stop, so a new start can reserve while an old stop is
  // still writing.
  const Row rows[] = {
      {P::Reserved, ClaimHolder::Reservation, true, true},   {P::Starting, ClaimHolder::StartWorker, true, true},
      {P::Recording, ClaimHolder::Recording, true, true},    {P::Stopping, ClaimHolder::Stop, false, true},
      {P::Committing, ClaimHolder::Stop, false, true},       {P::Discarding, ClaimHolder::Stop, false, true},
      {P::TakingBack, ClaimHolder::TakeBack, false, true},   {P::Failed, ClaimHolder::Nobody, false, false},
      {P::DeferredPass, ClaimHolder::DeferredPass, false, false}, {P::Ended, ClaimHolder::Nobody, false, false},
  };
  // Only the count is tied to kPhases, so a phase listed twice and another left out would still
  // pass this check.
  ASSERT_EQ(std::size(rows), std::size(kPhases));
  for (const Row& row : rows) {
    EXPECT_EQ(claim_holder(row.phase), row.holder) << phase_name(row.phase);
    EXPECT_EQ(holds_slot(row.phase), row.slot) << phase_name(row.phase);
    EXPECT_EQ(exit_waits_for(row.phase), row.exit_waits) << phase_name(row.phase);
  }
  // Nothing that can still write into the folder leaves it unclaimed, and the exit sees every such
  // phase end except the deferred pass's, which it leaves to run.
  for (P phase : kPhases) {
    // DeferredPass is the one phase that claims the folder (as DeferredPass) while
    // `exit_waits_for` is false. Every other phase either claims it and is waited for, or, like
    // Failed and Ended, claims nothing and is not.
    if (phase == P::DeferredPass) continue;
    EXPECT_EQ(claim_holder(phase) != ClaimHolder::Nobody, exit_waits_for(phase)) << phase_name(phase);
  }
}

TEST(RecordingPhases, ARecordingsWayThroughTheTableAndTheSlotItHolds) {
  RecordingPhases phases;
  // The slot counts as taken from the moment of reservation, before any worker has begun.
  const auto a = phases.reserve("a");
  EXPECT_TRUE(phases.slot_taken());
  // Stop is not in the table for Reserved, so `move` returns false and the phase stays Reserved.
  EXPECT_FALSE(phases.move(a, M::Stop)) << "a stop of a start that has not installed is refused";
  EXPECT_TRUE(phases.move(a, M::WorkerBegins));
  EXPECT_FALSE(phases.move(a, M::WorkerBegins)) << "a second worker for one reservation";
  EXPECT_TRUE(phases.move(a, M::Installed));
  EXPECT_EQ(phases.recording_in(P::Recording), "a");
  // Stop leads to Stopping, which frees the slot but still claims the folder, so the exit has work
  // while a new start may begin.
  EXPECT_TRUE(phases.move(a, M::Stop));
  EXPECT_FALSE(phases.slot_taken()) << "a stop that finalizes leaves the slot to the next start";
  EXPECT_TRUE(phases.exit_has_work());
  EXPECT_TRUE(phases.move(a, M::Commit));
  // From Committing only Finished, PassBegins and StopFailed are accepted. A cancel is taken only
  // while Stopping, where it leads to Discarding.
  EXPECT_FALSE(phases.move(a, M::Cancel)) << "a cancel while the take is committed leaves it";
  EXPECT_EQ(phases.phase(a), P::Committing);
  EXPECT_TRUE(phases.move(a, M::PassBegins));
  // DeferredPass is outside what the exit waits for, so `exit_has_work` turns false while the pass
  // still runs.
  EXPECT_FALSE(phases.exit_has_work()) << "the exit does not wait for a deferred pass";
  EXPECT_TRUE(phases.move(a, M::PassEnds));
  EXPECT_EQ(phases.phase(a), P::Ended);
  EXPECT_FALSE(phases.move(a, M::Cancel)) << "an ended reservation takes no move";
}

TEST(RecordingPhases, ALaterStartForgetsAFailedTakeAndACancelFindsTheLatestOfItsId) {
  RecordingPhases phases;
  const auto failed = phases.reserve("a");
  // StartFailed from Reserved leads to Failed, which neither holds the slot nor claims the folder.
  ASSERT_TRUE(phases.move(failed, M::StartFailed));
  constexpr P kReserved[] = {P::Reserved, P::Starting, P::Failed};
  // `find` looks only among reservations of the given id whose phase is in the given list. Failed
  // is in that list, so the failed reservation is found.
  EXPECT_EQ(phases.find("a", kReserved), failed);
  EXPECT_FALSE(phases.slot_taken());
  EXPECT_FALSE(phases.exit_has_work()) << "a failed take is already taken back";

  // In the table, the only move from Failed to Ended is Superseded. Reserving the same id again
  // moves the old failed reservation to Ended and returns a different handle.
  const auto next = phases.reserve("a");
  EXPECT_NE(next, failed);
  EXPECT_EQ(phases.phase(failed), P::Ended);
  // The old handle is now Ended and so outside kReserved, which leaves only the new Reserved one
  // to match.
  EXPECT_EQ(phases.find("a", kReserved), next);
  EXPECT_FALSE(phases.find("b", kReserved).has_value());
  constexpr P kRunning[] = {P::Recording};
  // The new reservation is still Reserved, so a search among Recording phases finds nothing.
  EXPECT_FALSE(phases.find("a", kRunning).has_value());
}

TEST(RecordingPhases, TheExitWaitsForATakeBackThatEndsOnAnotherThread) {
  RecordingPhases phases;
  const auto a = phases.reserve("a");
  ASSERT_TRUE(phases.move(a, M::WorkerBegins));
  ASSERT_TRUE(phases.move(a, M::Installed));
  // Cancel while Recording leads to TakingBack. This frees the slot, but the exit must still wait
  // for the take-back.
  ASSERT_TRUE(phases.move(a, M::Cancel));
  EXPECT_FALSE(phases.slot_taken()) << "a cancel frees the slot at once";
  // A deadline of now makes `wait_for_exit` give up at once and report false, because TakingBack
  // is still pending.
  EXPECT_FALSE(phases.wait_for_exit(std::chrono::steady_clock::now())) << "the take-back is under way";
  // TakenBack from TakingBack leads to Ended. The waiter below can only return true once it sees
  // this move made on another thread.
  std::thread take_back([&] { phases.move(a, M::TakenBack); });
  // The deadline only stops a hang.
  EXPECT_TRUE(phases.wait_for_exit(std::chrono::steady_clock::now() + 60s));
  // The join comes before reading the phase, so the thread's move has finished and the thread is
  // not left running.
  take_back.join();
  EXPECT_EQ(phases.phase(a), P::Ended);
}

}  // namespace
}  // namespace voxmere::meeting
