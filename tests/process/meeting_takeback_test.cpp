// What a cancel takes back, seen from the folder: exactly what the recording wrote, compared byte for
// byte with the folder before it, whatever came between (an import, a user's edits, a stop held in
// its finalize or failing on a full disk); temporaries of a process that is gone cleared by the next
// operation; and a cancel that never waits on a write that cannot go on.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/common.h"
#include "support/flag_file.h"
#include "support/meeting_fixture.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class PulseTakeBack : public MeetingFixture {
 protected:
  // A whole take recorded into `dir`; the folder as it leaves it.
  std::map<std::string, std::string> record_take(const std::string& recording, const fs::path& dir) {
    start(recording, dir, true);
    say_hello();
    await_hello(recording);
    EXPECT_EQ(stop(recording)["ok"], true);
    auto contents = folder_contents(dir);
    EXPECT_TRUE(contents.contains("audio/me.wav") && contents.contains("audio/them.wav") &&
                contents.contains("audio/mixed.wav") && contents.contains("transcript.md"));
    seen_.clear();
    return contents;
  }

  // The service restarted with `faults`, a whole first take recorded into `rec`, then the re-take
  // `retake` started there and heard. The folder as the first take left it.
  std::map<std::string, std::string> begin_retake(const std::vector<std::string>& faults, const fs::path& rec,
                                                  const std::string& first, const std::string& retake) {
    restart_service(faults);
    auto before = record_take(first, rec);
    start(retake, rec, true);
    say_hello();
    await_hello(retake);
    return before;
  }
};

const std::string kNoSpace = "No space left on device (os error 28)";

// The service with a spool write of channel "them" held while the file `hold` exists: with a write of
// the recording under way, its cancel cannot take it back until the write ends.
std::vector<std::string> them_spool_held(const fs::path& hold, const fs::path& seen) {
  return preload_faults({"VOXMERE_FAULT_WRITE_HOLD_MATCH=spool/them/", "VOXMERE_FAULT_WRITE_HOLD_WHILE=" + hold.string(),
                         "VOXMERE_FAULT_WRITE_HOLD_SEEN=" + seen.string()});
}

std::string cancel_line(const std::string& recording) {
  return json{{"id", "cancel-" + recording}, {"type", "cancel-meeting-recording"}, {"recordingId", recording}}.dump() +
         "\n";
}

// Whether `folder` holds an entry whose name begins with `prefix`.
bool holds_entry_starting(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Whether process `pid` has `path` open.
bool has_open(int pid, const fs::path& path) {
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) == path) return true;
  }
  return false;
}

// "Discard and quit": the host cancels a re-take and ends the service at once, by the end of input
// right behind the cancel or by SIGTERM. With a spool write of the re-take held meanwhile, the
// take-back cannot be done before the request loop ends; the process stays until it is. The folder
// is then the earlier take's, byte for byte.
TEST_F(PulseTakeBack, ACancelThenTheEndOfTheServiceLeavesNothingOfTheTake) {
  struct Case {
    const char* name;
    bool hold;     // a spool write of the re-take is held across the cancel and the end
    bool sigterm;  // the service is ended by SIGTERM once the cancel answered, else by the end of input
  };
  const Case cases[] = {{"end of input behind the cancel", false, false},
                        {"end of input behind the cancel, a spool write held", true, false},
                        {"SIGTERM after the cancel, a spool write held", true, true},
                        {"SIGTERM after the cancel", false, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(n++);
    const fs::path hold = dir_ / ("hold-" + id);
    const fs::path seen = dir_ / ("held-" + id);
    const fs::path rec = dir_ / ("discard-" + id);
    const std::string retake = "retake-" + id;
    const auto before = begin_retake(them_spool_held(hold, seen), rec, "first-" + id, retake);
    std::optional<FlagFile> held;
    if (c.hold) {
      held.emplace(hold);
      ASSERT_TRUE(test_common::eventually([&] { return fs::exists(seen); }));
    }
    service_->write_raw(cancel_line(retake));
    if (c.sigterm) {
      // The cancel is read before the signal ends the loop.
      ASSERT_TRUE(service_->response("cancel-" + retake, 60s).has_value());
      service_->send_signal(SIGTERM);
    } else {
      service_->close_stdin();
    }
    if (held) held->clear();
    ASSERT_EQ(service_->wait(120s), 0);
    EXPECT_EQ(folder_contents(rec), before);
  }
}

// "Discard and record again": the cancel of a re-take and a start into the same folder come in one
// write, while the re-take's take-back may still be under way (a spool write of it held). The start
// answers ok and records; its stop leaves its own take, and nothing of the discarded one is left.
TEST_F(PulseTakeBack, ACancelAndAStartIntoTheFolderInOneWriteRecord) {
  const bool holds[] = {false, true};
  int n = 0;
  for (const bool hold_write : holds) {
    SCOPED_TRACE(hold_write ? "a spool write of the cancelled take held" : "nothing held");
    const std::string id = std::to_string(n++);
    const fs::path hold = dir_ / ("hold-" + id);
    const fs::path seen = dir_ / ("held-" + id);
    const fs::path rec = dir_ / ("again-" + id);
    const std::string retake = "retake-" + id;
    const auto before = begin_retake(them_spool_held(hold, seen), rec, "first-" + id, retake);
    std::optional<FlagFile> held;
    if (hold_write) {
      held.emplace(hold);
      ASSERT_TRUE(test_common::eventually([&] { return fs::exists(seen); }));
    }
    const std::string again = "again-" + id;
    service_->write_raw(cancel_line(retake) + start_request(again, rec, true).dump() + "\n");
    if (held) held->clear();
    auto started = answer_of("start-" + again);
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ((*started)["ok"], true) << started->dump();
    EXPECT_TRUE(has_event([&](const json& e) {
      return e.value("state", "") == "recording" && e.value("recordingId", "") == again;
    }));
    say_hello();
    await_hello(again);
    auto stopped = stop(again);
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();

    auto after = folder_contents(rec);
    // The new take's lines follow the earlier take's, and no line of the discarded one is between.
    const std::string& earlier = before.at("transcript.jsonl");
    const std::string jsonl = after["transcript.jsonl"];
    ASSERT_EQ(jsonl.compare(0, earlier.size(), earlier), 0) << jsonl;
    std::vector<json> added;
    std::istringstream lines(jsonl.substr(earlier.size()));
    for (std::string line; std::getline(lines, line);) added.push_back(json::parse(line));
    std::vector<json> heard;
    for (const json& e : seen_) {
      if (e.value("event", "") != "meeting-transcript-chunk" || e.value("recordingId", "") != again) continue;
      heard.push_back(json{{"channel", e["channel"]}, {"endMs", e["endMs"]}, {"startMs", e["startMs"]}, {"text", e["text"]}});
    }
    EXPECT_EQ(added, heard);
    for (const char* name : {"audio/me.wav", "audio/them.wav", "audio/mixed.wav"}) EXPECT_TRUE(after.contains(name));
    for (const char* replaced : {"audio/me.wav", "audio/them.wav", "audio/mixed.wav", "transcript.md", "transcript.jsonl"}) {
      after.erase(replaced);
    }
    auto unchanged = before;
    for (const char* replaced : {"audio/me.wav", "audio/them.wav", "audio/mixed.wav", "transcript.md", "transcript.jsonl"}) {
      unchanged.erase(replaced);
    }
    EXPECT_EQ(after, unchanged);
  }
}

TEST_F(PulseTakeBack, AFailedStartsLaterCancelLeavesAnImportThatCameBetween) {
  restart_service({"PULSE_SERVER=unix:" + (dir_ / "no-sound-server").string()});
  const fs::path folder = dir_ / "D";
  auto failed = request(start_request("A", folder, true));
  ASSERT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_EQ(failed["error"]["kind"], "microphone-start-timeout") << failed.dump();
  // The failed start took back what it had made.
  EXPECT_FALSE(fs::exists(folder));

  const fs::path source = silent_wav(dir_ / "talk.wav");
  auto imported = request(json{{"id", "imp"},          {"type", "import-meeting-recording"}, {"recordingId", "B"},
                               {"dir", folder.string()}, {"sourcePath", source.string()}});
  ASSERT_EQ(imported["ok"], true) << imported.dump();
  const auto before = folder_contents(folder);
  ASSERT_TRUE(before.contains("audio/mixed.wav") && before.contains("transcript.jsonl") &&
              before.contains("transcript.md"));

  EXPECT_EQ(cancel("A")["ok"], true);
  EXPECT_EQ(folder_contents(folder), before);
}

// During a re-take the user rewrites transcript.md and adds a line of their own to transcript.jsonl:
// the cancel takes the re-take's spool back, leaves both of the user's changes, and so leaves the
// re-take's lines too (they can no longer be cut without the user's), saying why.
TEST_F(PulseTakeBack, TheUsersEditsDuringARetakeOutliveItsCancel) {
  const fs::path rec = dir_ / "takes";
  auto expected = record_take("first", rec);
  start("second", rec, true);
  say_hello();
  await_hello("second");
  write_file(rec / "transcript.md", "# my own notes\n");
  std::ofstream(rec / "transcript.jsonl", std::ios::app | std::ios::binary)
      << R"({"channel":"me","endMs":9,"startMs":8,"text":"typed by the user"})" << "\n";
  expected["transcript.md"] = "# my own notes\n";
  expected["transcript.jsonl"] = read_file(rec / "transcript.jsonl");

  EXPECT_EQ(cancel("second")["ok"], true);
  EXPECT_EQ(folder_contents(rec), expected);
  EXPECT_TRUE(service_->wait_stderr("cancel leaves the recording's lines in " + (rec / "transcript.jsonl").string() +
                                        ": it was changed after the recording's last line",
                                    120s));
}

// A cancel that lands while the stop of a re-take has made some of its new files: the stop is held on
// the open of a later one, the cancel answers, and once the stop goes on it drops what it made and
// takes the re-take back. The earlier take is whole, byte for byte.
TEST_F(PulseTakeBack, ACancelInsideTheStopsFinalizeLeavesTheEarlierTakeWhole) {
  struct Case {
    const char* held_open;      // the stop waits in the open of this temporary
    const char* made_before;    // a temporary that exists by then
    const char* made_in;        // its folder
  };
  const Case cases[] = {{"mixed.wav.tmp-", "them.wav.tmp-", "audio"},
                        {"transcript.md.tmp-", "mixed.wav.tmp-", "audio"}};
  const fs::path hold = dir_ / "hold";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_open);
    const std::string id = std::to_string(n++);
    const fs::path rec = dir_ / ("held-" + id);
    const std::string retake = "retake-" + id;
    const auto before = begin_retake(preload_faults({std::string("VOXMERE_FAULT_HOLD_MATCH=") + c.held_open,
                                                     "VOXMERE_FAULT_HOLD_WHILE=" + hold.string()}),
                                     rec, "first-" + id, retake);
    write_file(hold, "");
    service_->send(json{{"id", "stop-" + retake}, {"type", "stop-meeting-recording"}, {"recordingId", retake}});
    ASSERT_TRUE(test_common::eventually([&] { return holds_entry_starting(rec / c.made_in, c.made_before); }));
    EXPECT_EQ(cancel(retake)["ok"], true);
    fs::remove(hold);
    auto stopped = answer_of("stop-" + retake);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ((*stopped)["error"],
              json({{"kind", "busy"}, {"message", "Meeting recording was cancelled while it was finalizing"}}));
    EXPECT_EQ(folder_contents(rec), before);
  }
}

// A re-take's stop that runs out of room while it makes the new audio changes none of the earlier
// take's files and keeps the re-take's spool; the cancel then takes the spool and the re-take's lines
// back, and the earlier take is whole.
TEST_F(PulseTakeBack, ARetakesStopOnAFullDiskThenItsCancelLeaveTheEarlierTake) {
  const char* const full_on[] = {"them.wav.tmp-", "mixed.wav.tmp-"};
  int n = 0;
  for (const char* match : full_on) {
    SCOPED_TRACE(match);
    const std::string id = std::to_string(n++);
    const fs::path rec = dir_ / ("full-" + id);
    restart_service({});
    const auto before = record_take("first-" + id, rec);
    restart_service(preload_faults({std::string("VOXMERE_FAULT_ENOSPC_MATCH=") + match}));
    const std::string retake = "retake-" + id;
    start(retake, rec, true);
    say_hello();
    await_hello(retake);
    auto stopped = stop(retake);
    ASSERT_EQ(stopped["ok"], false) << stopped.dump();
    const std::string message = stopped["error"]["message"];
    EXPECT_NE(message.find(kNoSpace), std::string::npos) << message;
    EXPECT_NE(message.find("; the recorded audio is kept in " + (rec / "spool").string()), std::string::npos)
        << message;
    auto after_stop = folder_contents(rec);
    for (const char* name : {"audio/me.wav", "audio/them.wav", "audio/mixed.wav", "transcript.md"}) {
      EXPECT_EQ(after_stop[name], before.at(name)) << name;
    }
    EXPECT_TRUE(after_stop.contains("spool/me/000000.wav"));

    EXPECT_EQ(cancel(retake)["ok"], true);
    EXPECT_EQ(folder_contents(rec), before);
  }
}

// Temporaries of the service's replacements whose process is gone are removed by the next start,
// import or re-transcription of the folder; a live process's, and names that are not the service's,
// stay.
TEST_F(PulseTakeBack, TemporariesOfAProcessThatIsGoneGoWithTheNextOperation) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  const std::string live = std::to_string(::getpid());
  const fs::path source = silent_wav(dir_ / "talk.wav");

  struct Case {
    const char* operation;
    std::function<void(const fs::path&)> prepare;  // before the leftovers are put there
    std::function<void(const fs::path&)> run;
    // Whether leftovers go into audio/ too (an import moves a whole audio/ folder into place, so it
    // needs a folder without one).
    bool in_audio = true;
  };
  auto import_into = [&](const std::string& id, const fs::path& folder) {
    auto answer = request(json{{"id", "imp-" + id},       {"type", "import-meeting-recording"}, {"recordingId", id},
                               {"dir", folder.string()}, {"sourcePath", source.string()}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
  };
  const std::vector<Case> cases = {
      {"import", [](const fs::path&) {}, [&](const fs::path& folder) { import_into("imported", folder); }, false},
      {"re-transcription", [&](const fs::path& folder) { import_into("to-redo", folder); },
       [&](const fs::path& folder) {
         auto answer = request(json{{"id", "redo"},
                                    {"type", "retranscribe-meeting-recording"},
                                    {"recordingId", "to-redo"},
                                    {"dir", folder.string()}});
         EXPECT_EQ(answer["ok"], true) << answer.dump();
       }},
      {"meeting", [](const fs::path&) {},
       [&](const fs::path& folder) {
         start("meeting", folder, true);
         EXPECT_EQ(stop("meeting")["ok"], true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const fs::path folder = dir_ / c.operation;
    fs::create_directories(folder);
    c.prepare(folder);
    std::vector<std::string> goes = {"transcript.md.tmp-" + dead + "-0", "transcript.jsonl.tmp-" + dead + "-7"};
    std::vector<std::string> stays = {"notes.txt.tmp-" + dead + "-0", "transcript.md.tmp-" + dead,
                                      "transcript.md.tmp-x" + dead + "-1", "transcript.md.tmp-" + live + "-4"};
    const fs::path not_a_file = folder / ("transcript.md.tmp-" + dead + "-2");
    if (c.in_audio) {
      fs::create_directories(folder / "audio");
      goes.push_back("audio/me.wav.tmp-" + dead + "-3");
      stays.push_back("audio/mixed.wav.tmp-" + live + "-1");
    }
    for (const auto& name : goes) write_file(folder / name, "partial");
    for (const auto& name : stays) write_file(folder / name, "kept: " + name);
    fs::create_directories(not_a_file);

    c.run(folder);
    for (const auto& name : goes) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : stays) EXPECT_EQ(read_file(folder / name), "kept: " + name) << name;
    EXPECT_TRUE(fs::is_directory(not_a_file));
  }
}

// transcript.jsonl swapped for a FIFO that a reader holds open and never reads: the pipeline's next
// line waits in a write that cannot go on. The cancel answers while that write still waits, the write
// gives up within its bound, and the cancel finishes; the service goes on.
TEST_F(PulseTakeBack, ATranscriptSwappedForAFifoDoesNotHoldTheCancel) {
  const fs::path rec = dir_ / "fifo";
  start("fifo", rec, true);
  const fs::path jsonl = rec / "transcript.jsonl";
  fs::remove(jsonl);
  ASSERT_EQ(::mkfifo(jsonl.c_str(), 0600), 0);
  const int reader = ::open(jsonl.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Full to the last byte.
  std::vector<char> block(4096, 'x');
  while (::write(reader, block.data(), block.size()) > 0) {
  }
  while (::write(reader, block.data(), 1) > 0) {
  }
  say_hello();
  ASSERT_TRUE(test_common::eventually([&] { return has_open(service_->pid(), jsonl); }));

  service_->send(json{{"id", "cancel-fifo"}, {"type", "cancel-meeting-recording"}, {"recordingId", "fifo"}});
  // Well inside the 5 s a stuck write is given, so the answer did not wait for it.
  auto answer = service_->response("cancel-fifo", 3s, &seen_);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_TRUE(has_open(service_->pid(), jsonl));  // the write still waits
  ASSERT_TRUE(cancel_complete("fifo"));
  EXPECT_FALSE(has_open(service_->pid(), jsonl));
  EXPECT_FALSE(fs::exists(rec / "spool"));
  ::close(reader);

  start("after-fifo", dir_ / "after-fifo", false);
  EXPECT_EQ(stop("after-fifo")["ok"], true);
}

}  // namespace
}  // namespace voxmere::testing
