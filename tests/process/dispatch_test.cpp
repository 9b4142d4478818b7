// Request dispatch as the host sees it: every refusal with its kind and message, and the answers of
// the requests that need no model.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace voxmere::testing {
namespace {

using nlohmann::json;

// Builds the exact response line expected for a refusal. nlohmann's default object sorts its keys,
// so the dump reads error, id, ok in that order, and string equality with the service's line holds
// only if the service writes its keys in that order too.
std::string err_line(const std::string& id, const std::string& kind, const std::string& message) {
  return json{{"error", {{"kind", kind}, {"message", message}}}, {"id", id}, {"ok", false}}.dump();
}
// The success counterpart of err_line; with the default null result the line ends in
// "result":null, which is how requests that return nothing answer.
std::string ok_line(const std::string& id, const json& result = nullptr) {
  return json{{"id", id}, {"ok", true}, {"result", result}}.dump();
}

// Creates the four Parakeet file names as empty files. The selection test below relies on their
// presence alone being enough for set-selected-model to accept the model, without any real
// content.
void make_parakeet_files(const std::filesystem::path& model_dir, const std::string& model) {
  std::filesystem::create_directories(model_dir / model);
  for (const char* file : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    std::ofstream(model_dir / model / file);
  }
}

struct Exchange {
  json request;
  std::string expected;
};

// Sends each request in turn and compares the whole raw response line, so a change in wording,
// kind, key order or spacing fails the row named by the request's dump.
void expect_exchanges(ServiceProcess& service, const std::vector<Exchange>& table) {
  for (const auto& row : table) {
    EXPECT_EQ(service.request_line(row.request), row.expected) << row.request.dump();
  }
}

// Every row runs against an empty model directory, so requests that need a downloaded or selected
// model reach their "no model" or "not downloaded" refusal.
TEST(Dispatch, RefusalsWithoutAnyModel) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  const std::string moonshine = "moonshine-tiny-en";
  // Rows 1 and 2 show that request types match exactly, with no case folding or trimming. Rows 16
  // and 17 give the same message under different kinds. Rows 25 to 27 show that naming a session
  // or capture generation on an idle service is refused. Row 28 shows that deleting a model with
  // no files still answers ok.
  expect_exchanges(*service, {
      {{{"id", "1"}, {"type", "Get-state"}}, err_line("1", "modelError", "Unknown request type: Get-state")},
      {{{"id", "2"}, {"type", "get-state "}}, err_line("2", "modelError", "Unknown request type: get-state ")},
      {{{"id", "3"}, {"type", "get-state"}}, ok_line("3", "idle")},
      {{{"id", "4"}, {"type", "delete-model"}}, err_line("4", "modelError", "modelId is required")},
      {{{"id", "5"}, {"type", "download-model"}}, err_line("5", "modelError", "modelId is required")},
      {{{"id", "6"}, {"type", "download-model"}, {"modelId", moonshine}},
       err_line("6", "notLoaded", "Moonshine Tiny requires the native Moonshine runtime before it can be downloaded.")},
      {{{"id", "7"}, {"type", "set-selected-model"}, {"modelId", moonshine}},
       err_line("7", "notLoaded", "Moonshine Tiny requires the native Moonshine runtime before it can be selected.")},
      {{{"id", "8"}, {"type", "set-meeting-model"}, {"modelId", moonshine}},
       err_line("8", "notLoaded", "Moonshine Tiny requires the native Moonshine runtime before it can be selected.")},
      {{{"id", "9"}, {"type", "set-selected-model"}}, err_line("9", "modelError", "modelId is required")},
      {{{"id", "10"}, {"type", "set-meeting-model"}, {"modelId", "parakeet-tdt-0.6b-v3"}},
       err_line("10", "notLoaded", "Download the model before selecting it")},
      {{{"id", "11"}, {"type", "preload"}}, ok_line("11")},
      {{{"id", "12"}, {"type", "preload-meeting"}}, ok_line("12")},
      {{{"id", "13"}, {"type", "set-audio-metering"}}, ok_line("13")},
      {{{"id", "14"}, {"type", "set-input-device"}, {"deviceId", "mic-1"}}, ok_line("14")},
      {{{"id", "15"}, {"type", "start-meeting-recording"}, {"recordingId", "r"}, {"dir", "/tmp/r"}},
       err_line("15", "modelError", "recordingId, dir, and keepAudio are required")},
      {{{"id", "16"}, {"type", "start-meeting-recording"}, {"recordingId", "r"}, {"dir", "/tmp/r"}, {"keepAudio", false}},
       err_line("16", "modelError", "no model selected")},
      {{{"id", "17"}, {"type", "retranscribe-meeting-recording"}, {"recordingId", "r"}, {"dir", "/tmp/r"}},
       err_line("17", "no-model", "no model selected")},
      {{{"id", "18"}, {"type", "retranscribe-meeting-recording"}, {"recordingId", "r"}},
       err_line("18", "modelError", "recordingId and dir are required")},
      {{{"id", "19"}, {"type", "import-meeting-recording"}, {"recordingId", "r"}, {"dir", "/tmp/r"}},
       err_line("19", "audioError", "recordingId, dir and sourcePath are required")},
      {{{"id", "20"}, {"type", "import-meeting-recording"}, {"recordingId", "r"}, {"dir", "/tmp/r"}, {"sourcePath", "/a.mp3"}},
       err_line("20", "no-model", "Select and download a recording model in Dictation settings first")},
      {{{"id", "21"}, {"type", "stop-meeting-recording"}}, err_line("21", "modelError", "recordingId is required")},
      {{{"id", "22"}, {"type", "cancel-meeting-recording"}}, err_line("22", "modelError", "recordingId is required")},
      {{{"id", "23"}, {"type", "retry-meeting-microphone"}}, err_line("23", "modelError", "recordingId is required")},
      {{{"id", "24"}, {"type", "rearm-meeting-capture"}}, err_line("24", "modelError", "recordingId is required")},
      {{{"id", "25"}, {"type", "cancel"}, {"sessionId", "s"}}, err_line("25", "busy", "Recording owner changed")},
      {{{"id", "26"}, {"type", "cancel"}, {"captureGeneration", 0}}, err_line("26", "busy", "Recording owner changed")},
      {{{"id", "27"}, {"type", "stop-recording"}, {"sessionId", "s"}, {"captureGeneration", 0}},
       err_line("27", "busy", "Recording owner changed")},
      {{{"id", "28"}, {"type", "delete-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}}, ok_line("28")},
  });
}

TEST(Dispatch, CancelOnAnIdleServiceSucceedsAndSendsIdle) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  service->send({{"id", "c"}, {"type", "cancel"}});
  std::vector<json> seen;
  // Lines read before the "c" response are kept in seen, so the idle event is found whether it
  // arrives before or after the response.
  auto response = service->response("c", std::chrono::seconds(20), &seen);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, json::parse(ok_line("c")));
  // The event is queued before the response is written, but may reach the host after it.
  if (seen.empty()) {
    // Nothing preceded the response, so the event must be the very next line; it is compared as
    // raw text, key order included.
    auto event = service->read_line();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, R"({"event":"recording-state","state":"idle"})");
  } else {
    EXPECT_EQ(seen.front().dump(), R"({"event":"recording-state","state":"idle"})");
  }
}

TEST(Dispatch, ListModelsOnAnEmptyDirectory) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  // The whole list is compared byte for byte, so model order, key order, the byte totals and the
  // sublabel text must all match. Moonshine appears as "unavailable" rather than "not-downloaded".
  EXPECT_EQ(service->request_line({{"id", "l"}, {"type", "list-models"}}),
            R"({"id":"l","ok":true,"result":{"models":[)"
            R"({"id":"parakeet-tdt-0.6b-v2","label":"Parakeet TDT v2","progress":null,"state":"not-downloaded","sublabel":"Best for English","totalBytes":660000000},)"
            R"({"id":"parakeet-tdt-0.6b-v3","label":"Parakeet TDT v3","progress":null,"state":"not-downloaded","sublabel":"Best for multilingual","totalBytes":660000000},)"
            "{\"id\":\"moonshine-tiny-en\",\"label\":\"Moonshine Tiny\",\"progress\":null,\"state\":\"unavailable\",\"sublabel\":\"Lowest memory \xc2\xb7 Less accurate (English)\",\"totalBytes\":44000000}]}}");
}

TEST(Dispatch, SelectionNeedsReadyFilesAndDrivesTheRecordingModelRule) {
  TempDir models;
  make_parakeet_files(models.path(), "parakeet-tdt-0.6b-v2");
  auto service = ServiceProcess::service(models.path());
  // The meeting model is set first and alone, to show that it by itself satisfies the
  // recording-model rule for meeting requests.
  EXPECT_EQ(service->request_line({{"id", "m"}, {"type", "set-meeting-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}}),
            ok_line("m"));
  // A meeting model alone is a recording model, so the meeting refusals move past "no model".
  auto refused = json::parse(service->request_line(
      {{"id", "r"}, {"type", "retranscribe-meeting-recording"}, {"recordingId", "r"}, {"dir", "/nonexistent/r"}}));
  // Only the absence of the "no model" refusal is checked; the real answer depends on the
  // nonexistent directory and is not pinned.
  EXPECT_NE(refused.dump(), err_line("r", "no-model", "no model selected"));

  EXPECT_EQ(service->request_line({{"id", "s"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}}),
            ok_line("s"));
  // v3 has no files in the directory, so selecting it is refused, and this refusal does not
  // disturb the v2 selection.
  EXPECT_EQ(service->request_line({{"id", "v3"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v3"}}),
            err_line("v3", "notLoaded", "Download the model before selecting it"));
  // Deleting the model clears both choices: the meeting rule is back to "no model selected". The
  // selection's warm-up load may still be running, and a load in flight makes the deletion busy.
  const std::string loading = err_line("d", "busy", "Model parakeet-tdt-0.6b-v2 is loading");
  std::string deleted;
  // Retries for up to 200 × 50 ms = 10 s while the warm-up load makes the deletion busy; any other
  // answer ends the loop at once and is checked below.
  for (int attempt = 0; attempt < 200; ++attempt) {
    deleted = service->request_line({{"id", "d"}, {"type", "delete-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    if (deleted != loading) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(deleted, ok_line("d"));
  // A successful deletion removes the model's folder from disk, not just the selection.
  EXPECT_FALSE(std::filesystem::exists(models.path() / "parakeet-tdt-0.6b-v2"));
  // With both choices cleared, the meeting rule falls back to the same refusal row 17 gives on an
  // empty directory.
  EXPECT_EQ(service->request_line({{"id", "r2"}, {"type", "retranscribe-meeting-recording"}, {"recordingId", "r"},
                                   {"dir", "/nonexistent/r"}}),
            err_line("r2", "no-model", "no model selected"));
  // Preload with no model selected still answers ok with a null result.
  EXPECT_EQ(service->request_line({{"id", "p"}, {"type", "preload"}}), ok_line("p"));
}

TEST(Dispatch, StopMeetingSendsFinalizingBeforeItFails) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  service->send({{"id", "x"}, {"type", "stop-meeting-recording"}, {"recordingId", "nope"}});
  std::vector<json> lines;
  // Exactly three lines are expected: the finalizing event, the error event and the response, in
  // any interleaving.
  for (int i = 0; i < 3; ++i) {
    auto line = service->read_line();
    ASSERT_TRUE(line);
    lines.push_back(json::parse(*line));
  }
  // Events keep their order among themselves; the response may overtake them.
  std::vector<json> events;
  json response;
  // Splits lines by the presence of "event"; the void cast lets both branches of the conditional
  // share one type.
  for (auto& line : lines) (line.contains("event") ? events.push_back(line) : void(response = line));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json::parse(R"({"event":"meeting-recording-state","recordingId":"nope","state":"finalizing"})"));
  EXPECT_EQ(events[1]["state"], "error");
  // The error event carries the same message as the failed response, so a host that sees only one
  // of them learns the same reason.
  EXPECT_EQ(events[1]["message"], response["error"]["message"]);
  EXPECT_EQ(response["ok"], false);
}

}  // namespace
}  // namespace voxmere::testing
