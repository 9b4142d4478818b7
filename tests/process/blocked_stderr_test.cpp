// A host that never reads the service's standard error: diagnostics must not stall anything. The
// service answers a long run of requests whose refusals are logged, records a dictation and a meeting
// from the private PulseAudio daemon, and once standard error is drained shows whole lines in order
// and one count of the lines it had to drop.
#include <algorithm>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/blocked_write.h"
#include "support/model_dirs.h"
#include "support/process.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kRequests = 2000;
constexpr int kBatch = 100;

// A line the request loop refuses and logs with its text: "unknown variant `<payload>` ...".
std::string payload(int i) { return fmt::format("junk-{:06}-{}-end", i, std::string(900, 'x')); }
std::string junk_line(int i) {
  return json{{"id", "j"}, {"type", "get-state"}, {"delivery", payload(i)}}.dump();
}

TEST(PulseStderrNotRead, RequestsDictationAndMeetingGoOnAndTheDropsAreToldOnce) {
  TempDir dir;
  const fs::path models = dir / "models";
  install_recording_models(models);
  auto service = ServiceProcess::service(models);
  service->hold_stderr(true);
  // Logged lines until the pipe is full and the writer sits in its write: from then on nothing leaves
  // the log queue until the host reads.
  int filler = 0;
  while (!test_common::thread_blocked_in_write(service->pid(), STDERR_FILENO)) {
    ASSERT_LT(filler, 10'000) << "standard error never filled";
    std::string batch;
    for (int i = 0; i < 10; ++i) batch += junk_line(filler++) + "\n";
    service->write_raw(batch + json{{"id", "fill"}, {"type", "get-state"}}.dump() + "\n");
    ASSERT_TRUE(service->response("fill", 60s).has_value());
  }

  // Every request is answered although each is preceded by a logged line of about a kilobyte: far
  // more than a pipe and the log queue hold.
  for (int first = 0; first < kRequests; first += kBatch) {
    std::string batch;
    for (int i = first; i < first + kBatch; ++i) {
      batch += junk_line(filler + i) + "\n";
      batch += json{{"id", std::to_string(i)}, {"type", "get-state"}}.dump() + "\n";
    }
    service->write_raw(batch);
    for (int i = first; i < first + kBatch; ++i) {
      auto answer = service->response(std::to_string(i), 60s);
      ASSERT_TRUE(answer.has_value()) << "no answer to request " << i;
      EXPECT_EQ((*answer)["result"], "idle");
    }
  }

  std::vector<json> seen;
  auto ok = [&](json request, std::chrono::milliseconds timeout = 60s) {
    const std::string id = request["id"];
    service->send(request);
    auto answer = service->response(id, timeout, &seen);
    EXPECT_TRUE(answer.has_value()) << id;
    EXPECT_EQ(answer.value_or(json())["ok"], true) << answer.value_or(json()).dump();
    return answer.value_or(json());
  };
  ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  ok(json{{"id", "rec"}, {"type", "start-recording"}});
  auto stopped = ok(json{{"id", "stop"}, {"type", "stop-recording"}});
  EXPECT_TRUE(stopped["result"].contains("text")) << stopped.dump();

  const fs::path meeting = dir / "meeting";
  ok(json{{"id", "m"},
          {"type", "start-meeting-recording"},
          {"recordingId", "m1"},
          {"dir", meeting.string()},
          {"keepAudio", false}});
  const auto is_recording = [](const json& l) {
    return l.value("event", "") == "meeting-recording-state" && l.value("state", "") == "recording";
  };
  if (std::none_of(seen.begin(), seen.end(), is_recording)) {
    EXPECT_TRUE(service->read_until(is_recording, 60s).has_value());
  }
  auto meeting_stopped = ok(json{{"id", "ms"}, {"type", "stop-meeting-recording"}, {"recordingId", "m1"}}, 120s);
  EXPECT_TRUE(fs::exists(meeting / "transcript.md")) << meeting_stopped.dump();

  // Drained now: what was queued comes out, then the end of input flushes the rest.
  service->hold_stderr(false);
  service->close_stdin();
  ASSERT_EQ(service->wait(60s), 0);
  const std::string all = service->stderr_text();
  std::istringstream err(all);
  std::vector<int> junk_seen;
  std::vector<std::uint64_t> dropped;
  const std::regex refused(R"(^\[speech\] Failed to parse request: unknown variant `junk-(\d{6})-x{900}-end`.*$)");
  const std::regex notice(R"(^\[speech\] dropped (\d+) log lines: standard error was not being read$)");
  std::string line;
  while (std::getline(err, line)) {
    std::smatch m;
    if (line.find("junk-") != std::string::npos) {
      ASSERT_TRUE(std::regex_match(line, m, refused)) << "not a whole line: " << line.substr(0, 200);
      junk_seen.push_back(std::stoi(m[1]));
    } else if (line.find("dropped") != std::string::npos) {
      ASSERT_TRUE(std::regex_match(line, m, notice)) << line;
      dropped.push_back(std::stoull(m[1]));
    }
  }
  if (dropped.size() != 1u) {
    std::size_t at = 0;
    while ((at = all.find("dropped", at)) != std::string::npos) {
      std::cerr << "---- around a notice:\n" << all.substr(at > 3000 ? at - 3000 : 0, 3500) << "\n";
      at += 7;
    }
  }
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_GT(dropped[0], 0u);
  EXPECT_TRUE(std::is_sorted(junk_seen.begin(), junk_seen.end()));
  EXPECT_LT(junk_seen.size(), static_cast<std::size_t>(filler + kRequests));
  EXPECT_GT(junk_seen.size(), 0u);
}

}  // namespace
}  // namespace voxmere::testing
