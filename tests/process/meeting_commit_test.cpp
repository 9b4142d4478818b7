// How a stop puts a take in place and clears its spool, seen from the folder byte for byte: a re-take
// that cannot put one of its files in place leaves the earlier take as it was (and so does the cancel
// that follows); a spool is gone in one step, so a kill in the middle of its deletion leaves nothing
// half recovered; a later take's spool never replaces an earlier take's audio; a user's file that only
// looks like a temporary stays; a finalize held on a sync keeps the audio no line covers; and a
// stop goes to the folder its recording claimed, wherever a link points by then.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/flag_file.h"
#include "support/meeting_fixture.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Sets or clears the immutable flag of `path`; false where the file system has none.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Entries of `dir` whose name starts with `prefix`.
std::vector<std::string> entries_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

class PulseTakeCommit : public MeetingFixture {
 protected:
  // A whole take into `dir` that keeps its audio; the folder as it leaves it.
  std::map<std::string, std::string> record_take(const std::string& recording, const fs::path& dir, bool keep = true) {
    start(recording, dir, keep);
    say_hello();
    await_hello(recording);
    const json stopped = stop(recording);
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    seen_.clear();
    return folder_contents(dir);
  }
  // Every entry of `earlier` is in `now` with the same bytes.
  static void expect_kept(const std::map<std::string, std::string>& earlier,
                          const std::map<std::string, std::string>& now) {
    for (const auto& [name, bytes] : earlier) {
      ASSERT_TRUE(now.contains(name)) << name;
      EXPECT_TRUE(now.at(name) == bytes) << name << " changed";
    }
  }
};

TEST_F(PulseTakeCommit, AReTakeThatCannotPutAFileInPlaceLeavesTheEarlierTakeAndSoDoesItsCancel) {
  struct Case {
    const char* name;
    const char* failing;  // the file the stop names, relative to the folder
    std::vector<std::string> env;  // the re-take's service
    std::function<bool(const fs::path&)> prepare;  // what the user did between the takes; false: cannot here
    std::string error;  // the system's words
  };
  const Case cases[] = {
      {"a nearly full disk for transcript.md", "transcript.md",
       preload_faults({"VOXMERE_FAULT_ENOSPC_MATCH=/transcript.md.tmp-"}), [](const fs::path&) { return true; },
       "No space left on device (os error 28)"},
      {"the last rename fails, after the audio's", "transcript.md",
       preload_faults({"VOXMERE_FAULT_RENAME_FAIL_MATCH=/transcript.md"}), [](const fs::path&) { return true; },
       "Input/output error (os error 5)"},
      {"the user's folder named transcript.md", "transcript.md", {},
       [](const fs::path& dir) {
         fs::remove(dir / "transcript.md");
         fs::create_directory(dir / "transcript.md");
         std::ofstream(dir / "transcript.md" / "notes.txt") << "mine";
         return true;
       },
       "Is a directory (os error 21)"},
      {"a folder at audio/them.wav", "audio/them.wav", {},
       [](const fs::path& dir) {
         fs::remove(dir / "audio" / "them.wav");
         fs::create_directory(dir / "audio" / "them.wav");
         return true;
       },
       "Is a directory (os error 21)"},
      {"an immutable audio/mixed.wav", "audio/mixed.wav", {},
       [](const fs::path& dir) { return set_immutable(dir / "audio" / "mixed.wav", true); },
       "Operation not permitted (os error 1)"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++round);
    const fs::path folder = dir_ / ("take" + n);
    // The folder can be removed again, also when an assertion ends the row.
    struct Mutable {
      fs::path file;
      ~Mutable() { set_immutable(file, false); }
    } mutable_again{folder / "audio" / "mixed.wav"};
    restart_service({});
    record_take("first" + n, folder);
    if (!c.prepare(folder)) {
      std::cerr << "skipped: " << c.name << " cannot be made here\n";
      continue;
    }
    const auto before = folder_contents(folder);
    restart_service(c.env);
    const std::string retake = "retake" + n;
    start(retake, folder, true);
    say_hello();
    await_hello(retake);
    const json failed = stop(retake);
    ASSERT_EQ(failed["ok"], false) << failed.dump();
    const std::string message = failed["error"]["message"];
    EXPECT_EQ(message, "Failed to write " + (folder / c.failing).string() + ": " + c.error +
                           "; the recorded audio is kept in " + (folder / "spool").string())
        << message;
    // Nothing of the earlier take was replaced, and the new take's spool is kept for it.
    // (transcript.jsonl has the new take's lines after the earlier take's, until the cancel.)
    auto after_stop = folder_contents(folder);
    ASSERT_EQ(after_stop.at("transcript.jsonl").rfind(before.at("transcript.jsonl"), 0), 0u);
    after_stop["transcript.jsonl"] = before.at("transcript.jsonl");
    expect_kept(before, after_stop);
    EXPECT_TRUE(after_stop.contains("spool/me/000000.wav"));
    EXPECT_TRUE(entries_starting(folder / "audio", "me.wav.tmp").empty());
    // The host discards the failed take: the folder is the earlier take's, byte for byte.
    cancel(retake);
    EXPECT_EQ(folder_contents(folder), before);
  }
}

TEST_F(PulseTakeCommit, AKillWhileTheSpoolIsDeletedLeavesNoHalfSpoolAndTheMixOfBothChannels) {
  const fs::path folder = dir_ / "killed";
  const fs::path held = dir_ / "unlink.held";
  FlagFile hold(dir_ / "unlink.hold");
  // The microphone's segments go first; the deletion is held at the system audio's.
  restart_service(hold_faults("UNLINK", "/them/000000.wav", hold.path, held));
  start("K", folder, true);
  say_hello();
  await_hello("K");
  service_->send(json{{"id", "stop-K"}, {"type", "stop-meeting-recording"}, {"recordingId", "K"}});
  const auto deadline = Clock::now() + 60s;
  while (!fs::exists(held) && Clock::now() < deadline) service_->read_line(100ms);
  ASSERT_TRUE(fs::exists(held)) << service_->stderr_text();
  service_->kill_now();
  service_->wait();
  // The spool was taken away whole before any of it was removed: nothing is left to recover.
  EXPECT_FALSE(fs::exists(folder / "spool"));
  const auto aside = entries_starting(folder, "spool.tmp-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_FALSE(fs::exists(folder / aside[0] / "me" / "000000.wav"));
  EXPECT_TRUE(fs::exists(folder / aside[0] / "them" / "000000.wav"));
  hold.clear();
  const auto taken = folder_contents(folder);
  const std::string mixed = taken.at("audio/mixed.wav");
  const std::string me = taken.at("audio/me.wav");
  const std::string them = taken.at("audio/them.wav");
  ASSERT_GT(me.size(), 44u);
  ASSERT_GT(them.size(), 44u);
  EXPECT_EQ(mixed.size(), std::max(me.size(), them.size()));

  // The re-transcription that the host asks for next finds the take whole, and the leftover goes.
  restart_service({});
  auto r = request(json{{"id", "re"},
                        {"type", "retranscribe-meeting-recording"},
                        {"recordingId", "K"},
                        {"dir", folder.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const auto after = folder_contents(folder);
  EXPECT_TRUE(entries_starting(folder, "spool").empty());
  EXPECT_EQ(after.at("audio/mixed.wav"), mixed);
  EXPECT_EQ(after.at("audio/me.wav"), me);
  EXPECT_EQ(after.at("audio/them.wav"), them);
}

TEST_F(PulseTakeCommit, ARecoveredReTakeGoesBesideTheEarlierTakesAudio) {
  const fs::path folder = dir_ / "two-takes";
  const auto first = record_take("first", folder);
  // The re-take keeps no audio; the service ends before its spool is gone.
  start("second", folder, false);
  say_hello();
  await_hello("second");
  service_->kill_now();
  service_->wait();
  ASSERT_TRUE(fs::exists(folder / "spool" / "me" / "000000.wav"));

  restart_service({});
  auto r = request(json{{"id", "re"},
                        {"type", "retranscribe-meeting-recording"},
                        {"recordingId", "second"},
                        {"dir", folder.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const auto after = folder_contents(folder);
  for (const char* name : {"audio/me.wav", "audio/them.wav", "audio/mixed.wav"}) {
    EXPECT_TRUE(after.at(name) == first.at(name)) << name << " was replaced";
  }
  // The re-take's audio is kept beside it, whole.
  for (const char* name : {"me.wav", "them.wav", "mixed.wav"}) {
    const std::string path = std::string("audio/recovered-take-1/") + name;
    ASSERT_TRUE(after.contains(path)) << path;
    EXPECT_GT(after.at(path).size(), 44u) << path;
  }
  EXPECT_FALSE(fs::exists(folder / "spool"));
  // The transcript is the earlier take's audio transcribed again (its words as read from 16-bit files).
  EXPECT_NE(after.at("transcript.md").find("] Me: "), std::string::npos) << after.at("transcript.md");
}

TEST_F(PulseTakeCommit, AUsersTemporaryLookingFilesInTheSpoolSurviveAStop) {
  const fs::path folder = dir_ / "user-tmp";
  start("U", folder, true);
  const std::map<std::string, std::string> users{{"spool/me/000000.wav.tmp", "the user's me"},
                                                 {"spool/them/4242424.wav.tmp", "the user's them"}};
  for (const auto& [name, bytes] : users) {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << bytes;
  }
  say_hello();
  await_hello("U");
  const json stopped = stop("U");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  const auto after = folder_contents(folder);
  for (const auto& [name, bytes] : users) {
    ASSERT_TRUE(after.contains(name)) << name;
    EXPECT_EQ(after.at(name), bytes) << name;
  }
  // The spool holds the user's files and nothing of the recording.
  std::vector<std::string> spool;
  for (const auto& [name, bytes] : after) {
    if (name.rfind("spool", 0) == 0 && name.back() != '/') spool.push_back(name);
  }
  EXPECT_EQ(spool, (std::vector<std::string>{"spool/me/000000.wav.tmp", "spool/them/4242424.wav.tmp"}));
  // That is no unrecovered recording: the folder takes the next one.
  start("U2", folder, true);
  EXPECT_EQ(stop("U2")["ok"], true);
}

TEST_F(PulseTakeCommit, AFinalizeHeldOnASyncKeepsTheSpoolOfARecordingThatKeepsNoAudio) {
  const fs::path folder = dir_ / "held-sync";
  const fs::path held = dir_ / "sync.held";
  FlagFile hold(dir_ / "sync.hold");
  hold.clear();
  restart_service(hold_faults("SYNC", (folder / "spool" / "me").string() + "/0", hold.path, held));
  start("S", folder, false);
  say_hello();
  await_hello("S");
  // From now on the microphone's segment cannot be synced: its final sync at the stop is held.
  std::ofstream(hold.path) << "on";
  const json stopped =
      request(json{{"id", "stop-S"}, {"type", "stop-meeting-recording"}, {"recordingId", "S"}}, 180s);
  ASSERT_EQ(stopped["ok"], false) << stopped.dump();
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(stopped["error"]["message"], "Meeting finalize timed out; the recording may be incomplete; the recorded "
                                         "audio is kept in " + (folder / "spool").string());
  // Nothing of it was deleted under the held write.
  EXPECT_TRUE(fs::exists(folder / "spool" / "me" / "000000.wav"));
  EXPECT_TRUE(fs::exists(folder / "spool" / "them" / "000000.wav"));
  hold.clear();
  // Recoverable: the re-transcription transcribes what the microphone spooled.
  auto r = request(json{{"id", "re"},
                        {"type", "retranscribe-meeting-recording"},
                        {"recordingId", "S"},
                        {"dir", folder.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["transcriptEmpty"], false);
  // The microphone's words (as the model reads them from 16-bit files) are in the transcript.
  EXPECT_NE(read_text(folder / "transcript.md").find("] Me: "), std::string::npos) << read_text(folder / "transcript.md");
  EXPECT_FALSE(fs::exists(folder / "spool"));
}

// A recording into a link L (to m1) whose link is pointed at m2 while another service records into
// m2: each stop takes its own recording's spool, from the folder its claim opened.
TEST_F(PulseTakeCommit, AStopUsesTheFolderItsRecordingClaimedWhereverTheLinkPointsNow) {
  const fs::path m1 = dir_ / "m1", m2 = dir_ / "m2", link = dir_ / "L";
  fs::create_directory(m1);
  fs::create_directory(m2);
  fs::create_directory_symlink(m1, link);
  start("A", link, true);
  say_hello();
  await_hello("A");
  // The link now names m2, and a second service records there.
  fs::create_directory_symlink(m2, dir_ / "L.new");
  fs::rename(dir_ / "L.new", link);
  auto other = ServiceProcess::service(dir_ / "models");
  std::vector<json> other_seen;
  other->send(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  ASSERT_TRUE(other->response("sel", 120s, &other_seen).has_value());
  other->send(start_request("B", m2, true));
  auto started = other->response("start-B", 60s, &other_seen);
  ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no answer");
  say_hello();
  ASSERT_TRUE(fs::exists(m2 / "spool" / "me" / "000000.wav"));

  const json stopped = stop("A");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  // The host is told the path it named; the files are in m1, made from m1's spool alone.
  EXPECT_EQ(stopped["result"]["transcriptPath"], (link / "transcript.md").string());
  EXPECT_TRUE(fs::exists(m1 / "audio" / "me.wav"));
  EXPECT_TRUE(fs::exists(m1 / "transcript.md"));
  EXPECT_FALSE(fs::exists(m1 / "spool"));
  EXPECT_FALSE(fs::exists(m2 / "audio"));
  EXPECT_TRUE(fs::exists(m2 / "spool" / "me" / "000000.wav"));

  other->send(json{{"id", "stop-B"}, {"type", "stop-meeting-recording"}, {"recordingId", "B"}});
  auto second = other->response("stop-B", 60s, &other_seen);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["ok"], true) << second->dump();
  EXPECT_TRUE(fs::exists(m2 / "audio" / "me.wav"));
  EXPECT_FALSE(fs::exists(m2 / "spool"));
  other->close_stdin();
  other->wait();
}

// The same move, then a cancel: A's take is taken back from m1 alone (its lines there, those written
// after the move included, and its spool), and m2 with B's recording under way stays as it was.
TEST_F(PulseTakeCommit, ACancelTakesBackOnlyInTheFolderItsRecordingClaimedWhereverTheLinkPointsNow) {
  const fs::path m1 = dir_ / "m1", m2 = dir_ / "m2", link = dir_ / "L";
  const std::string user_line = "{\"channel\":\"me\",\"endMs\":5,\"startMs\":1,\"text\":\"the user's\"}\n";
  for (const fs::path& folder : {m1, m2}) {
    fs::create_directory(folder);
    std::ofstream(folder / "notes.txt") << "mine";
    std::ofstream(folder / "transcript.jsonl", std::ios::binary) << user_line;
  }
  fs::create_directory_symlink(m1, link);
  const auto m1_before = folder_contents(m1);
  start("A", link, true);
  say_hello();
  await_hello("A");
  fs::create_directory_symlink(m2, dir_ / "L.new");
  fs::rename(dir_ / "L.new", link);
  auto other = ServiceProcess::service(dir_ / "models");
  std::vector<json> other_seen;
  other->send(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  ASSERT_TRUE(other->response("sel", 120s, &other_seen).has_value());
  other->send(start_request("B", m2, true));
  auto started = other->response("start-B", 60s, &other_seen);
  ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no answer");
  // Both recordings hear it: A's line goes to m1, B's to m2.
  say_hello();
  await_hello("A");
  auto b_line = other->read_until(
      [](const json& l) { return l.value("event", "") == "meeting-transcript-chunk" && l.value("recordingId", "") == "B"; },
      120s, &other_seen);
  ASSERT_TRUE(b_line.has_value());
  const auto lines = [](const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto m1_lines = lines(m1 / "transcript.jsonl");
  ASSERT_EQ(m1_lines.size(), 3u) << read_text(m1 / "transcript.jsonl");
  EXPECT_TRUE(heard_hello(json::parse(m1_lines[2]).value("text", ""))) << m1_lines[2];
  const auto m2_lines = lines(m2 / "transcript.jsonl");
  ASSERT_EQ(m2_lines.size(), 2u) << read_text(m2 / "transcript.jsonl");
  const json b_written = json::parse(m2_lines[1]);
  EXPECT_EQ(b_written["text"], (*b_line)["text"]);
  EXPECT_EQ(b_written["channel"], (*b_line)["channel"]);
  ASSERT_TRUE(fs::exists(m2 / "spool" / "me" / "000000.wav"));
  // m2 as B has it, but for the spool that B is still writing.
  const auto settled = [](std::map<std::string, std::string> contents) {
    std::erase_if(contents, [](const auto& entry) { return entry.first.rfind("spool/", 0) == 0; });
    return contents;
  };
  const auto m2_before = settled(folder_contents(m2));

  const json cancelled = cancel("A");
  EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_TRUE(folder_contents(m1) == m1_before) << "m1 is not as it was before the take";
  EXPECT_TRUE(settled(folder_contents(m2)) == m2_before) << "m2 changed";
  EXPECT_TRUE(fs::exists(m2 / "spool" / "me" / "000000.wav"));

  // B's recording is whole: its stop keeps its audio and its line.
  other->send(json{{"id", "stop-B"}, {"type", "stop-meeting-recording"}, {"recordingId", "B"}});
  auto second = other->response("stop-B", 60s, &other_seen);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["ok"], true) << second->dump();
  EXPECT_TRUE(fs::exists(m2 / "audio" / "me.wav"));
  EXPECT_EQ(lines(m2 / "transcript.jsonl"), m2_lines);
  EXPECT_FALSE(fs::exists(m2 / "spool"));
  EXPECT_EQ(read_text(m2 / "notes.txt"), "mine");
  other->close_stdin();
  other->wait();
}

}  // namespace
}  // namespace voxmere::testing
