// The service's framing, seen from the host: request lines in, response lines out.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/wav_bytes.h"

namespace voxmere::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A request whose exact answer is known whatever else the service does: an unknown type.
std::string sentinel_request(const std::string& id) { return R"({"id":")" + id + R"(","type":"no-such-type"})"; }
// Compared byte for byte, so the key order and spacing here must match the service's output
// exactly.
std::string sentinel_response(const std::string& id) {
  return R"({"error":{"kind":"modelError","message":"Unknown request type: no-such-type"},"id":")" + id +
         R"(","ok":false})";
}

// An empty id is echoed as an empty id.
TEST(Spine, IdsAreEchoedExactly) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  service->write_line(R"({"id":"","type":"x"})");
  EXPECT_EQ(service->read_line(), R"({"error":{"kind":"modelError","message":"Unknown request type: x"},"id":"","ok":false})");
  service->write_line(R"({"id":"say \"hi\" caf\u00e9 \u00fc","type":"x"})");
  EXPECT_EQ(service->read_line(),
            "{\"error\":{\"kind\":\"modelError\",\"message\":\"Unknown request type: x\"},\"id\":\"say \\\"hi\\\" caf\xc3\xa9 \xc3\xbc\",\"ok\":false}");
  service->close_stdin();
  EXPECT_EQ(service->wait(), 0);
}

TEST(Spine, UnreadableLinesGetNoResponseOnlyALogLine) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  // Each line fails to parse for a different reason: a duplicate key, a numeric id, a missing id,
  // a float where an integer is read, a null delivery, a model id in the wrong case, and text
  // after the object.
  const char* unreadable[] = {
      R"({"id":"1","type":"get-state","type":"get-state"})",
      R"({"id":2,"type":"get-state"})",
      R"({"type":"get-state"})",
      R"({"id":"4","type":"start-recording","maxDurationSecs":30.0})",
      R"({"id":"5","type":"stop-recording","delivery":null})",
      R"({"id":"6","type":"set-selected-model","modelId":"Parakeet-tdt-0.6b-v2"})",
      R"({"id":"7","type":"get-state"} x)",
  };
  int n = 0;
  for (const char* line : unreadable) {
    service->write_line(line);
    std::string id = "after-" + std::to_string(n++);
    // The sentinel proves the bad line got no answer: if it had one, read_line would return that
    // answer instead of the sentinel's.
    service->write_line(sentinel_request(id));
    EXPECT_EQ(service->read_line(), sentinel_response(id)) << line;
  }
  service->close_stdin();
  EXPECT_EQ(service->wait(), 0);
  std::string err = service->stderr_text();
  EXPECT_NE(err.find("[speech] Failed to parse request: duplicate field `type` at line 1 column"), std::string::npos) << err;
  EXPECT_NE(err.find("[speech] Failed to parse request: missing field `id`"), std::string::npos) << err;
  EXPECT_NE(err.find("[speech] Failed to parse request: trailing characters at line 1 column"), std::string::npos) << err;
  std::size_t count = 0;
  // Advances one past each match, so every log line is counted once; one log line is expected per
  // unreadable line.
  for (std::size_t at = 0; (at = err.find("Failed to parse request", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, std::size(unreadable));
}

TEST(Spine, BlankLinesCarriageReturnsAndAcceptedForms) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  // Empty, whitespace-only and bare CRLF lines must be skipped silently; otherwise a response or a
  // parse log line would appear.
  service->write_raw("\n   \t \n\r\n");
  // Leading spaces and a trailing \r are tolerated around a request.
  service->write_raw(std::string("   ") + sentinel_request("crlf") + "\r\n");
  EXPECT_EQ(service->read_line(), sentinel_response("crlf"));
  // Unknown keys may repeat, unlike the duplicate type key above, and known optional fields may be
  // null.
  service->write_line(R"({"id":"n","type":"no-such-type","extra":[1,{"a":[]}],"extra":2,"sessionId":null,"partialMode":{"calendar":null}})");
  EXPECT_EQ(service->read_line(), sentinel_response("n"));
  // The last line may end without a line end.
  service->write_raw(sentinel_request("last"));
  // Closing input ends the stream, so the service must still answer the buffered last line before
  // it exits.
  service->close_stdin();
  EXPECT_EQ(service->read_line(), sentinel_response("last"));
  EXPECT_EQ(service->wait(), 0);
  EXPECT_EQ(service->read_line(200ms), std::nullopt);
}

TEST(Spine, InvalidUtf8EndsTheServiceWithStatusZero) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  service->write_line(sentinel_request("before"));
  EXPECT_EQ(service->read_line(), sentinel_response("before"));
  // 0xFF is never valid in UTF-8; the "never" request written after it must stay unanswered
  // because the loop stops at the bad line.
  service->write_raw("{\"id\":\"\xff\",\"type\":\"x\"}\n");
  service->write_line(sentinel_request("never"));
  // Standard input stays open: the bad line alone must end the process.
  EXPECT_EQ(service->wait(120s), 0);
  EXPECT_EQ(service->read_line(200ms), std::nullopt);
}

TEST(Spine, ClosedStandardOutputDoesNotEndTheService) {
  TempDir models;
  auto service = ServiceProcess::service(models.path());
  // Once the host stops reading, the service's writes fail; they must not kill it.
  service->close_stdout();
  for (int i = 0; i < 50; ++i) service->write_line(sentinel_request(std::to_string(i)));
  std::this_thread::sleep_for(300ms);
  // A nullopt from wait means the process is still running after the timeout.
  EXPECT_EQ(service->wait(100ms), std::nullopt) << "the service died after its output was closed";
  service->close_stdin();
  EXPECT_EQ(service->wait(), 0);
}

TEST(CommandLine, UsageErrors) {
  TempDir dir;
  write_file(dir / "a.wav", wav_bytes(1, 1, 16000, 16, pcm16({0})));
  // No --model-dir: nonzero status and nothing on standard output.
  auto no_dir = run_binary({"transcribe-file", "--model", "parakeet-tdt-0.6b-v2", "--wav", (dir / "a.wav").string()});
  EXPECT_NE(no_dir.status, 0);
  EXPECT_TRUE(no_dir.out.empty());
  // "parakeet" is not an accepted id; the message lists the three that are.
  auto bad_model = run_binary({"--model-dir", dir.path().string(), "transcribe-file", "--model", "parakeet", "--wav",
                               (dir / "a.wav").string()});
  EXPECT_NE(bad_model.status, 0);
  EXPECT_NE(bad_model.err.find("Unknown model id: parakeet. Expected parakeet-tdt-0.6b-v2, parakeet-tdt-0.6b-v3, or moonshine-tiny-en"),
            std::string::npos)
      << bad_model.err;
  // Options may follow the subcommand. The absence of "Loaded" shows the run was refused before
  // the WAV was read.
  auto after = run_binary({"transcribe-file", "--model-dir", dir.path().string(), "--model", "ParakeetV3", "--wav",
                           (dir / "a.wav").string()});
  EXPECT_NE(after.status, 0);
  EXPECT_EQ(after.err.find("Loaded"), std::string::npos);
}

TEST(CommandLine, TranscribeFileRefusalsAndLoadedLine) {
  TempDir dir;
  write_file(dir / "stereo.wav", wav_bytes(1, 2, 16000, 16, pcm16({0, 0})));
  write_file(dir / "cd.wav", wav_bytes(1, 1, 44100, 16, pcm16({0})));
  write_file(dir / "speech.wav", wav_bytes(1, 1, 16000, 16, pcm16(std::vector<std::int16_t>(24000, 0))));
  // dir/models is never created, so every run here lacks model files.
  auto run = [&](const std::string& wav, const std::string& model = "ParakeetV3") {
    return run_binary({"--model-dir", (dir / "models").string(), "transcribe-file", "--model", model, "--wav",
                       (dir / wav).string()});
  };
  auto stereo = run("stereo.wav");
  EXPECT_EQ(stereo.status, 1);
  EXPECT_EQ(stereo.err, "WAV must be mono (1 channel), got 2 channels\n");
  EXPECT_TRUE(stereo.out.empty());
  auto cd = run("cd.wav");
  EXPECT_EQ(cd.status, 1);
  EXPECT_EQ(cd.err, "WAV must be 16 kHz, got 44100 Hz\n");
  auto missing = run("missing.wav");
  EXPECT_EQ(missing.status, 1);
  // rfind at position 0 tests for a prefix, since the text after the colon is the system's error
  // message.
  EXPECT_EQ(missing.err.rfind("Failed to open WAV file " + (dir / "missing.wav").string() + ": ", 0), 0u) << missing.err;

  // Without the model's files the transcription fails after the file was read.
  auto speech = run("speech.wav", "parakeet-tdt-0.6b-v2");
  EXPECT_EQ(speech.status, 1);
  // 24000 samples at 16000 Hz give the 1.5 s in the message.
  EXPECT_NE(speech.err.find("Loaded 24000 samples (1.5s) from " + (dir / "speech.wav").string() + "\n"), std::string::npos)
      << speech.err;
  // The transcription error comes only after the samples were loaded, because the model files are
  // absent.
  EXPECT_NE(speech.err.find("Transcription failed: TranscriptionError { code: "), std::string::npos) << speech.err;
  EXPECT_TRUE(speech.out.empty());
}

}  // namespace
}  // namespace voxmere::testing
