// A change of several files in a recording folder ended at any step (a kill, the host's second
// SIGTERM, a disk that fails while the change is put back) loses no take: the next operation on the
// folder puts the earlier take back whole from the note the change left, the new take stays
// recoverable from its spool, and a copy set aside is never removed while it is the only one.
// Every file of the folder is compared by its bytes.
#include <csignal>
#include <regex>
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
    restart_service(preload_faults({"VOXMERE_FAULT_" + kind + "_HOLD_MATCH=" + step.hold,
                                    "VOXMERE_FAULT_" + kind + "_HOLD_WHILE=" + hold.path.string(),
                                    "VOXMERE_FAULT_" + kind + "_HOLD_SEEN=" + seen.string()}));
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
  restart_service(preload_faults({"VOXMERE_FAULT_RENAME_HOLD_MATCH=/transcript.md",
                                  "VOXMERE_FAULT_RENAME_HOLD_WHILE=" + hold.path.string(),
                                  "VOXMERE_FAULT_RENAME_HOLD_SEEN=" + seen.string()}));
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

}  // namespace
}  // namespace voxmere::testing
