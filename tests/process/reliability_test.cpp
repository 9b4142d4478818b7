// The service under a hostile or careless host: bursts of requests, an input that ends at once,
// unreadable bytes and request text made to look like log lines.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace voxmere::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads every line until standard output ends.
std::vector<std::string> read_to_end(ServiceProcess& service) {
  while (service.read_line(120s)) {
  }
  return service.lines_read();
}

// Requests answered on the loop's own thread, and their exact output ("cancel" sends an event first).
std::pair<std::string, std::string> inline_exchange(int i) {
  std::string id = std::to_string(i);
  switch (i % 4) {
    case 0:
      return {R"({"id":")" + id + R"(","type":"get-state"})", R"({"id":")" + id + R"(","ok":true,"result":"idle"})"};
    case 1:
      return {R"({"id":")" + id + R"(","type":"nope"})",
              R"({"error":{"kind":"modelError","message":"Unknown request type: nope"},"id":")" + id + R"(","ok":false})"};
    case 2:
      return {R"({"id":")" + id + R"(","type":"cancel"})",
              R"({"event":"recording-state","state":"idle"})"
              "\n"
              R"({"id":")" + id + R"(","ok":true,"result":null})"};
    default:
      return {R"({"id":")" + id + R"(","type":"delete-model"})",
              R"({"error":{"kind":"modelError","message":"modelId is required"},"id":")" + id + R"(","ok":false})"};
  }
}

// Input that ends right after a burst whose output fills the pipe while the host is not reading:
// every line already queued, events and answers, is written before the exit.
TEST(Reliability, EndOfInputRightAfterABurstLosesNoLine) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  const std::string listing = service->request_line(json{{"id", "@"}, {"type", "list-models"}});
  std::vector<std::string> expected{listing};
  std::string burst;
  // Far more output than a pipe holds, from requests that the loop answers quickly.
  for (int i = 0; i < 400; ++i) {
    std::string id = std::to_string(i);
    if (i % 2 == 0) {
      burst += R"({"id":")" + id + R"(","type":"list-models"})";
      std::string line = listing;
      expected.push_back(line.replace(line.find(R"("id":"@")"), 8, R"("id":")" + id + R"(")"));
    } else {
      burst += R"({"id":")" + id + R"(","type":"cancel"})";
      expected.push_back(R"({"event":"recording-state","state":"idle"})");
      expected.push_back(R"({"id":")" + id + R"(","ok":true,"result":null})");
    }
    burst += "\n";
  }
  service->write_raw(burst);
  service->close_stdin();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read_to_end(*service), expected);
  EXPECT_EQ(service->wait(), 0);
}

// Many requests written at once, inline and on workers, each get exactly one valid line back.
TEST(Reliability, TwoThousandMixedRequestsGetTwoThousandAnswers) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  constexpr int kRequests = 2000;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    std::string id = std::to_string(i);
    switch (i % 8) {
      case 5: burst += R"({"id":")" + id + R"(","type":"list-models"})"; break;
      case 6: burst += R"({"id":")" + id + R"(","type":"preload"})"; break;
      case 7: burst += R"({"id":")" + id + R"(","type":"retry-meeting-microphone","recordingId":"none"})"; break;
      default: burst += inline_exchange(i).first;
    }
    burst += "\n";
  }
  service->write_raw(burst);
  std::set<std::string> answered;
  for (int i = 0; i < kRequests; ++i) {
    auto line = service->read_line(60s);
    ASSERT_TRUE(line) << "answers so far: " << answered.size();
    json parsed = json::parse(*line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << *line;
    ASSERT_EQ(parsed.dump(), *line);
    if (parsed.contains("event")) {
      --i;
      continue;
    }
    ASSERT_TRUE(parsed.contains("id")) << *line;
    EXPECT_TRUE(answered.insert(parsed["id"].get<std::string>()).second) << "second answer: " << *line;
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
  service->close_stdin();
  EXPECT_EQ(service->wait(), 0);
  EXPECT_EQ(service->read_line(200ms), std::nullopt);
}

TEST(Reliability, UnreadableBytesEndTheLoopWithAReason) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  service->write_raw("{\"id\":\"\xc3\",\"type\":\"x\"}\n");
  EXPECT_EQ(service->wait(120s), 0);
  EXPECT_NE(service->stderr_text().find("[speech] Request line is not valid UTF-8; ending the request loop\n"),
            std::string::npos)
      << service->stderr_text();
}

// A stop signal ends the loop as end of input does: status 0 and a log line (left at its default
// action the signal would end the process by itself).
TEST(Reliability, SigtermAndSigintEndTheLoopLikeEndOfInput) {
  for (int signal : {SIGTERM, SIGINT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    TempDir models;
    auto service = ServiceProcess::service(models.path());
    ASSERT_EQ(service->request_line(json{{"id", "1"}, {"type", "get-state"}}),
              R"({"id":"1","ok":true,"result":"idle"})");
    service->send_signal(signal);
    EXPECT_EQ(service->wait(10s), 0);
    EXPECT_NE(service->stderr_text().find("[speech] Received " + name + "; ending the request loop\n"),
              std::string::npos)
        << service->stderr_text();
  }
}

// Request text is never echoed raw into the log: a value cannot start a line of its own.
TEST(Reliability, RequestTextCannotForgeLogLines) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  service->write_line(R"({"id":"1","type":"x","modelId":"bad\n[speech-timing] forged=1\r\u001b[2K"})");
  service->write_line(R"({"id":"2","type":"nope"})");
  ASSERT_TRUE(service->response("2"));
  service->close_stdin();
  EXPECT_EQ(service->wait(), 0);
  std::string err = service->stderr_text();
  EXPECT_EQ(err.find("\n[speech-timing] forged"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown variant `bad\\n[speech-timing] forged=1\\r\\x1b[2K`"), std::string::npos) << err;
}

}  // namespace
}  // namespace voxmere::testing
