// A Moonshine Tiny dictation as the host sees it: the stand-in runtime beside a copy of the
// executable, a float 16 kHz pipe source of each private sound server as the microphone, fed with one
// constant level per 8000 samples, which the stand-in reads back as one word each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standin/standin_support.h"
#include "support/mic_feed.h"
#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSource = "moonmic";
constexpr const char* kDevice = "Moonshine_Pipe";

// Whether some client records from the source now.
bool recording_from(const std::string& source) {
  std::string index;
  std::istringstream sources(pulse::pactl({"list", "short", "sources"}).out);
  for (std::string line; std::getline(sources, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos && line.compare(tab + 1, source.size() + 1, source + "\t") == 0) {
      index = line.substr(0, tab);
    }
  }
  if (index.empty()) return false;
  std::istringstream outputs(pulse::pactl({"list", "short", "source-outputs"}).out);
  for (std::string line; std::getline(outputs, line);) {
    auto t1 = line.find('\t');
    auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 != std::string::npos && line.substr(t1 + 1, t2 - t1 - 1) == index) return true;
  }
  return false;
}

class MoonshineDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERE_REQUIRE_PULSE();
    fifo_ = work_ / "mic.fifo";
    source_ = pulse::exact_pipe_mic(kSource, fifo_, kDevice);
    ASSERT_TRUE(source_->loaded());
    exe_.place(standin_library());
    install_moonshine(work_ / "models");
    service_ = std::make_unique<ServiceProcess>(std::vector<std::string>{"--model-dir", (work_ / "models").string()},
                                                std::vector<std::string>{"MOONSHINE_STANDIN_TRACE=" + trace().string()},
                                                exe_.path().string());
    ok({{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "moonshine-tiny-en"}});
    ok({{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", kDevice}});
  }
  void TearDown() override {
    if (!service_) return;
    service_->close_stdin();
    service_->wait();
  }

  fs::path trace() const { return work_ / "trace.txt"; }
  json request(const json& r) {
    service_->send(r);
    auto answer = service_->response(r["id"], 120s, &seen_);
    EXPECT_TRUE(answer.has_value()) << r.dump();
    return answer.value_or(json());
  }
  json ok(const json& r) {
    auto answer = request(r);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["result"];
  }
  // Starts a dictation whose stream begins with `samples` and waits until the source has read them.
  json start(const json& extra, std::vector<float> samples) {
    json r{{"id", "start"}, {"type", "start-recording"}};
    r.update(extra);
    json result;
    auto feed = start_with_feed(
        fifo_, std::move(samples), MicFeed::Pace::AtOnce, [&] { result = ok(r); },
        [] { return recording_from(kSource); });
    EXPECT_TRUE(fed_whole(feed.get()));
    return result;
  }
  void feed(const std::vector<float>& samples) {
    MicFeed fed(fifo_, samples, MicFeed::Pace::AtOnce);
    ASSERT_TRUE(fed.wait());
  }
  // The "partial" events seen so far, their texts in order.
  std::vector<std::string> partial_texts() const {
    std::vector<std::string> texts;
    for (const auto& l : seen_) {
      if (l.value("event", "") == "partial") texts.push_back(l["text"]);
    }
    return texts;
  }

  TempDir work_;
  ExecutableCopy exe_;
  fs::path fifo_;
  std::unique_ptr<pulse::ScopedModule> source_;
  std::unique_ptr<ServiceProcess> service_;
  std::vector<json> seen_;
};

TEST_F(MoonshineDictation, StreamsTheRecordingIntoTheRuntimeAndAnswersItsText) {
  start(json::object(), levels_audio({0.5f, 0.05f, 0.0f, 0.2f, 0.5f}));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(request({{"id", "stop"}, {"type", "stop-recording"}, {"delivery", "response"}}),
            json({{"id", "stop"}, {"ok", true}, {"result", {{"text", "loud quiet steady loud"}}}}));

  // One stream without partial text: every piece before the last is 8000 samples, and nothing is
  // read back before the stream is stopped.
  service_->close_stdin();
  service_->wait();
  auto calls = read_lines(trace());
  auto adds = lines_starting(calls, "add_audio ");
  ASSERT_FALSE(adds.empty());
  for (std::size_t i = 0; i + 1 < adds.size(); ++i) EXPECT_NE(adds[i].find(" count=8000 "), std::string::npos) << adds[i];
  EXPECT_EQ(lines_starting(calls, "create_stream ").size(), 1u);
  auto reads = lines_starting(calls, "transcribe_stream ");
  ASSERT_EQ(reads.size(), adds.size());
  EXPECT_NE(reads.back().find("text=\" loud quiet steady loud\""), std::string::npos) << reads.back();
  auto stop = std::find_if(calls.begin(), calls.end(), [](const std::string& l) { return l.starts_with("stop_stream "); });
  ASSERT_NE(stop, calls.end());
  EXPECT_TRUE((stop + 1)->starts_with("transcribe_stream ")) << *(stop + 1);
  EXPECT_TRUE(calls.back().starts_with("free_stream ")) << calls.back();
}

TEST_F(MoonshineDictation, ACalendarSessionSeesItsPartialTextGrowBeforeTheStop) {
  // A piece is read back once samples after it arrive, so each level fed after the first brings the
  // text of the one before; the last stays pending until the stop. Each level is fed once the text
  // before it is seen; a clocked source, which would put silence between them, plays them in one go,
  // at its own pace.
  std::optional<json> last;
  const std::vector<std::pair<float, std::string>> steps{{0.05f, "loud"}, {0.2f, "loud quiet"}};
  const bool in_one_go = pulse::server().pipe_source_is_clocked;
  std::vector<float> levels{0.5f};
  if (in_one_go) {
    for (const auto& step : steps) levels.push_back(step.first);
  }
  const json started = start({{"partialMode", "calendar"}, {"sessionId", "cal"}}, levels_audio(levels));
  for (const auto& [level, text] : steps) {
    if (!in_one_go) feed(levels_audio({level}));
    last = service_->read_until(
        [&](const json& l) { return l.value("event", "") == "partial" && l.value("text", "") == text; }, 120s, &seen_);
    ASSERT_TRUE(last) << text << " " << json(seen_).dump();
    seen_.push_back(*last);
  }
  EXPECT_EQ(partial_texts(), (std::vector<std::string>{"loud", "loud quiet"}));
  EXPECT_EQ((*last)["sessionId"], "cal");
  EXPECT_EQ((*last)["generation"], started["generation"]);
  EXPECT_EQ((*last)["revision"], 2);

  EXPECT_EQ(request({{"id", "stop"}, {"type", "stop-recording"}, {"sessionId", "cal"},
                     {"captureGeneration", started["generation"]}}),
            json({{"id", "stop"}, {"ok", true}, {"result", {{"text", "loud quiet steady"}}}}));
  for (const auto& l : seen_) EXPECT_NE(l.value("event", ""), "partial-error") << l.dump();

  // The recognition stream and the preview's stream, on the model and its partial-text instance.
  service_->close_stdin();
  service_->wait();
  auto calls = read_lines(trace());
  EXPECT_EQ(lines_starting(calls, "create_stream ").size(), 2u);
  EXPECT_EQ(lines_starting(calls, "load ").size(), 2u);
  EXPECT_EQ(lines_starting(calls, "free_stream ").size(), 2u);
}

}  // namespace
}  // namespace voxmere::testing
