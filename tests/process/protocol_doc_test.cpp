// docs/protocol.md read against the service: its request sections are the request types the dispatch
// handles, in its order, and every example exchange in it, sent to the real binary, is answered with
// lines of the shape shown (their keys, states and error kinds; texts, paths and numbers may differ).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/dispatch.h"
#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/wav_bytes.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Paths in the examples live under this folder; a run puts them in a temporary one.
constexpr std::string_view kHome = "/home/me";

struct Doc {
  std::vector<std::string> request_sections;  // in document order
  struct Example {
    std::string section;  // the heading it stands under
    std::vector<std::pair<char, std::string>> lines;  // '>' sent, '<' answered
  };
  std::vector<Example> examples;
  std::vector<std::string> sections_without_example;
};

Doc read_doc() {
  std::ifstream in(fs::path(VOXMERE_SOURCE_DIR) / "docs" / "protocol.md");
  Doc doc;
  const std::regex request_heading(R"(^### `([a-z-]+)`$)");
  bool in_requests = false;
  bool in_fence = false;
  std::string section;
  Doc::Example block;
  bool section_has_example = true;
  auto close_section = [&] {
    if (in_requests && !section.empty() && !section_has_example) doc.sections_without_example.push_back(section);
  };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      if (in_fence && !block.lines.empty()) {
        block.section = section;
        doc.examples.push_back(block);
        section_has_example = true;
      }
      in_fence = !in_fence;
      block = {};
      continue;
    }
    if (in_fence) {
      if (line.size() > 2 && (line[0] == '>' || line[0] == '<') && line[1] == ' ') {
        block.lines.emplace_back(line[0], line.substr(2));
      }
      continue;
    }
    if (line.rfind("## ", 0) == 0) {
      close_section();
      section.clear();
      in_requests = line == "## Requests";
      continue;
    }
    std::smatch m;
    if (line.rfind("### ", 0) == 0) {
      close_section();
      section = line.substr(4);
      section_has_example = false;
      if (in_requests && std::regex_match(line, m, request_heading)) doc.request_sections.push_back(m[1]);
    }
  }
  close_section();
  return doc;
}

TEST(ProtocolDoc, ItsRequestSectionsAreTheHandledTypesInOrderEachWithAnExample) {
  const Doc doc = read_doc();
  std::vector<std::string> handled;
  for (auto type : handled_request_types()) handled.emplace_back(type);
  EXPECT_EQ(doc.request_sections, handled);
  EXPECT_EQ(doc.sections_without_example, std::vector<std::string>{});
}

// The shape of a line: its keys at every level of objects, the kinds of its values, and the values
// that name what happened (a state, an event, an error's kind, whether it went well).
bool same_shape(const json& shown, const json& got, const std::string& key = "") {
  static const std::vector<std::string> named = {"event", "state", "kind", "ok", "systemAudio", "status"};
  if (std::find(named.begin(), named.end(), key) != named.end()) return shown == got;
  if (shown.is_number() || got.is_number()) return shown.is_number() && got.is_number();
  if (shown.type() != got.type()) return false;
  if (shown.is_array()) {
    return shown.empty() || got.empty() || same_shape(shown.front(), got.front());
  }
  if (!shown.is_object()) return true;
  if (shown.size() != got.size()) return false;
  for (const auto& [k, v] : shown.items()) {
    if (!got.contains(k) || !same_shape(v, got[k], k)) return false;
  }
  return true;
}

std::string substituted(std::string text, const fs::path& home) {
  for (auto at = text.find(kHome); at != std::string::npos; at = text.find(kHome, at)) {
    text.replace(at, kHome.size(), home.string());
    at += home.string().size();
  }
  return text;
}

std::string listing(const std::vector<json>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l.dump() + "\n";
  return out;
}

// Runs one example on a service of its own, with the tests' recording models; an import reads
// /home/me/call.wav, one second of silence.
void run_example(const Doc::Example& example) {
  SCOPED_TRACE(example.section);
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  std::ofstream(home / "call.wav", std::ios::binary) << wav_bytes(1, 1, 16000, 16, std::string(32000, '\0'));
  install_recording_models(dir / "models");
  auto service = ServiceProcess::service(dir / "models");

  std::vector<json> got;
  for (const auto& [direction, text] : example.lines) {
    if (direction != '>') continue;
    const json request = json::parse(substituted(text, home));
    service->write_line(request.dump());
    // Each request waits for its answer, as a host that needs it before the next would.
    auto answer = service->response(request["id"], 120s, &got);
    ASSERT_TRUE(answer.has_value()) << text << "\nlines:\n" << listing(got) << service->stderr_text();
    got.push_back(*answer);
  }
  std::vector<bool> used(got.size(), false);
  for (const auto& [direction, text] : example.lines) {
    if (direction != '<') continue;
    const json shown = json::parse(text);
    const bool response = shown.contains("ok");
    auto matches = [&](const json& line) {
      if (response != line.contains("ok")) return false;
      if (response && line.value("id", "") != shown.value("id", "")) return false;
      return same_shape(shown, line);
    };
    bool found = false;
    for (std::size_t i = 0; i < got.size() && !found; ++i) {
      if (!used[i] && matches(got[i])) found = used[i] = true;
    }
    // An event that follows the answer (a deferred pass's states) may still be on its way; every
    // answer has been read already.
    if (!found && !response) {
      auto later = service->read_until(matches, 120s, &got);
      used.resize(got.size(), false);
      if (later) {
        got.push_back(*later);
        used.push_back(true);
        found = true;
      }
    }
    EXPECT_TRUE(found) << "no line like\n  " << text << "\nlines:\n" << listing(got) << service->stderr_text();
  }
  service->close_stdin();
  EXPECT_EQ(service->wait(120s), 0);
}

TEST(PulseProtocolDoc, EveryExampleIsAnsweredAsShown) {
  VOXMERE_REQUIRE_PULSE();
  const Doc doc = read_doc();
  ASSERT_FALSE(doc.examples.empty());
  for (const auto& example : doc.examples) run_example(example);
}

}  // namespace
}  // namespace voxmere::testing
