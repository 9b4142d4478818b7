// The dictation state's rules with stand-in captures and workers: the real ones need a microphone and
// a model, and these rules (refusals, generations, the partial sink, the early worker end, what is
// destroyed where) are about the state alone.
#include <future>
#include <new>
#include <thread>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation/capture.h"
#include "dictation/metering.h"
#include "dictation/state.h"
#include "protocol/protocol.h"
#include "support/common.h"

namespace {

using voxmere::Result;
using voxmere::TranscriptionError;
using voxmere::models::ModelId;
using voxmere::state::CaptureFinisher;
using voxmere::state::PartialSink;
using voxmere::state::PartialUpdate;
using voxmere::state::RecordingStatus;
using voxmere::state::TranscriptionState;
using namespace std::chrono_literals;

// Whether another thread can take the state lock right now (it cannot while this thread holds it).
// The wait is long so that a loaded machine, slow to run the probe, does not look like a held lock.
bool lock_free(const std::shared_ptr<TranscriptionState>& state) {
  auto probe = std::async(std::launch::async, [state] { return state->generation(); });
  return probe.wait_for(60s) == std::future_status::ready;
}

struct Probe {
  int shutdowns = 0;
  int captures_destroyed = 0;
  int workers_destroyed = 0;
  bool destroyed_under_lock = false;
  bool finish_throws = false;
  std::weak_ptr<TranscriptionState> state;
};

class FakeCapture final : public voxmere::state::DictationCapture {
 public:
  explicit FakeCapture(Probe& p) : p_(p) {}
  ~FakeCapture() override {
    ++p_.captures_destroyed;
    if (auto s = p_.state.lock(); s && !lock_free(s)) p_.destroyed_under_lock = true;
  }
  void shutdown() override { ++p_.shutdowns; }

 private:
  Probe& p_;
};

class FakeWorker final : public voxmere::state::DictationWorker {
 public:
  FakeWorker(Probe& p, std::shared_ptr<std::atomic<bool>> ended, Result<std::string> result)
      : p_(p), ended_(std::move(ended)), result_(std::move(result)) {}
  ~FakeWorker() override {
    ++p_.workers_destroyed;
    if (auto s = p_.state.lock(); s && !lock_free(s)) p_.destroyed_under_lock = true;
  }
  bool thread_finished() const override { return ended_->load(); }
  Result<std::string> finish() override {
    if (p_.finish_throws) throw std::bad_alloc();
    return result_;
  }
  std::shared_ptr<std::atomic<bool>> cancel_flag() const override { return cancel_; }

  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);

 private:
  Probe& p_;
  std::shared_ptr<std::atomic<bool>> ended_;
  Result<std::string> result_;
};

class DictationState : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->set_selected_model(ModelId::ParakeetV2);
    probe_.state = state_;
  }
  std::unique_ptr<FakeCapture> capture() { return std::make_unique<FakeCapture>(probe_); }
  voxmere::state::WorkerSpawner spawner(Result<std::string> result = std::string("text")) {
    return [this, result](ModelId, std::optional<PartialSink> sink) -> std::unique_ptr<voxmere::state::DictationWorker> {
      sink_ = std::move(sink);
      auto w = std::make_unique<FakeWorker>(probe_, ended_, result);
      cancel_ = w->cancel_;
      return w;
    };
  }
  std::uint64_t begin_session(const std::string& session = "cal-1") {
    auto g = state_->begin_preview(capture(), spawner(), session, sender_);
    EXPECT_TRUE(g.has_value());
    return g.value_or(0);
  }
  // Raw event lines until "recording-state" "idle" (included).
  std::vector<std::string> lines_through_idle() {
    std::vector<std::string> lines;
    while (auto line = receiver_.recv_for(60s)) {
      lines.push_back(*line);
      if (*line == R"({"event":"recording-state","state":"idle"})") break;
    }
    return lines;
  }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    while (auto e = receiver_.try_recv()) out.push_back(nlohmann::json::parse(*e));
    return out;
  }

  std::shared_ptr<TranscriptionState> state_ = std::make_shared<TranscriptionState>();
  Probe probe_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::optional<PartialSink> sink_;
  std::pair<voxmere::util::Sender<std::string>, voxmere::util::Receiver<std::string>> channel_ =
      voxmere::util::make_channel<std::string>();
  voxmere::util::Sender<std::string>& sender_ = channel_.first;
  voxmere::util::Receiver<std::string>& receiver_ = channel_.second;
};

TEST_F(DictationState, RefusedOrFailedBeginsDropTheCaptureAndLeaveTheStateIdle) {
  struct Case {
    const char* name;
    bool select_model;
    bool already_recording;
    TranscriptionError expected;
  };
  const std::vector<Case> cases{
      {"busy", true, true, TranscriptionError::busy("Recording already in progress")},
      {"no model", false, false, TranscriptionError::model("no model selected")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<TranscriptionState>();
    probe_ = Probe{};
    probe_.state = state_;
    if (c.select_model) state_->set_selected_model(ModelId::ParakeetV2);
    if (c.already_recording) {
      ASSERT_TRUE(state_->begin_recording(capture(), spawner()).has_value());
    }
    const auto status = state_->recording_status();
    const auto generation = state_->generation();
    const int destroyed = probe_.captures_destroyed;

    auto begun = state_->begin_recording(capture(), spawner());
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error(), c.expected);
    EXPECT_EQ(probe_.captures_destroyed, destroyed + 1);
    EXPECT_FALSE(probe_.destroyed_under_lock);
    EXPECT_EQ(state_->recording_status(), status);
    EXPECT_EQ(state_->generation(), generation);
    if (!c.already_recording) {
      EXPECT_FALSE(state_->take_capture(std::nullopt).has_value());  // nothing is recorded
    }
  }
}

TEST_F(DictationState, BeginReturnsTheNewGenerationAndANormalStopMovesItByTwo) {
  auto g = state_->begin_recording(capture(), spawner("hello"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, 1u);
  EXPECT_FALSE(sink_.has_value());  // no session, no sink
  EXPECT_EQ(state_->recording_status(), RecordingStatus::Recording);
  EXPECT_TRUE(state_->recording_elapsed().has_value());

  EXPECT_FALSE(state_->take_capture(*g + 1).has_value());  // another generation: keeps recording
  EXPECT_EQ(state_->recording_status(), RecordingStatus::Recording);
  auto taken = state_->take_capture(*g);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->generation, *g);
  EXPECT_TRUE(std::holds_alternative<voxmere::state::LiveCapture>(taken->finisher));
  EXPECT_EQ(state_->recording_status(), RecordingStatus::Transcribing);
  EXPECT_FALSE(state_->recording_elapsed().has_value());
  EXPECT_FALSE(state_->take_capture(std::nullopt).has_value());  // already transcribing

  EXPECT_FALSE(state_->finish_generation(*g + 1, sender_, std::string("hello"), voxmere::capture::TextDelivery::Events,
                                         std::nullopt));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(state_->finish_generation(*g, sender_, std::string("hello"), voxmere::capture::TextDelivery::Events,
                                        std::nullopt));
  EXPECT_EQ(state_->generation(), *g + 1);
  EXPECT_EQ(state_->recording_status(), RecordingStatus::Idle);
  const auto published = events();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], nlohmann::json({{"event", "text"}, {"text", "hello"}}));
  EXPECT_EQ(published[1], nlohmann::json({{"event", "recording-state"}, {"state", "idle"}}));
  EXPECT_FALSE(state_->finish_generation(*g, sender_, std::string("hello"), voxmere::capture::TextDelivery::Events,
                                         std::nullopt));
}

TEST_F(DictationState, PartialSinkSendsOnlyNewTextsOfTheCurrentSessionRecording) {
  const auto g = begin_session("cal-1");
  ASSERT_TRUE(sink_.has_value());
  auto sink = *sink_;
  for (const char* text : {"hel", "hel", "", "hello"}) sink(PartialUpdate::live(text));
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], nlohmann::json({{"event", "partial"}, {"generation", g}, {"revision", 1}, {"sessionId", "cal-1"},
                                     {"text", "hel"}}));
  EXPECT_EQ(sent[1]["revision"], 2);
  EXPECT_EQ(sent[1]["text"], "hello");

  // One "partial-error" per recording, and no "partial" after it.
  sink(PartialUpdate::failed("x"));
  sink(PartialUpdate::failed("y"));
  sink(PartialUpdate::live("hello there"));
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], nlohmann::json({{"event", "partial-error"}, {"generation", g},
                                     {"message", "Live words are unavailable for this recording. Finish recording for "
                                                 "the complete transcription."},
                                     {"sessionId", "cal-1"}}));

  // After a stop (transcribing) and after a cancel (a new generation) the sink is silent.
  state_->finish();
  const auto g2 = begin_session("cal-2");
  auto second = *sink_;
  ASSERT_TRUE(state_->take_capture(g2).has_value());
  second(PartialUpdate::live("late"));
  second(PartialUpdate::failed("late"));
  state_->finish();
  sink(PartialUpdate::live("stale"));
  second(PartialUpdate::live("stale"));
  EXPECT_TRUE(events().empty());

  // The sink outlives the state harmlessly.
  state_.reset();
  probe_.state.reset();
  second(PartialUpdate::live("gone"));
}

TEST_F(DictationState, OwnerCheck) {
  struct Case {
    const char* name;
    bool session;
    std::optional<std::string> session_id;
    int generation_offset;  // none when < -1
    bool owns;
  };
  const std::vector<Case> cases{
      {"no session, nothing given", false, std::nullopt, -2, true},
      {"no session, only generation", false, std::nullopt, 0, false},
      {"no session, session given", false, "s", -2, false},
      {"session, both right", true, "s", 0, true},
      {"session, no generation", true, "s", -2, false},
      {"session, generation one below", true, "s", -1, false},
      {"session, other session id", true, "t", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->finish();
    const auto g = c.session ? begin_session("s") : state_->begin_recording(capture(), spawner()).value();
    std::optional<std::uint64_t> given;
    if (c.generation_offset >= -1) given = g + c.generation_offset;
    EXPECT_EQ(state_->owns_capture(c.session_id, given), c.owns);
  }
}

TEST_F(DictationState, AWorkerThatEndedEarlyKeepsItsResultForTheStop) {
  const auto g = state_->begin_recording(capture(), spawner(tl::make_unexpected(TranscriptionError::model("broke"))));
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(state_->worker_failed());
  EXPECT_FALSE(state_->retain_worker_failure(*g));  // still running
  ended_->store(true);
  EXPECT_TRUE(state_->worker_failed());
  EXPECT_FALSE(state_->retain_worker_failure(*g + 1));
  EXPECT_TRUE(state_->retain_worker_failure(*g));
  EXPECT_EQ(probe_.shutdowns, 1);
  EXPECT_EQ(probe_.captures_destroyed, 1);
  EXPECT_EQ(probe_.workers_destroyed, 1);
  EXPECT_FALSE(probe_.destroyed_under_lock);
  EXPECT_EQ(state_->recording_status(), RecordingStatus::Recording);
  EXPECT_EQ(state_->generation(), *g);
  EXPECT_FALSE(state_->worker_failed());
  EXPECT_FALSE(state_->retain_worker_failure(*g));

  auto taken = state_->take_capture(*g);
  ASSERT_TRUE(taken.has_value());
  auto* kept = std::get_if<voxmere::state::RetainedResult>(&taken->finisher);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->result, tl::make_unexpected(TranscriptionError::model("broke")));
  EXPECT_EQ(state_->recording_status(), RecordingStatus::Transcribing);
}

TEST_F(DictationState, CancelRaisesTheFlagAndDestroysOutsideTheLock) {
  state_->finish();  // idle: still a new generation
  EXPECT_EQ(state_->generation(), 1u);
  EXPECT_EQ(state_->recording_status(), RecordingStatus::Idle);

  begin_session();
  auto cancel = cancel_;
  state_->finish();
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(probe_.captures_destroyed, 1);
  EXPECT_EQ(probe_.workers_destroyed, 1);
  EXPECT_FALSE(probe_.destroyed_under_lock);
  EXPECT_EQ(state_->generation(), 3u);
  EXPECT_EQ(state_->recording_status(), RecordingStatus::Idle);
  EXPECT_FALSE(state_->capture_session().has_value());
}

TEST_F(DictationState, MeetingModelFallsBackToTheDictationModel) {
  EXPECT_EQ(state_->meeting_model(), ModelId::ParakeetV2);
  state_->set_meeting_model(ModelId::ParakeetV3);
  EXPECT_EQ(state_->meeting_model(), ModelId::ParakeetV3);
  state_->clear_model(ModelId::ParakeetV3);
  EXPECT_EQ(state_->meeting_model(), ModelId::ParakeetV2);
}

// The finalize thread's body throws (here the worker's join): the stop still gets its one answer, an
// error, and the state returns to idle as after any finished stop.
TEST_F(DictationState, AFinalizeThatThrowsAnswersTheStopAndReturnsToIdle) {
  probe_.finish_throws = true;
  const auto g = state_->begin_recording(capture(), spawner());
  ASSERT_TRUE(g.has_value());
  test_common::StdoutCapture out;
  voxmere::capture::finalize_recording(state_, sender_, std::string("stop"), std::nullopt,
                                       voxmere::capture::TextDelivery::Events);
  EXPECT_EQ(lines_through_idle(), (std::vector<std::string>{R"({"event":"recording-state","state":"transcribing"})",
                                                            R"({"event":"recording-state","state":"idle"})"}));
  // The response is queued under the state lock, right after "idle".
  EXPECT_EQ(state_->recording_status(), RecordingStatus::Idle);
  EXPECT_EQ(state_->generation(), *g + 1);
  ASSERT_TRUE(voxmere::protocol::drain_output(60s));
  EXPECT_EQ(out.text(),
            R"({"error":{"kind":"modelError","message":"Dictation failed: std::bad_alloc"},"id":"stop","ok":false})"
            "\n");
  // The finalize thread lets go of the worker as it ends, and of the state after it: only then may
  // the next worker (which counts into this test's probe) be left in the state.
  EXPECT_TRUE(test_common::eventually([&] { return probe_.workers_destroyed == 1; }, 60s));
  ASSERT_TRUE(test_common::eventually([&] { return state_.use_count() == 1; }, 60s));
  // The next dictation starts as usual.
  probe_.finish_throws = false;
  EXPECT_TRUE(state_->begin_recording(capture(), spawner()).has_value());
}

// A watchdog stop has no response: its text goes out as an event, which names the calendar session
// (as "partial" does) so that the host can route it; a plain dictation's event is as before.
TEST_F(DictationState, AWatchdogTextEventCarriesTheSessionKeysOfASession) {
  struct Case {
    const char* name;
    bool session;
  };
  for (const Case c : {Case{"calendar session", true}, Case{"plain dictation", false}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t g = c.session ? begin_session("cal-7") : state_->begin_recording(capture(), spawner()).value();
    voxmere::capture::finalize_recording(state_, sender_, std::nullopt, g, voxmere::capture::TextDelivery::Events);
    const std::string text = c.session ? fmt::format(R"({{"event":"text","generation":{},"sessionId":"cal-7","text":"text"}})", g)
                                       : std::string(R"({"event":"text","text":"text"})");
    EXPECT_EQ(lines_through_idle(), (std::vector<std::string>{R"({"event":"recording-state","state":"transcribing"})",
                                                              text, R"({"event":"recording-state","state":"idle"})"}));
    const int ended = c.session ? 1 : 2;
    EXPECT_TRUE(test_common::eventually([&] { return probe_.workers_destroyed == ended; }, 60s));
  }
}

// The monitor checks the status and queues its level under one lock: a stop between the two would let
// an "audio-level" follow the stop's "transcribing".
TEST_F(DictationState, NoLevelEventFollowsTheTranscribingOfAStop) {
  voxmere::METERING_ENABLED.store(true);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const auto g = state_->begin_recording(capture(), spawner());
    ASSERT_TRUE(g.has_value());
    voxmere::capture::spawn_monitor_thread(state_, sender_, std::nullopt, *g);
    // The monitor is ticking once its first level arrives; the stop then races its next tick.
    std::optional<std::string> level;
    while ((level = receiver_.recv_for(60s)) && level->find("audio-level") == std::string::npos) {
    }
    ASSERT_TRUE(level.has_value());
    // Stops spread over the tick, so that some fall right on the monitor's next check.
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 200)));
    voxmere::capture::finalize_recording(state_, sender_, std::nullopt, *g, voxmere::capture::TextDelivery::Events);
    bool transcribing = false;
    for (const auto& line : lines_through_idle()) {
      if (line == R"({"event":"recording-state","state":"transcribing"})") transcribing = true;
      if (line.find("audio-level") != std::string::npos) {
        ASSERT_FALSE(transcribing) << line;
      }
    }
    ASSERT_TRUE(transcribing);
    ASSERT_TRUE(test_common::eventually([&] { return probe_.workers_destroyed == i + 1; }, 60s));
  }
  voxmere::METERING_ENABLED.store(false);
}

}  // namespace
