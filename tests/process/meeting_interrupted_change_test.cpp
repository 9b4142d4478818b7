// A change of several files in a recording folder ended at any step (a kill, the host's second
// SIGTERM, a disk that fails while the change is put back) loses no take: the next operation on the
// folder puts the earlier take back whole from the note the change left, the new take stays
// recoverable from its spool, and a copy set aside is never removed while it is the only one.
// Every file of the folder is compared by its bytes.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting/transcript/transcript.h"
#include "support/flag_file.h"
#include "support/meeting_fixture.h"

namespace voxmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using Contents = std::map<std::string, std::string>;

// Entries left by a change: temporaries, copies aside and its note.
std::vector<std::string> change_leftovers(const Contents& contents) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : contents) {
    if (name.find(".tmp-") != std::string::npos || name.find(".voxmere-change") != std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

class PulseInterruptedChange : public MeetingFixture {
 protected:
  // A whole take into `dir`; the folder as it leaves it.
  Contents record_take(const std::string& recording, const fs::path& dir, bool keep = true) {
    start(recording, dir, keep);
    say_hello();
    await_hello(recording);
    const json stopped = stop(recording);
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    seen_.clear();
    return folder_contents(dir);
  }
  // Sends the stop of `recording` and waits until the service stands at the hold that creates `seen`.
  void stop_until_held(const std::string& recording, const fs::path& seen) {
    service_->send(json{{"id", "stop-" + recording}, {"type", "stop-meeting-recording"}, {"recordingId", recording}});
    const auto deadline = Clock::now() + 120s;
    while (!fs::exists(seen) && Clock::now() < deadline) service_->read_until([](const json&) { return false; }, 100ms, &seen_);
    ASSERT_TRUE(fs::exists(seen)) << service_->stderr_text();
  }
  json retranscribe(const std::string& recording, const fs::path& dir) {
    return request(json{{"id", "re-" + recording},
                        {"type", "retranscribe-meeting-recording"},
                        {"recordingId", recording},
                        {"dir", dir.string()}});
  }
};

TEST_F(PulseInterruptedChange, AReTakeEndedAtAnyStepOfItsCommitLeavesTheEarlierTakeWholeAndItselfRecoverable) {
  struct Step {
    const char* name;
    std::string hold;      // the rename (a path's end) or, with `unlink`, the removal held
    bool unlink = false;
    bool signals = false;  // ended by the host's SIGTERMs rather than a kill
  };
  const Step steps[] = {
      {"before the first rename", "/audio/me.wav"},
      {"after me.wav", "/audio/them.wav"},
      {"after them.wav", "/audio/mixed.wav"},
      {"after the audio, before transcript.md", "/transcript.md"},
      {"after every rename, before the note goes", "/.voxmere-change", true},
      {"two SIGTERMs after me.wav", "/audio/them.wav", false, true},
  };
  int round = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string n = std::to_string(++round);
    const fs::path folder = dir_ / ("take" + n);
    const fs::path seen = dir_ / ("held" + n);
    restart_service({});
    const Contents earlier = record_take("first" + n, folder);
    const std::string kind = step.unlink ? "UNLINK" : "RENAME";
    FlagFile hold(dir_ / ("hold" + n));
    restart_service(hold_faults(kind, step.hold, hold.path, seen));
    const std::string retake = "retake" + n;
    start(retake, folder, true);
    say_hello();
    await_hello(retake);
    stop_until_held(retake, seen);
    if (step.signals) {
      // A second signal counts from a second after the first: sent until the service has gone.
      std::optional<int> status;
      const auto deadline = Clock::now() + 120s;
      while (!status && Clock::now() < deadline) {
        service_->send_signal(SIGTERM);
        status = service_->wait(250ms);
      }
      ASSERT_TRUE(status.has_value()) << service_->stderr_text();
    } else {
      service_->kill_now();
      service_->wait();
    }
    hold.clear();
    // The note of the change is on disk, and the take's spool with it.
    const Contents ended = folder_contents(folder);
    EXPECT_TRUE(ended.contains(".voxmere-change"));
    EXPECT_TRUE(ended.contains("spool/me/000000.wav"));

    restart_service({});
    const json recovered = retranscribe(retake, folder);
    ASSERT_EQ(recovered["ok"], true) << recovered.dump() << service_->stderr_text();
    const Contents after = folder_contents(folder);
    // The earlier take's files, byte for byte (the transcript is made again from its audio).
    for (const auto& [name, bytes] : earlier) {
      if (name.rfind("transcript.", 0) == 0) continue;
      ASSERT_TRUE(after.contains(name)) << name;
      EXPECT_TRUE(after.at(name) == bytes) << name << " is not the earlier take's";
    }
    // The re-take whole beside it, from its own spool.
    for (const char* name : {"me.wav", "them.wav", "mixed.wav"}) {
      const std::string path = std::string("audio/recovered-take-1/") + name;
      ASSERT_TRUE(after.contains(path)) << path;
      EXPECT_GT(after.at(path).size(), 44u) << path;
    }
    EXPECT_EQ(after.at("audio/recovered-take-1/mixed.wav").size(),
              std::max(after.at("audio/recovered-take-1/me.wav").size(),
                       after.at("audio/recovered-take-1/them.wav").size()));
    EXPECT_FALSE(fs::exists(folder / "spool"));
    EXPECT_EQ(change_leftovers(after), std::vector<std::string>{});
    EXPECT_NE(service_->stderr_text().find("undid an interrupted change in " + folder.string()), std::string::npos)
        << service_->stderr_text();
  }
}

TEST_F(PulseInterruptedChange, AFailedRenameWhosePutBacksFailKeepsTheOnlyCopiesAndSaysWhereTheyAre) {
  const fs::path folder = dir_ / "failing";
  const Contents earlier = record_take("first", folder);
  // A disk that fails from the third rename into audio/ on: mixed.wav, then both put-backs.
  restart_service(preload_faults({"VOXMERE_FAULT_RENAME_FAIL_CONTAINS=/audio/", "VOXMERE_FAULT_RENAME_FAIL_SKIP=2"}));
  start("retake", folder, true);
  say_hello();
  await_hello("retake");
  const json failed = stop("retake");
  ASSERT_EQ(failed["ok"], false) << failed.dump();
  const std::string message = failed["error"]["message"];
  const std::string audio = (folder / "audio").string();
  const std::regex said("Failed to write " + audio + "/mixed\\.wav: Input/output error \\(os error 5\\); the folder "
                        "could not be put back: the earlier " + audio + "/them\\.wav is kept as (" + audio +
                        "/them\\.wav\\.tmp-[0-9]+-[0-9]+), the earlier " + audio + "/me\\.wav is kept as (" + audio +
                        "/me\\.wav\\.tmp-[0-9]+-[0-9]+); the recorded audio is kept in " + (folder / "spool").string());
  std::smatch kept;
  ASSERT_TRUE(std::regex_match(message, kept, said)) << message;
  // Each copy named is the earlier take's file.
  EXPECT_TRUE(read_text(kept[1].str()) == earlier.at("audio/them.wav"));
  EXPECT_TRUE(read_text(kept[2].str()) == earlier.at("audio/me.wav"));
  // The host discards the failed take; the disk still fails, so the copies and the note stay.
  cancel("retake");
  EXPECT_TRUE(fs::exists(kept[1].str()));
  EXPECT_TRUE(fs::exists(kept[2].str()));
  EXPECT_TRUE(fs::exists(folder / ".voxmere-change"));

  // The next service on a sound disk puts the earlier take back before anything else: a start and
  // its cancel leave the folder exactly as the earlier take left it.
  restart_service({});
  start("next", folder, true);
  cancel("next");
  EXPECT_EQ(folder_contents(folder), earlier);
}

TEST_F(PulseInterruptedChange, ACancelDuringTheCommitSaysTheTakeWasAlreadyPutInPlace) {
  const fs::path folder = dir_ / "late-cancel";
  const fs::path seen = dir_ / "held";
  FlagFile hold(dir_ / "hold");
  restart_service(hold_faults("RENAME", "/transcript.md", hold.path, seen));
  start("L", folder, true);
  say_hello();
  await_hello("L");
  stop_until_held("L", seen);
  const json cancelled =
      request(json{{"id", "cancel-L"}, {"type", "cancel-meeting-recording"}, {"recordingId", "L"}});
  EXPECT_EQ(cancelled["ok"], false) << cancelled.dump();
  EXPECT_EQ(cancelled["error"]["kind"], "busy") << cancelled.dump();
  EXPECT_EQ(cancelled["error"]["message"],
            "Meeting recording L was already being put in place; it is kept")
      << cancelled.dump();
  hold.clear();
  auto stopped = answer_of("stop-L");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["ok"], true) << stopped->dump();
  EXPECT_TRUE(fs::exists(folder / "audio" / "me.wav"));
  EXPECT_TRUE(fs::exists(folder / "transcript.md"));
}

// A re-transcription and an import into a link L (to m1) whose link is pointed at m2 while they run,
// with a second service recording into m2: each writes only into m1, the folder its claim opened.
TEST_F(PulseInterruptedChange, ARetranscriptionAndAnImportWriteOnlyIntoTheFolderTheyClaimed) {
  struct Row {
    const char* name;
    bool import;  // else a re-transcription of a finished take
  };
  const Row rows[] = {{"re-transcription", false}, {"import", true}};
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string n = std::to_string(++round);
    const fs::path m1 = dir_ / ("m1-" + n), m2 = dir_ / ("m2-" + n), link = dir_ / ("L" + n);
    const fs::path source = silent_wav(dir_ / ("talk" + n + ".wav"));
    fs::create_directory(m2);
    restart_service({});
    if (row.import) {
      fs::create_directory(m1);
    } else {
      record_take("first" + n, m1);
    }
    fs::create_directory_symlink(m1, link);
    const fs::path seen = dir_ / ("opened" + n);
    FlagFile hold(dir_ / ("hold" + n));
    // Held where it first reads its audio: the take's, or the file imported.
    restart_service(preload_faults({"VOXMERE_FAULT_HOLD_MATCH=" + (row.import ? source.filename().string() : "/audio/me.wav"),
                                    "VOXMERE_FAULT_HOLD_WHILE=" + hold.path.string(),
                                    "VOXMERE_FAULT_HOLD_SIGNAL=" + seen.string()}));
    const std::string id = row.import ? "import" : "re";
    json r{{"id", id}, {"recordingId", "A" + n}, {"dir", link.string()}};
    if (row.import) {
      r["type"] = "import-meeting-recording";
      r["sourcePath"] = source.string();
    } else {
      r["type"] = "retranscribe-meeting-recording";
    }
    service_->send(r);
    const auto deadline = Clock::now() + 120s;
    while (!fs::exists(seen) && Clock::now() < deadline) service_->read_until([](const json&) { return false; }, 100ms, &seen_);
    ASSERT_TRUE(fs::exists(seen)) << service_->stderr_text();
    const Contents m1_before = folder_contents(m1);
    // The link now names m2, and a second service records there.
    fs::create_directory_symlink(m2, dir_ / "L.new");
    fs::rename(dir_ / "L.new", link);
    auto other = ServiceProcess::service(dir_ / "models");
    std::vector<json> other_seen;
    other->send(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    ASSERT_TRUE(other->response("sel", 20s, &other_seen).has_value());
    other->send(start_request("B" + n, m2, true));
    auto started = other->response("start-B" + n, 60s, &other_seen);
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no answer");
    say_hello();
    ASSERT_TRUE(other->read_until([](const json& l) { return l.value("event", "") == "meeting-transcript-chunk"; }, 60s,
                                  &other_seen));
    const auto settled = [](Contents contents) {
      std::erase_if(contents, [](const auto& entry) { return entry.first.rfind("spool/", 0) == 0; });
      return contents;
    };
    const Contents m2_before = settled(folder_contents(m2));
    ASSERT_TRUE(m2_before.contains("transcript.jsonl"));

    hold.clear();
    auto answer = service_->response(id, 120s, &seen_);
    ASSERT_TRUE(answer.has_value()) << service_->stderr_text();
    ASSERT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_EQ((*answer)["result"]["transcriptPath"], (link / "transcript.md").string());
    const Contents m1_after = folder_contents(m1);
    EXPECT_TRUE(m1_after.contains("transcript.md"));
    EXPECT_TRUE(m1_after.contains("audio/mixed.wav"));
    if (row.import) {
      EXPECT_FALSE(m1_before.contains("audio/mixed.wav"));
    } else {
      EXPECT_TRUE(m1_after.at("audio/me.wav") == m1_before.at("audio/me.wav"));
    }
    EXPECT_TRUE(settled(folder_contents(m2)) == m2_before) << "m2 changed";
    other->send(json{{"id", "stop-B"}, {"type", "stop-meeting-recording"}, {"recordingId", "B" + n}});
    auto stopped = other->response("stop-B", 60s, &other_seen);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ((*stopped)["ok"], true) << stopped->dump();
    EXPECT_EQ(read_text(m2 / "transcript.jsonl"), m2_before.at("transcript.jsonl"));
    other->close_stdin();
    other->wait();
  }
}

// A take recorded into a folder with another take's lines (and one of the user's) before it is killed
// mid-meeting: the recovery transcribes the killed take from its own audio and puts its lines in the
// place of its partial live lines only; every earlier line stays byte for byte, whether either take
// kept its audio or not.
TEST_F(PulseInterruptedChange, ARecoveryKeepsEveryEarlierLineWhetherOrNotTheTakesKeptTheirAudio) {
  struct Row {
    const char* name;
    bool first_keeps, second_keeps;
    const char* recovered_to;  // where the killed take's audio goes
  };
  const Row rows[] = {
      {"neither keeps its audio", false, false, "audio/"},
      {"only the killed take keeps it", false, true, "audio/"},
      {"both keep it", true, true, "audio/recovered-take-1/"},
  };
  const std::string user_line = "{\"channel\":\"me\",\"endMs\":5,\"startMs\":1,\"text\":\"the user's\"}\n";
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string n = std::to_string(++round);
    const fs::path folder = dir_ / ("lines" + n);
    fs::create_directories(folder);
    std::ofstream(folder / "transcript.jsonl", std::ios::binary) << user_line;
    restart_service({});
    const Contents first = record_take("first" + n, folder, row.first_keeps);
    const std::string earlier = first.at("transcript.jsonl");
    ASSERT_GT(earlier.size(), user_line.size());
    start("killed" + n, folder, row.second_keeps);
    say_hello();
    await_hello("killed" + n);
    service_->kill_now();
    service_->wait();

    restart_service({});
    const json recovered = retranscribe("killed" + n, folder);
    ASSERT_EQ(recovered["ok"], true) << recovered.dump() << service_->stderr_text();
    EXPECT_EQ(recovered["result"]["transcriptEmpty"], false);
    const Contents after = folder_contents(folder);
    const std::string jsonl = after.at("transcript.jsonl");
    // The earlier lines first, unchanged; then the killed take's, as heard from its recovered audio.
    ASSERT_EQ(jsonl.rfind(earlier, 0), 0u) << jsonl;
    std::vector<json> added;
    std::istringstream rest(jsonl.substr(earlier.size()));
    for (std::string line; std::getline(rest, line);) added.push_back(json::parse(line));
    ASSERT_FALSE(added.empty()) << jsonl;
    for (const json& line : added) {
      EXPECT_EQ(line["channel"], "me") << line.dump();
      EXPECT_FALSE(line.value("text", "").empty()) << line.dump();
    }
    // transcript.md is made from all of them: the user's line, the first take's and the killed take's.
    const std::string markdown = after.at("transcript.md");
    EXPECT_NE(markdown.find("Me: the user's"), std::string::npos) << markdown;
    std::size_t said = 0;
    for (std::size_t at = 0; (at = markdown.find("] Me: ", at)) != std::string::npos; ++at) ++said;
    EXPECT_EQ(said, 1 + (std::count(earlier.begin(), earlier.end(), '\n') - 1) + added.size()) << markdown;
    for (const char* name : {"me.wav", "mixed.wav"}) {
      const std::string path = std::string(row.recovered_to) + name;
      ASSERT_TRUE(after.contains(path)) << path;
      EXPECT_GT(after.at(path).size(), 44u) << path;
    }
    for (const auto& [name, bytes] : first) {
      if (name.rfind("audio/", 0) == 0) EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
    }
    EXPECT_FALSE(fs::exists(folder / "spool"));
    EXPECT_EQ(change_leftovers(after), std::vector<std::string>{});
  }
}

// A recovery killed at each step of putting the killed take's audio beside the earlier take's and of
// writing its transcript: the next recovery finishes it, with the take once (never a second folder)
// and the earlier take's files and lines as they were.
TEST_F(PulseInterruptedChange, ARecoveryEndedAtAnyStepIsFinishedByTheNext) {
  const char* const holds[] = {"/recovered-take-1/me.wav", "/recovered-take-1/mixed.wav", "/transcript.md"};
  int round = 0;
  for (const char* held : holds) {
    SCOPED_TRACE(held);
    const std::string n = std::to_string(++round);
    const fs::path folder = dir_ / ("recovery" + n);
    restart_service({});
    const Contents first = record_take("first" + n, folder);
    start("killed" + n, folder, true);
    say_hello();
    await_hello("killed" + n);
    service_->kill_now();
    service_->wait();

    const fs::path seen = dir_ / ("held" + n);
    FlagFile hold(dir_ / ("hold" + n));
    restart_service(hold_faults("RENAME", held, hold.path, seen));
    service_->send(json{{"id", "re"}, {"type", "retranscribe-meeting-recording"}, {"recordingId", "killed" + n},
                        {"dir", folder.string()}});
    const auto deadline = Clock::now() + 120s;
    while (!fs::exists(seen) && Clock::now() < deadline) service_->read_until([](const json&) { return false; }, 100ms, &seen_);
    ASSERT_TRUE(fs::exists(seen)) << service_->stderr_text();
    service_->kill_now();
    service_->wait();
    hold.clear();

    restart_service({});
    const json recovered = retranscribe("killed" + n, folder);
    ASSERT_EQ(recovered["ok"], true) << recovered.dump() << service_->stderr_text();
    const Contents after = folder_contents(folder);
    for (const auto& [name, bytes] : first) {
      if (name == "transcript.md") continue;
      ASSERT_TRUE(after.contains(name)) << name;
      if (name == "transcript.jsonl") {
        EXPECT_EQ(after.at(name).rfind(bytes, 0), 0u) << after.at(name);
      } else {
        EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
      }
    }
    for (const char* name : {"me.wav", "them.wav", "mixed.wav"}) {
      EXPECT_TRUE(after.contains(std::string("audio/recovered-take-1/") + name)) << name;
    }
    EXPECT_FALSE(fs::exists(folder / "audio" / "recovered-take-2"));
    EXPECT_GT(after.at("transcript.jsonl").size(), first.at("transcript.jsonl").size());
    EXPECT_FALSE(fs::exists(folder / "spool"));
    EXPECT_EQ(change_leftovers(after), std::vector<std::string>{});
  }
}

// A deferred pass killed while it puts its transcript in place, and after it has (before its spool is
// gone): the next re-transcription undoes a half rewrite and transcribes the take from its spool, or
// keeps the transcript the pass wrote, byte for byte; the user's lines stay either way.
TEST_F(PulseInterruptedChange, ADeferredPassEndedAtAnyStepKeepsTheUsersLinesAndWhatItWrote) {
  struct Step {
    const char* name;
    const char* how;       // how the rename held is named: "MATCH" (its end) or "CONTAINS"
    const char* hold;
    bool pass_wrote;       // its transcript.jsonl was whole in place before the kill
  };
  const Step steps[] = {
      {"between its transcript.jsonl and transcript.md", "MATCH", "/transcript.md", false},
      {"after its transcript, before its spool is gone", "CONTAINS", "/spool.tmp-", true},
  };
  const std::string user = "# notes\n" + std::string(R"({"channel":"them","endMs":900,"startMs":100,"text":"earlier"})") + "\n";
  const fs::path models = plateau_models(dir_.path());
  int round = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string n = std::to_string(++round);
    const fs::path folder = dir_ / ("pass" + n);
    fs::create_directories(folder);
    std::ofstream(folder / "transcript.jsonl", std::ios::binary) << user;
    const fs::path seen = dir_ / ("held" + n);
    const fs::path hold_path = dir_ / ("hold" + n);
    service_->close_stdin();
    service_->wait();
    service_ = ServiceProcess::service(models, hold_faults("RENAME", step.hold, hold_path, seen, step.how));
    seen_.clear();
    ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    const std::string id = "pass" + n;
    start(id, folder, false);
    ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", pulse::kMicDescription}});
    ok(json{{"id", "dictate"}, {"type", "start-recording"}});
    pulse::Child player(sentence_player(kFeed, plateau_hello_f32()));
    ASSERT_TRUE(player.wait(120s).has_value());
    // Stopped while the dictation runs: nothing of the meeting was transcribed live.
    const json stopped = stop(id);
    ASSERT_EQ(stopped["result"]["pendingTranscription"], true) << stopped.dump();
    // Held from now on: the pass waits for the dictation to end.
    FlagFile hold(hold_path);
    request(json{{"id", "undictate"}, {"type", "stop-recording"}});
    const auto deadline = Clock::now() + 120s;
    while (!fs::exists(seen) && Clock::now() < deadline) service_->read_until([](const json&) { return false; }, 100ms, &seen_);
    ASSERT_TRUE(fs::exists(seen)) << service_->stderr_text();
    service_->kill_now();
    service_->wait();
    hold.clear();
    const std::string at_kill = read_text(folder / "transcript.jsonl");
    // Half put in place, its note is there; whole, the note is gone.
    EXPECT_EQ(fs::exists(folder / ".voxmere-change"), !step.pass_wrote);

    service_ = ServiceProcess::service(models);
    seen_.clear();
    ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    const json recovered = retranscribe(id, folder);
    ASSERT_EQ(recovered["ok"], true) << recovered.dump() << service_->stderr_text();
    const std::string jsonl = read_text(folder / "transcript.jsonl");
    if (step.pass_wrote) EXPECT_EQ(jsonl, at_kill);
    ASSERT_EQ(jsonl.rfind(user, 0), 0u) << jsonl;
    std::istringstream rest(jsonl.substr(user.size()));
    int lines = 0;
    for (std::string line; std::getline(rest, line); ++lines) {
      EXPECT_TRUE(heard_plateau_hello(json::parse(line).value("text", ""))) << line;
    }
    EXPECT_GT(lines, 0) << jsonl;
    auto chunks = meeting::read_jsonl_chunks(folder);
    ASSERT_TRUE(chunks.has_value());
    EXPECT_EQ(read_text(folder / "transcript.md"), meeting::transcript::render_markdown(*chunks));
    EXPECT_FALSE(fs::exists(folder / "spool"));
    EXPECT_EQ(change_leftovers(folder_contents(folder)), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace voxmere::testing
