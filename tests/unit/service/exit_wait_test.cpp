// The wait for the meeting at the end of the request loop: it ends as soon as its work has ended,
// whether the work returned or threw, and stop signals that come with the first request to end do
// not cut it short.
#include <signal.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "service/meeting_exit.h"
#include "service/stop_signals.h"

namespace {

using namespace std::chrono_literals;
using voxmere::ExitWait;
using Clock = std::chrono::steady_clock;
namespace stop_signals = voxmere::stop_signals;

TEST(MeetingExitWait, EndsWhenItsWorkEndsHoweverItEnds) {
  struct Case {
    const char* name;
    std::function<void()> work;
  };
  const Case cases[] = {
      {"returns", [] {}},
      {"throws", [] { throw std::runtime_error("finalize failed"); }},
      {"throws a non-exception", [] { throw 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The deadline only stops a hang: a wait that missed the end of its work would report a time-out.
    const auto now = Clock::now();
    EXPECT_EQ(voxmere::run_exit_work(c.work, now + 10min, now), ExitWait::Done);
  }
}

TEST(StopSignals, OnlyASignalWellAfterTheFirstRequestAsksAgain) {
  const auto first = Clock::now();
  const auto began = first + 50ms;  // the finalize's wait starts after the loop has ended
  const auto gap = stop_signals::kRepeatGap;
  struct Case {
    const char* name;
    Clock::time_point at;
    bool asks_again;
  };
  const Case cases[] = {
      {"with the first, before the finalize began", first + 1ms, false},
      {"as the finalize begins", began, false},
      {"during the finalize, within the gap", first + gap - 1ms, false},
      {"during the finalize, the gap after the first", first + gap, true},
      {"long after", first + 10 * gap, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stop_signals::asks_again({SIGTERM, c.at}, began, first), c.asks_again);
  }
  // A signal that was queued before the finalize began belongs to the first request, however late.
  const auto late_began = first + 2 * gap;
  EXPECT_FALSE(stop_signals::asks_again({SIGINT, first + gap + 1ms}, late_began, first));
}

TEST(StopSignals, EachSignalIsTakenOnceWithTheTimeItArrived) {
  ASSERT_TRUE(stop_signals::install());
  while (stop_signals::take()) {
  }
  const auto before = Clock::now();
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  const auto after = Clock::now();
  auto term = stop_signals::take();
  auto interrupt = stop_signals::take();
  ASSERT_TRUE(term && interrupt);
  EXPECT_EQ(term->signal, SIGTERM);
  EXPECT_EQ(interrupt->signal, SIGINT);
  EXPECT_GE(term->at, before);
  EXPECT_LE(term->at, interrupt->at);
  EXPECT_LE(interrupt->at, after);
  EXPECT_FALSE(stop_signals::take());
}

}  // namespace
