// The supervisor's rules on a scripted platform and a virtual clock: minutes of supervision run in
// milliseconds, and every rebuild is seen at the poll it happens.
#include <gtest/gtest.h>

#include <regex>

#include "fake_platform.h"
#include "system_audio/tap.h"

namespace voxmere::system_audio {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FakePlatform;

struct LogLine {
  milliseconds at;
  std::string text;
};

// One supervision on the test's thread, until `until` of virtual time.
struct Supervision {
  // The platform and clock are shared with the stack and the supervisor, so the test can change
  // the fake's answers and read its counters while supervision runs. `stop` and `rebuild` are the
  // flags the supervisor checks at each poll.
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rebuild = std::make_shared<std::atomic<bool>>(false);
  // Handed to the supervisor by pointer as `env.force_stall_consumed`. The forced-stall test
  // copies it in and out of each `Supervision` so that the flag outlives one recording.
  std::atomic<bool> consumed{false};
  bool force_stall_once = false;
  bool log_running_state = false;
  std::vector<LogLine> log;
  util::Sender<audio::AudioChunk> tx;
  util::Receiver<audio::AudioChunk> rx;

  // `tx` goes both to the initial stack and to the supervisor; `rx` lets the test collect every
  // chunk afterwards.
  Supervision() { std::tie(tx, rx) = util::make_channel<audio::AudioChunk>(); }

  void run(milliseconds until, const std::function<void(milliseconds)>& script = {}) {
    // The clock's sleep hook is the only point where test code runs during supervision. The script
    // sees the virtual time of each sleep, and `stop` is raised once that time reaches `until`.
    // The captures are by reference, which holds because `run` returns only after the supervisor
    // does.
    clock->on_sleep = [&](milliseconds t) {
      if (script) script(t);
      if (t >= until) stop->store(true);
    };
    // The first stack is built before supervision starts, so the supervisor logs its rate as the
    // build at 0 ms. `ASSERT_TRUE` in a void function returns early if that build fails.
    auto stack = build_tap_stack(platform, tx);
    ASSERT_TRUE(stack);
    SupervisorEnv env;
    env.platform = platform;
    env.clock = clock;
    // Each line is stamped with the virtual time at the moment it is logged, which is what
    // `times_of` later matches on.
    env.log = [this](const std::string& line) { log.push_back({clock->elapsed(), line}); };
    env.force_stall_once = force_stall_once;
    env.log_running_state = log_running_state;
    env.force_stall_consumed = &consumed;
    run_tap_supervisor(std::move(*stack), tx, stop, rebuild, env);
    // These hold over all rebuilds: every tap and aggregate device made during the run must have
    // been released by the time the supervisor returns.
    EXPECT_EQ(platform->taps_created, platform->taps_destroyed);
    EXPECT_EQ(platform->devices_created, platform->devices_destroyed);
  }

  // Times of the log lines that contain `needle`.
  std::vector<milliseconds> times_of(const std::string& needle) const {
    std::vector<milliseconds> times;
    for (const auto& line : log)
      if (line.text.find(needle) != std::string::npos) times.push_back(line.at);
    return times;
  }
  std::vector<audio::AudioChunk> chunks() {
    std::vector<audio::AudioChunk> all;
    while (auto chunk = rx.try_recv()) all.push_back(std::move(*chunk));
    return all;
  }
};

// Every teardown reason ends with this suffix. Tests append it to the reason so that a match
// proves a rebuild really followed.
const std::string kRebuilding = "; tearing down and rebuilding (a short gap in \"them\" audio is expected while it reconnects)";

TEST(TapSupervisor, LogsTheFirstBuildAndFollowsTheNominalRate) {
  Supervision s;
  s.platform->running = true;
  // A zero rate falls back to 48000, as the tap tests show. So the first build and the polls
  // before 1000 ms report 48000 Hz, and later polls report 44100.
  s.platform->rate = [&] { return s.clock->elapsed() < 1000ms ? 0.0 : 44100.0; };
  // One interleaved two-channel buffer per sleep: frames {0.2, 0.4} twice, each averaged to 0.3.
  s.run(2000ms, [&](milliseconds) { s.platform->fire({0.2f, 0.4f, 0.2f, 0.4f}, 2); });
  ASSERT_FALSE(s.log.empty());
  EXPECT_EQ(s.log.front().text, "system-audio tap (re)built at 48000 Hz");
  auto chunks = s.chunks();
  // Sleeps end at 200, 400, …, 2000 ms, and one buffer fires in each, giving 10 chunks. A chunk
  // carries the rate stored by the poll before it, so the buffer fired at 1000 ms still says 48000
  // and the next five say 44100.
  ASSERT_EQ(chunks.size(), 10u);
  // The callback of each poll runs before that poll reads the rate.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].sample_rate, i < 5 ? 48000u : 44100u) << i;
    EXPECT_EQ(chunks[i].samples, (std::vector<float>{0.3f, 0.3f})) << i;
  }
  // A change of the nominal rate alone tears nothing down.
  EXPECT_TRUE(s.times_of("tearing down").empty());
}

TEST(TapSupervisor, NoCallbacksWhileAudioPlaysForSixSecondsIsOneStall) {
  Supervision s;
  s.platform->running = true;
  // The last callback is at 2000 ms, and 6 s pass with audio playing and no callback, so the stall
  // lands at 8000 ms. Callbacks resume from 8200 ms and keep the rebuilt tap alive, so only one
  // stall happens in 30 s.
  s.run(30s, [&](milliseconds t) {
    if (t <= 2000ms || t > 8000ms) s.platform->fire({0.1f, 0.1f}, 2);
  });
  EXPECT_EQ(s.times_of("system-audio tap stalled (no IOProc callbacks while audio is playing)" + kRebuilding),
            std::vector<milliseconds>{8000ms});
  EXPECT_EQ(s.times_of("(re)built at 48000 Hz"), (std::vector<milliseconds>{0ms, 8000ms}));
  // One tap from the initial build and one from the stall's rebuild.
  EXPECT_EQ(s.platform->taps_created, 2);
}

TEST(TapSupervisor, SilenceIsNoStallAndIsPaddedWithZerosByTheClock) {
  Supervision s;
  // Nothing plays, so an absence of callbacks never counts as a stall.
  s.platform->running = false;
  s.run(60s);
  EXPECT_TRUE(s.times_of("tearing down").empty());
  EXPECT_EQ(s.platform->taps_created, 1);
  // Chunks are mono, so the number of samples equals the number of frames padded.
  std::uint64_t frames = 0;
  for (const auto& chunk : s.chunks()) {
    EXPECT_EQ(chunk.sample_rate, 48000u);
    for (float v : chunk.samples) ASSERT_EQ(v, 0.0f);
    frames += chunk.samples.size();
  }
  // Polls up to 59.8 s pad to 300 ms behind them; the stop at 60 s ends before its own padding.
  EXPECT_NEAR(static_cast<double>(frames), 59.5 * 48000, 1.0);
}

TEST(TapSupervisor, PaddingIsNoCallbackSoAStallAfterSilenceIsStillSeen) {
  Supervision s;
  s.platform->running = false;
  // The last silent poll is at 4800 ms, so the first stall is 4800 + 6000 = 10800 ms. The rebuild
  // re-arms the window, which gives 16800 ms.
  s.run(20s, [&](milliseconds t) { s.platform->running = t < 5000ms ? false : true; });
  // Silent until 5 s (the window restarts at every silent poll), then playing without callbacks:
  // a stall every 6 s.
  EXPECT_EQ(s.times_of("stalled"), (std::vector<milliseconds>{10800ms, 16800ms}));
}

TEST(TapSupervisor, AnOutputUnresolvableForFiveSecondsIsTreatedAsAStall) {
  // Two ways to make the running-state query unanswerable: clear the output device, or clear the
  // running answer. Both must lead to the same wedged-HAL path.
  for (bool output_unreadable : {false, true}) {
    Supervision s;
    s.run(7s, [&](milliseconds t) {
      // Before 200 ms the fake's defaults answer, so the first unanswered poll is at 200 ms and
      // the 5 s limit falls at 5200 ms.
      if (t < 200ms) return;
      if (output_unreadable)
        s.platform->output.reset();
      else
        s.platform->running.reset();
    });
    const std::string wedged =
        "system-audio tap: output_device_is_running_somewhere() has returned None for over 5s (possible wedged HAL) "
        "\xE2\x80\x94 treating as a stall rather than silence";
    // The warning and the rebuild come at the same poll, and each comes once in 7 s, so the window
    // restarts after the rebuild.
    EXPECT_EQ(s.times_of(wedged), std::vector<milliseconds>{5200ms}) << output_unreadable;
    EXPECT_EQ(s.times_of("system-audio tap output device unresolvable for a sustained period (possible wedged HAL)" +
                         kRebuilding),
              std::vector<milliseconds>{5200ms})
        << output_unreadable;
  }
}

TEST(TapSupervisor, ASixthRebuildWithinSixtySecondsIsSuppressedUntilTheOldestAges) {
  Supervision s;
  s.platform->running = true;
  // Requests come at 1 s through 6 s. The first five rebuild; the sixth finds five rebuilds in the
  // last 60 s. The buffer fired at every sleep keeps stalls out of the picture.
  s.run(70s, [&](milliseconds t) {
    s.platform->fire({0.0f, 0.0f}, 2);
    if (t.count() % 1000 == 0 && t >= 1000ms && t <= 6000ms) s.rebuild->store(true);
  });
  EXPECT_EQ(s.times_of("system-audio tap rebuild requested (e.g. system resume)" + kRebuilding),
            (std::vector<milliseconds>{1000ms, 2000ms, 3000ms, 4000ms, 5000ms, 61200ms}));
  const std::string suppressed =
      "system-audio tap rebuild requested (e.g. system resume), but suppressing the rebuild: already rebuilt 5 times "
      "in the last 60s (rate limit) \xE2\x80\x94 leaving the current tap in place and re-arming the stall window "
      "instead of tearing it down again";
  auto times = s.times_of(suppressed);
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times.front(), 6000ms);
  EXPECT_EQ(times.back(), 61000ms);  // 1 s rebuild exactly 60 s old still counts
  // Polls from 6000 to 61000 ms inclusive, every 200 ms: (61000 − 6000) / 200 + 1 = 276.
  EXPECT_EQ(times.size(), 276u);     // the request stays raised: tried again at every poll
  // The initial tap, five granted rebuilds, and the one at 61200 ms.
  EXPECT_EQ(s.platform->taps_created, 7);
  // The flag is cleared only when a rebuild actually happens, not when one is suppressed.
  EXPECT_FALSE(s.rebuild->load());
}

std::vector<long> retry_waits(const Supervision& s) {
  std::vector<long> waits;
  // The second capture group is the announced wait in milliseconds; the first, the failure count,
  // is not kept.
  std::regex pattern("rebuild failed \\((\\d+) consecutive\\), retrying in (\\d+)ms: Failed to create aggregate");
  for (const auto& line : s.log) {
    std::smatch m;
    if (std::regex_search(line.text, m, pattern)) waits.push_back(std::stol(m[2]));
  }
  return waits;
}

TEST(TapSupervisor, FailedRebuildsBackOffOneTwoFourSecondsUpToThirty) {
  {
    Supervision s;
    s.platform->running = true;
    // At 1000 ms a rebuild is requested and the aggregate step fails three times. Failures come at
    // 1000, 2000 and 4000 ms with waits of 1, 2 and 4 s, and the retry at 8000 ms succeeds.
    s.run(20s, [&](milliseconds t) {
      s.platform->fire({0.0f, 0.0f}, 2);
      if (t == 1000ms) {
        s.rebuild->store(true);
        s.platform->fail["aggregate"] = PlatformStatus{-5, "no device", false};
        s.platform->failures_left = 3;
      }
    });
    EXPECT_EQ(retry_waits(s), (std::vector<long>{1000, 2000, 4000}));
    EXPECT_EQ(s.times_of("rebuild failed"), (std::vector<milliseconds>{1000ms, 2000ms, 4000ms}));
    EXPECT_EQ(s.times_of("(re)built at"), (std::vector<milliseconds>{0ms, 8000ms}));
    EXPECT_FALSE(s.rebuild->load());
    // Back-off waits are slept in slices of at most 200 ms, which is what lets a stop cut a wait
    // short.
    for (auto slice : s.clock->slept) EXPECT_LE(slice, 200ms);
  }
  {
    Supervision s;
    // The aggregate step never recovers. Failures at 1, 2, 4, 8, 16 and 32 s double the wait up to
    // 30 s, and the wait then stays at 30 s for failures at 62, 92, 122, 152 and 182 s: eleven in
    // all within 200 s.
    s.run(200s, [&](milliseconds t) {
      if (t == 1000ms) {
        s.rebuild->store(true);
        s.platform->fail["aggregate"] = PlatformStatus{-5, "no device", false};
      }
    });
    EXPECT_EQ(retry_waits(s), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000, 30000}));
  }
}

TEST(TapSupervisor, StopRequestedMidBackOffIsSeenWithinOneSlice) {
  Supervision s;
  // At 20 s the supervisor is inside the 16 s wait that began at 16 s. The stop must end the run
  // well before that wait would, and before the one-hour limit.
  s.run(1h, [&](milliseconds t) {
    if (t == 1000ms) {
      s.rebuild->store(true);
      s.platform->fail["aggregate"] = PlatformStatus{-5, "no device", false};
    }
    if (t == 20000ms) s.stop->store(true);
  });
  EXPECT_LE(s.clock->elapsed() - 20000ms, 200ms);
  // Failed builds leave no tap behind, even when cut short by a stop.
  EXPECT_EQ(s.platform->taps_created, s.platform->taps_destroyed);
}

TEST(TapSupervisor, ForcedStallHappensOncePerProcess) {
  // Stands for state that lasts as long as the process. Each recording starts from the value the
  // previous one left.
  std::atomic<bool> consumed{false};
  for (int recording = 0; recording < 2; ++recording) {
    Supervision s;
    s.force_stall_once = true;
    s.platform->running = true;
    s.consumed = consumed.load();
    s.run(10s, [&](milliseconds) { s.platform->fire({0.0f, 0.0f}, 2); });
    consumed = s.consumed.load();
    auto forced = s.times_of("system-audio tap forced stall (QUILLVANE_TAP_FORCE_STALL_ONCE debug hook)" + kRebuilding);
    // The hook fires at the first poll of the first recording only.
    EXPECT_EQ(forced, recording == 0 ? std::vector<milliseconds>{200ms} : std::vector<milliseconds>{}) << recording;
  }
  // Of these values only exactly "1" turns the flag on; a null value is off.
  for (const char* value : {"true", "", "01", "1 ", "yes"}) EXPECT_FALSE(env_flag_on(value)) << value;
  EXPECT_FALSE(env_flag_on(nullptr));
  EXPECT_TRUE(env_flag_on("1"));
}

// A "rearm-meeting-capture" can come right after the start, before the supervisor's thread begins,
// or while a rebuild builds the new stack: neither request is lost.
TEST(TapSupervisor, ARequestBeforeTheThreadBeginsOrDuringABuildGetsItsRebuild) {
  {
    Supervision s;
    s.platform->running = true;
    // Raised before supervision begins, the request is seen at the first poll, 200 ms.
    s.rebuild->store(true);
    s.run(1000ms, [&](milliseconds) { s.platform->fire({0.0f, 0.0f}, 2); });
    EXPECT_EQ(s.times_of("system-audio tap rebuild requested (e.g. system resume)" + kRebuilding),
              std::vector<milliseconds>{200ms});
    EXPECT_EQ(s.times_of("(re)built at 48000 Hz"), (std::vector<milliseconds>{0ms, 200ms}));
  }
  {
    Supervision s;
    s.platform->running = true;
    bool raised = false;
    // The build of the second stack reads the new device's rate: the request comes then.
    s.platform->rate = [&]() -> PlatformResult<double> {
      if (s.platform->devices_created == 2 && !raised) {
        raised = true;
        s.rebuild->store(true);
      }
      return 48000.0;
    };
    s.run(3000ms, [&](milliseconds t) {
      s.platform->fire({0.0f, 0.0f}, 2);
      if (t == 1000ms) s.rebuild->store(true);
    });
    EXPECT_TRUE(raised);
    EXPECT_EQ(s.times_of("system-audio tap rebuild requested (e.g. system resume)" + kRebuilding),
              (std::vector<milliseconds>{1000ms, 1200ms}));
  }
}

TEST(TapSupervisor, AChangedDefaultOutputRebuildsOnTheNewOne) {
  Supervision s;
  s.platform->running = true;
  s.run(10s, [&](milliseconds t) {
    s.platform->fire({0.0f, 0.0f}, 2);
    // The fake's default output was device 7 ("out-7" in the tap tests). The change is seen at the
    // poll of that same sleep, and the new aggregate is described with the new device as master.
    if (t == 3000ms) s.platform->output = 8;
  });
  EXPECT_EQ(s.times_of("system-audio tap default output changed" + kRebuilding), std::vector<milliseconds>{3000ms});
  ASSERT_EQ(s.platform->descriptions.size(), 2u);
  EXPECT_EQ(s.platform->descriptions[1].master_uid, "out-8");
}

TEST(TapSupervisor, TheDebugLineShowsActivityAndTheRunningState) {
  Supervision s;
  // With this on, one debug line follows each poll. `log[0]` is the build line, and the stop
  // raised at 600 ms ends the loop before a third debug line.
  s.log_running_state = true;
  s.platform->running = true;
  s.run(600ms, [&](milliseconds t) {
    if (t == 200ms) s.platform->fire({0.0f, 0.0f}, 2);
    if (t == 400ms) s.platform->running.reset();
  });
  auto lines = s.times_of("tap-debug:");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(s.log[1].text,
            "tap-debug: activity=1 has_new_activity=true output_device_is_running_somewhere=Some(true) "
            "elapsed_since_last_activity=0.2s");
  EXPECT_EQ(s.log[2].text,
            "tap-debug: activity=1 has_new_activity=false output_device_is_running_somewhere=None "
            "elapsed_since_last_activity=0.2s");
}

// Runs the supervisor on its own thread through the real start path, so the log is shared across
// threads and waits are real.
TEST(TapSupervisorThread, RebuildsOnRequestAndClosesTheChannelAtStop) {
  auto platform = std::make_shared<FakePlatform>();
  platform->running = false;
  std::vector<std::string> log;
  // The supervisor's thread appends to `log` while the test thread counts it.
  std::mutex log_mutex;
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  SupervisorEnv env;
  env.platform = platform;
  env.force_stall_once = false;
  env.log = [&](const std::string& line) {
    std::lock_guard lock(log_mutex);
    log.push_back(line);
  };
  auto built_count = [&] {
    std::lock_guard lock(log_mutex);
    return std::count(log.begin(), log.end(), "system-audio tap (re)built at 48000 Hz");
  };
  // Polls every 50 ms for up to 2400 tries, about 120 s, then checks for the exact count.
  auto wait_built = [&](long count) {
    for (int i = 0; i < 2400 && built_count() < count; ++i) std::this_thread::sleep_for(50ms);
    return built_count() == count;
  };
  auto handle = start_capture_on(std::move(tx), env);
  ASSERT_TRUE(handle);
  handle->request_rebuild();  // at once: the thread may not have begun yet
  // Two builds: the one from the start itself and the one for the early request.
  EXPECT_TRUE(wait_built(2));
  // A stop while builds fail and back off.
  platform->fail["aggregate"] = PlatformStatus{-5, "no device", false};
  handle->request_rebuild();
  std::this_thread::sleep_for(500ms);
  handle->stop();
  // `stop` joins the thread and clears the handle's thread member.
  EXPECT_FALSE(handle->thread);
  util::RecvStatus status = util::RecvStatus::Value;
  // The handle and stack held the only senders, so after the stop the channel reports Closed once
  // it is drained.
  while (rx.recv_for(60s, &status)) {
  }
  EXPECT_EQ(status, util::RecvStatus::Closed);
  EXPECT_EQ(platform->taps_created, platform->taps_destroyed);
  handle->request_rebuild();  // after stop: nothing to ask, no crash
}

}  // namespace
}  // namespace voxmere::system_audio
