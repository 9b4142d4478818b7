// Request lines seen from the host: values of any JSON type in a key the record does not know are
// skipped (numbers that a double cannot hold included), a known field refuses them with its own
// reason, and every combination of the record's forms is read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace voxmere::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(RequestLine, OutOfRangeNumbersAndMixedFormsOnTheWire) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  const std::string digits(400, '9');
  // Each line is answered, in order: an unreadable line in between gets no answer at all.
  const std::vector<std::pair<std::string, std::string>> answered = {
      {R"({"id":"b","type":"get-state","junk":1e400})", "b"},
      {R"({"id":"c","type":"get-state","junk":-1e400})", "c"},
      {R"({"id":"d","type":"get-state","junk":)" + digits + "}", "d"},
      {R"({"id":"e","type":"get-state","junk":[1E+9999]})", "e"},
      {R"({"id":"f","type":"get-state","junk":-1e-400})", "f"},
      {R"({"id":"g","junk":{"x":[-)" + digits + R"(]},"type":"get-state"})", "g"},
      {R"(["h","set-selected-model",{"parakeet-tdt-0.6b-v2":null}])", "h"},
      {R"(["i","get-state",null,null,null,null,null,null,null,null,null,{"response":null},{"calendar":null}])", "i"},
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"id":"x1","type":"start-recording","maxDurationSecs":1e400})",
       "Failed to parse request: invalid type: floating point `1e400`, expected u64 at line 1 column 60"},
      {R"({"id":1e400,"type":"get-state"})",
       "Failed to parse request: invalid type: floating point `1e400`, expected a string at line 1 column 12"},
      {R"({"id":"x2","type":"cancel","captureGeneration":)" + digits + "}",
       "Failed to parse request: invalid type: floating point `" + digits + "`, expected u64"},
  };
  for (std::size_t i = 0; i < answered.size(); ++i) {
    if (i < refused.size()) service->write_line(refused[i].first);
    service->write_line(answered[i].first);
  }
  // Every line the service wrote until the last answer: exactly one response per readable line.
  std::vector<json> lines;
  auto last = service->read_until([](const json& l) { return l.value("id", "") == "i"; }, 120s, &lines);
  ASSERT_TRUE(last) << service->stderr_text();
  lines.push_back(*last);
  std::vector<std::string> ids;
  for (const json& l : lines) {
    if (l.contains("id")) ids.push_back(l["id"].get<std::string>());
  }
  std::vector<std::string> expected_ids;
  for (const auto& entry : answered) expected_ids.push_back(entry.second);
  EXPECT_EQ(ids, expected_ids);
  for (const json& l : lines) {
    if (!l.contains("id")) continue;
    const std::string id = l["id"];
    SCOPED_TRACE(id);
    if (id == "h") {
      // The array form's model was read: the refusal names the model's state.
      EXPECT_EQ(l.dump(),
                R"({"error":{"kind":"notLoaded","message":"Download the model before selecting it"},"id":"h","ok":false})");
    } else {
      EXPECT_EQ(l.dump(), json({{"id", id}, {"ok", true}, {"result", "idle"}}).dump());
    }
  }
  for (const auto& [line, logged] : refused) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(service->wait_stderr("[speech] " + logged)) << service->stderr_text();
  }
}

}  // namespace
}  // namespace voxmere::testing
