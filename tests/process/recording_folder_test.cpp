// What the service does inside a recording folder the user named, seen from the host: it never writes
// through a link left there, keeps the user's own files in the folders it uses, keeps the mode of the
// files it replaces, syncs what it writes before it names it, and lets one writer at a time into a
// folder and everything below it, also across processes.
#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/test_files.h"
#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/wav_bytes.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Every entry under `dir` with its bytes (a folder as an empty entry ending in "/", a link as "->"
// and its target).
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name + "/"] = "";
    } else {
      out[name] = read_file(it->path());
    }
  }
  return out;
}

// What a link's target is, to show it untouched: its bytes (or a folder's entries) and its times.
std::string state_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string out = fmt::format("mode {:o} size {} mtime {}.{}\n", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec);
  if (S_ISDIR(st.st_mode)) {
    for (const auto& [name, bytes] : contents(path)) out += name + "=" + bytes + "\n";
    for (const auto& entry : fs::recursive_directory_iterator(path)) out += state_of(entry.path());
  } else {
    out += read_file(path);
  }
  return out;
}

std::string silent_wav_bytes(double seconds) {
  return wav_bytes(1, 1, 16000, 16, std::string(static_cast<std::size_t>(seconds * 32000), '\0'));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Where `line` (a whole line of the fault log) first appears at or after `from`; npos when never.
std::size_t line_at(const std::string& log, const std::string& line, std::size_t from = 0) {
  const std::string needle = line + "\n";
  std::size_t at = log.find(needle, from);
  while (at != std::string::npos && at > 0 && log[at - 1] != '\n') at = log.find(needle, at + 1);
  return at;
}

// The sanitizer runtime must not insist on coming first when a library is preloaded beside it.
std::vector<std::string> preload_faults(std::vector<std::string> env) {
  env.push_back(std::string("LD_PRELOAD=") + VOXMERE_FAULT_INJECT);
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1");
  return env;
}

json start_request(const std::string& recording, const fs::path& dir, const std::string& device = "Folder_Mic") {
  return json{{"id", "start-" + recording}, {"type", "start-meeting-recording"}, {"recordingId", recording},
              {"dir", dir.string()},        {"keepAudio", true},                 {"inputDevice", device}};
}
json import_request(const std::string& recording, const fs::path& dir, const fs::path& source) {
  return json{{"id", "import-" + recording}, {"type", "import-meeting-recording"}, {"recordingId", recording},
              {"dir", dir.string()},         {"sourcePath", source.string()}};
}
json retranscribe_request(const std::string& recording, const fs::path& dir) {
  return json{{"id", "retranscribe-" + recording},
              {"type", "retranscribe-meeting-recording"},
              {"recordingId", recording},
              {"dir", dir.string()}};
}
json stop_request(const std::string& recording) {
  return json{{"id", "stop-" + recording}, {"type", "stop-meeting-recording"}, {"recordingId", recording}};
}

// A service with the recording model selected, and the answers it gave.
struct Service {
  Service(const fs::path& models, std::vector<std::string> env = {}) {
    install_recording_models(models);
    process = ServiceProcess::service(models, std::move(env));
    EXPECT_EQ(ask(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}})["ok"],
              true);
  }
  ~Service() {
    process->close_stdin();
    process->wait(60s);
  }
  json ask(const json& request, std::chrono::milliseconds timeout = 120s) {
    process->send(request);
    return answer(request["id"], timeout);
  }
  json answer(const std::string& id, std::chrono::milliseconds timeout = 120s) {
    for (const auto& line : seen) {
      if (line.value("id", "") == id && line.contains("ok")) return line;
    }
    auto got = process->response(id, timeout, &seen);
    EXPECT_TRUE(got.has_value()) << id;
    return got.value_or(json());
  }
  bool recording(const std::string& id) {
    auto is_recording = [&](const json& e) {
      return e.value("event", "") == "meeting-recording-state" && e.value("recordingId", "") == id &&
             e.value("state", "") == "recording";
    };
    for (const auto& line : seen) {
      if (is_recording(line)) return true;
    }
    return process->read_until(is_recording, 60s, &seen).has_value();
  }

  std::unique_ptr<ServiceProcess> process;
  std::vector<json> seen;
};

class RecordingFolder : public ::testing::Test {
 protected:
  TempDir dir_;
};

// A link where the service would write refuses the operation, naming the link, and its target stays
// exactly as it was.
TEST_F(RecordingFolder, LinksInsideTheFolderAreRefusedAndTheirTargetsUntouched) {
  struct Case {
    const char* operation;
    const char* link;
    bool to_folder;
  };
  const Case cases[] = {
      {"start", "transcript.jsonl", false},        {"start", "spool", true},
      {"start", "spool/me", true},                 {"start", "audio", true},
      {"start", "audio/me.wav", false},            {"start", "spool/me/000000.wav.tmp", false},
      {"import", "transcript.jsonl", false},       {"import", "spool", true},
      {"import", "audio", true},                   {"import", "import-audio", true},
      {"import", "audio/mixed.wav", false},        {"retranscribe", "transcript.jsonl", false},
      {"retranscribe", "transcript.md", false},    {"retranscribe", "spool/me", true},
      {"retranscribe", "audio/me.wav", false},     {"retranscribe", "spool/them/000000.wav.tmp", false},
  };
  Service service(dir_ / "models");
  const fs::path source = dir_ / "source.wav";
  write_file(source, silent_wav_bytes(1));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " with " + c.link);
    const std::string id = fmt::format("link-{}", n++);
    const fs::path rec = dir_ / id;
    const fs::path target = dir_ / (id + "-outside");
    if (c.to_folder) {
      write_file(target / "keep.txt", "the user's own file\n");
      write_file(target / "000000.wav", silent_wav_bytes(0.5));
    } else {
      write_file(target, silent_wav_bytes(0.25));
    }
    const fs::path link = rec / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    // A re-transcription has audio to read, beside the link.
    if (std::string(c.operation) == "retranscribe") write_file(rec / "audio" / "mixed.wav", silent_wav_bytes(1));
    const std::string target_before = state_of(target);
    const auto folder_before = contents(rec);

    json answer;
    if (std::string(c.operation) == "start") {
      answer = service.ask(start_request(id, rec));
    } else if (std::string(c.operation) == "import") {
      answer = service.ask(import_request(id, rec, source));
    } else {
      answer = service.ask(retranscribe_request(id, rec));
    }
    ASSERT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "audioError") << answer.dump();
    EXPECT_EQ(answer["error"]["message"],
              link.string() + " is a symbolic link; links inside a recording folder are not followed");
    EXPECT_EQ(state_of(target), target_before);
    EXPECT_EQ(contents(rec), folder_before);
  }
}

// An import stages its audio without moving or removing anything of a user's import-audio/, and its
// mixed.wav is synced before the staged folder is renamed into place, the recording folder after it.
TEST_F(RecordingFolder, ImportKeepsTheUsersStagingFilesAndSyncsBeforeItRenames) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> users;  // the user's files under import-audio/
  };
  const Case cases[] = {
      {"fresh", {}},
      {"users", {{"draft.txt", "my notes\n"}, {"audio/take.wav", silent_wav_bytes(0.5)}}},
  };
  const fs::path log = dir_ / "calls.log";
  Service service(dir_ / "models", preload_faults({"VOXMERE_FAULT_LOG=" + log.string()}));
  const fs::path source = dir_ / "source.wav";
  write_file(source, silent_wav_bytes(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path rec = fs::canonical(dir_.path()) / c.name;
    for (const auto& [name, bytes] : c.users) write_file(rec / "import-audio" / name, bytes);
    const auto users_before = contents(rec / "import-audio");
    fs::remove(log);

    auto answer = service.ask(import_request(c.name, rec, source));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(read_file(rec / "audio" / "mixed.wav"), silent_wav_bytes(1));
    // The user's staging files stay where they were; nothing of the import's is left beside them.
    EXPECT_EQ(contents(rec / "import-audio"), users_before);
    EXPECT_EQ(fs::exists(rec / "import-audio"), !c.users.empty());

    const std::string calls = read_file(log);
    const std::regex staged_file("fsync (" + escaped((rec / "import-audio").string()) +
                                 R"(/(audio(\.tmp-[0-9-]+)?)/mixed\.wav\.tmp-[0-9-]+)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(calls, m, staged_file)) << calls;
    const std::string staged = (rec / "import-audio" / m[2].str()).string();
    const auto named = line_at(calls, "rename " + m[1].str() + " " + staged + "/mixed.wav");
    const auto moved = line_at(calls, "rename " + staged + " " + (rec / "audio").string(), named);
    ASSERT_NE(named, std::string::npos) << calls;
    ASSERT_NE(moved, std::string::npos) << calls;
    EXPECT_LT(static_cast<std::size_t>(m.position(0)), named);
    EXPECT_NE(line_at(calls, "fsync " + rec.string(), moved), std::string::npos) << calls;
    if (c.users.empty()) {
      const auto made = line_at(calls, "mkdir " + (rec / "import-audio").string());
      ASSERT_NE(made, std::string::npos) << calls;
      EXPECT_NE(line_at(calls, "fsync " + rec.string(), made), std::string::npos) << calls;
    }
  }
}

// A leftover spool recovered by a re-transcription goes, all but the user's own files in it; it never
// replaces an earlier take's audio (the recovered take goes beside it), and every file the
// re-transcriptions replace keeps its mode.
TEST_F(RecordingFolder, RecoveryKeepsTheUsersSpoolFilesAndTheModesOfWhatItReplaces) {
  Service service(dir_ / "models");
  const fs::path rec = dir_ / "leftover";
  write_file(rec / "spool" / "printer-queue.txt", "page 1\n");
  write_file(rec / "spool" / "me" / "notes.txt", "mine\n");
  write_file(rec / "spool" / "me" / "000000.wav", silent_wav_bytes(1));
  write_file(rec / "audio" / "me.wav", silent_wav_bytes(2));
  write_file(rec / "transcript.md", "an earlier take\n");
  write_file(rec / "transcript.jsonl", "");
  fs::permissions(rec / "audio" / "me.wav", static_cast<fs::perms>(0600));
  fs::permissions(rec / "transcript.md", static_cast<fs::perms>(0640));
  fs::permissions(rec / "transcript.jsonl", static_cast<fs::perms>(0600));

  auto recovered = service.ask(retranscribe_request("leftover", rec));
  ASSERT_EQ(recovered["ok"], true) << recovered.dump();
  EXPECT_EQ(read_file(rec / "audio" / "me.wav"), silent_wav_bytes(2));
  EXPECT_EQ(read_file(rec / "audio" / "recovered-take-1" / "me.wav"), silent_wav_bytes(1));
  EXPECT_EQ(read_file(rec / "spool" / "printer-queue.txt"), "page 1\n");
  EXPECT_EQ(read_file(rec / "spool" / "me" / "notes.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(rec / "spool" / "me" / "000000.wav"));
  EXPECT_EQ(mode_of(rec / "audio" / "me.wav"), 0600u);
  EXPECT_EQ(mode_of(rec / "transcript.md"), 0640u);
  EXPECT_EQ(mode_of(rec / "transcript.jsonl"), 0600u);

  fs::permissions(rec / "transcript.md", static_cast<fs::perms>(0600));
  fs::permissions(rec / "transcript.jsonl", static_cast<fs::perms>(0640));
  auto again = service.ask(retranscribe_request("leftover-2", rec));
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(mode_of(rec / "transcript.md"), 0600u);
  EXPECT_EQ(mode_of(rec / "transcript.jsonl"), 0640u);
}

// Meetings against the private sound server: the microphone hears the silence its feed keeps playing.
class PulseRecordingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERE_REQUIRE_PULSE();
    sink_ = pulse::exact_feed_sink("folderfeed", "Folder_Feed");
    mic_ = pulse::exact_feed_mic("foldermic", "folderfeed", "Folder_Mic");
    ASSERT_TRUE(sink_->loaded() && mic_->loaded());
    keepalive_ = pulse::exact_feed_keepalive("folderfeed");
  }
  void TearDown() override {
    keepalive_.reset();
    mic_.reset();
    sink_.reset();
  }

  TempDir dir_;
  std::unique_ptr<pulse::ScopedModule> sink_;
  std::unique_ptr<pulse::ScopedModule> mic_;
  std::unique_ptr<pulse::Child> keepalive_;
};

// While X records, nothing else writes into X, into a folder inside it or into one that holds it,
// from this process or another; afterwards an import inside X survives a later meeting's stop there.
// The stop syncs each folder it makes into its parent and each segment's header before its rename,
// and keeps the modes of the files it replaces.
TEST_F(PulseRecordingFolder, ClaimsCoverNestedFoldersAndOtherProcesses) {
  const fs::path log = dir_ / "calls.log";
  const fs::path outer = fs::canonical(dir_.path()) / "outer";
  const fs::path x = outer / "x";
  const fs::path source = dir_ / "source.wav";
  write_file(source, silent_wav_bytes(1));
  Service a(dir_ / "models", preload_faults({"VOXMERE_FAULT_LOG=" + log.string()}));
  Service b(dir_ / "models");
  ASSERT_EQ(a.ask(start_request("x", x))["ok"], true);
  ASSERT_TRUE(a.recording("x"));

  const std::string busy = "Another recording, import or transcription is still writing ";
  struct Refused {
    Service* by;
    json request;
    fs::path dir;
  };
  const Refused refused[] = {
      {&a, import_request("in-spool", x / "spool", source), x / "spool"},
      {&a, import_request("in-me", x / "spool" / "me", source), x / "spool" / "me"},
      {&a, retranscribe_request("around", outer), outer},
      {&b, start_request("x-again", x), x},
      {&b, import_request("b-in-me", x / "spool" / "me", source), x / "spool" / "me"},
      {&b, retranscribe_request("b-around", outer), outer},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.request.dump());
    auto answer = r.by->ask(r.request);
    EXPECT_EQ(answer["error"], json({{"kind", "busy"}, {"message", busy + r.dir.string()}})) << answer.dump();
  }
  EXPECT_FALSE(fs::exists(x / "spool" / "audio"));
  EXPECT_FALSE(fs::exists(x / "spool" / "me" / "transcript.md"));

  auto stopped = a.ask(stop_request("x"), 60s);
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_FALSE(fs::exists(x / "spool"));
  const std::string calls = read_file(log);
  const std::string segment = (x / "spool" / "me" / "000000.wav").string();
  // The header is synced under a temporary that names this process, then renamed into place.
  std::smatch temporary;
  ASSERT_TRUE(std::regex_search(calls, temporary, std::regex("fsync (" + escaped(segment) + R"(\.tmp-[0-9]+-[0-9]+)\n)")))
      << calls;
  const auto header_synced = line_at(calls, "fsync " + temporary[1].str());
  const auto renamed = line_at(calls, "rename " + temporary[1].str() + " " + segment);
  ASSERT_NE(header_synced, std::string::npos) << calls;
  ASSERT_NE(renamed, std::string::npos) << calls;
  EXPECT_LT(header_synced, renamed);
  EXPECT_NE(line_at(calls, "fsync " + (x / "spool" / "me").string(), renamed), std::string::npos) << calls;
  for (const fs::path& made : {x / "spool", x / "spool" / "me", x / "spool" / "them", x / "audio"}) {
    SCOPED_TRACE(made.string());
    const auto at = line_at(calls, "mkdir " + made.string());
    ASSERT_NE(at, std::string::npos) << calls;
    EXPECT_NE(line_at(calls, "fsync " + made.parent_path().string(), at), std::string::npos) << calls;
  }

  // Afterwards an import into X/spool is the user's business, and a later recording's stop keeps it.
  auto imported = b.ask(import_request("in-spool-later", x / "spool", source));
  ASSERT_EQ(imported["ok"], true) << imported.dump();
  const auto import_files = contents(x / "spool");
  fs::permissions(x / "transcript.md", static_cast<fs::perms>(0600));
  fs::permissions(x / "audio" / "me.wav", static_cast<fs::perms>(0640));
  ASSERT_EQ(a.ask(start_request("x-2", x))["ok"], true);
  ASSERT_TRUE(a.recording("x-2"));
  auto second = a.ask(stop_request("x-2"), 60s);
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(contents(x / "spool"), import_files);
  EXPECT_EQ(mode_of(x / "transcript.md"), 0600u);
  EXPECT_EQ(mode_of(x / "audio" / "me.wav"), 0640u);
}

// Two services told to record into one folder at the same moment: one records, the other is refused
// "busy" and writes nothing, and the recording's audio is whole after its stop.
TEST_F(PulseRecordingFolder, TwoServicesStartedTogetherRecordOnce) {
  const fs::path rec = fs::canonical(dir_.path()) / "shared";
  Service a(dir_ / "models");
  Service b(dir_ / "models");
  a.process->send(start_request("a", rec));
  b.process->send(start_request("b", rec));
  auto from_a = a.answer("start-a");
  auto from_b = b.answer("start-b");
  ASSERT_NE(from_a["ok"], from_b["ok"]) << from_a.dump() << "\n" << from_b.dump();
  Service& winner = from_a["ok"] == true ? a : b;
  const std::string id = from_a["ok"] == true ? "a" : "b";
  const json& lost = from_a["ok"] == true ? from_b : from_a;
  EXPECT_EQ(lost["error"], json({{"kind", "busy"},
                                 {"message", "Another recording, import or transcription is still writing " +
                                                 rec.string()}}));
  ASSERT_TRUE(winner.recording(id));
  auto stopped = winner.ask(stop_request(id), 60s);
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_FALSE(fs::exists(rec / "spool"));
  for (const char* name : {"me.wav", "them.wav", "mixed.wav"}) {
    const std::string bytes = read_file(rec / "audio" / name);
    ASSERT_GT(bytes.size(), 44u) << name;
    EXPECT_EQ(bytes.size() - 44, static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[40]) |
                                                            static_cast<unsigned char>(bytes[41]) << 8 |
                                                            static_cast<unsigned char>(bytes[42]) << 16 |
                                                            static_cast<unsigned char>(bytes[43]) << 24))
        << name;
  }
}

}  // namespace
}  // namespace voxmere::testing
