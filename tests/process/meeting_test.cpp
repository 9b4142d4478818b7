// Meeting recordings as the host sees them, against the private PulseAudio daemon (the session and
// its scripted sentence: support/meeting_fixture.h).
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting/spool/reader.h"
#include "meeting/spool/recovery.h"
#include "meeting/spool/writer.h"
#include "service/stop_signals.h"
#include "support/flag_file.h"
#include "support/meeting_fixture.h"
#include "support/model_dirs.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/tmpfs.h"
#include "support/wav_bytes.h"

namespace voxmere::testing {
namespace {

// The rate the microphone's stream was built at again after it was found missing, 0 while it is not.
// Searched by hand: a regular expression spanning the lines between recurses once per line and
// overflows the stack on a long log.
int rate_rebuilt_after_unplug(const std::string& err) {
  const auto missing = err.find("not found\n");
  if (missing == std::string::npos) return 0;
  const std::string mark = "stream (re)built at ";
  const auto built = err.find(mark, missing);
  return built == std::string::npos ? 0 : std::atoi(err.c_str() + built + mark.size());
}
// Waits (bounded) for that rebuild, which must be at the fixture's 16 kHz: a stream at another rate
// resamples the scripted speech. A failure carries the service's log and the server's.
::testing::AssertionResult waited_for_rebuild_after_unplug(ServiceProcess& service) {
  int rate = 0;
  pulse::wait_until([&] { return (rate = rate_rebuilt_after_unplug(service.stderr_text())) != 0; },
                    std::chrono::seconds(120));
  if (rate == 16000) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (rate == 0) {
    failure << "not rebuilt within 120 s\n";
  } else {
    failure << "rebuilt at " << rate << " Hz\n";
  }
  return failure << service.stderr_text() << pulse::server_log_tail();
}

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using MeetingRecording = MeetingFixture;

TEST_F(MeetingRecording, RequestsForARecordingThatIsNotThere) {
  auto stopped = stop("ghost");
  EXPECT_EQ(stopped["error"], json({{"kind", "busy"}, {"message", "No matching meeting recording in progress"}}));
  auto retried = request(json{{"id", "retry"}, {"type", "retry-meeting-microphone"}, {"recordingId", "ghost"}});
  EXPECT_EQ(retried["error"], json({{"kind", "busy"}, {"message", "Recording is no longer active"}}));
  EXPECT_EQ(ok(json{{"id", "rearm"}, {"type", "rearm-meeting-capture"}, {"recordingId", "ghost"}}), nullptr);
  // Cancel always succeeds and touches nothing it did not create.
  EXPECT_EQ(ok(json{{"id", "cancel"}, {"type", "cancel-meeting-recording"}, {"recordingId", "ghost"}}), nullptr);
  EXPECT_TRUE(has_event([](const json& e) {
    return e == json::parse(R"({"event":"meeting-recording-state","recordingId":"ghost","state":"idle"})");
  }));
}

// What a stop leaves, with and without the audio kept, and for a recording that heard nothing.
TEST_F(MeetingRecording, StopLeavesTranscriptFilesAndTheKeptAudio) {
  struct Case {
    const char* recording;
    bool keep;
    bool speak;
  };
  for (const Case c : {Case{"kept", true, true}, Case{"dropped", false, true}, Case{"silent", true, false}}) {
    SCOPED_TRACE(c.recording);
    const fs::path rec = dir_ / c.recording;
    start(c.recording, rec, c.keep);
    const auto t0 = Clock::now();
    if (c.speak) {
      say_hello();
      await_hello(c.recording);
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    const double recorded = std::chrono::duration<double>(Clock::now() - t0).count();
    auto answer = stop(c.recording);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const auto& result = answer["result"];
    EXPECT_EQ(result["transcriptPath"], (rec / "transcript.md").string());
    EXPECT_EQ(result["transcriptEmpty"], !c.speak);
    EXPECT_EQ(result["pendingTranscription"], false);
    std::vector<std::string> audio;
    if (c.keep) {
      audio = {(rec / "audio" / "me.wav").string(), (rec / "audio" / "them.wav").string(),
               (rec / "audio" / "mixed.wav").string()};
    }
    EXPECT_EQ(result["audioPaths"], json(audio));
    EXPECT_FALSE(fs::exists(rec / "spool"));
    EXPECT_EQ(fs::exists(rec / "audio"), c.keep);

    std::ifstream md_in(rec / "transcript.md");
    const std::string md((std::istreambuf_iterator<char>(md_in)), std::istreambuf_iterator<char>());
    if (c.speak) {
      EXPECT_TRUE(std::regex_match(md, hello_markdown())) << md;
      std::ifstream jsonl(rec / "transcript.jsonl");
      std::string line;
      ASSERT_TRUE(std::getline(jsonl, line));
      EXPECT_TRUE(heard_hello(json::parse(line).value("text", ""))) << line;
      EXPECT_EQ(json::parse(line)["channel"], "me");
      EXPECT_FALSE(std::getline(jsonl, line));
    } else {
      EXPECT_EQ(md, "");
    }
    if (c.keep) {
      // Nothing of the microphone is lost: the channel file spans the whole recording.
      EXPECT_GE(wav_seconds(rec / "audio" / "me.wav"), recorded - 0.5);
      EXPECT_GE(fs::file_size(rec / "audio" / "mixed.wav"), fs::file_size(rec / "audio" / "me.wav"));
    }
    EXPECT_TRUE(has_event([&](const json& e) {
      return e.value("event", "") == "meeting-recording-state" && e.value("recordingId", "") == c.recording &&
             e.value("state", "") == "idle";
    }));
  }
}

TEST_F(MeetingRecording, LevelEventsTickEvery75msUntilTheStop) {
  start("levels", dir_ / "levels", false);
  seen_.clear();
  const auto t0 = Clock::now();
  say_hello();
  read_for(300ms);
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<json> levels;
  for (const auto& l : seen_) {
    if (l.value("event", "") == "audio-level") levels.push_back(l);
  }
  // About one event per 75 ms; generous bounds for a loaded machine.
  EXPECT_GE(static_cast<double>(levels.size()), span / 0.075 * 0.5) << levels.size() << " in " << span << " s";
  EXPECT_LE(static_cast<double>(levels.size()), span / 0.075 * 1.5 + 2);
  std::uint64_t last_callbacks = 0;
  double loudest = 0;
  for (const auto& l : levels) {
    std::set<std::string> keys;
    for (auto it = l.begin(); it != l.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"event", "micCallbacks", "rms", "systemRms"}));
    EXPECT_EQ(l["systemRms"], 0.0);
    EXPECT_GE(l["micCallbacks"].get<std::uint64_t>(), last_callbacks);
    last_callbacks = l["micCallbacks"].get<std::uint64_t>();
    loudest = std::max(loudest, l["rms"].get<double>());
  }
  EXPECT_GT(last_callbacks, 10u);
  EXPECT_GT(loudest, 0.01);
  ASSERT_EQ(stop("levels")["ok"], true);
  read_for(500ms);  // events queued before the response may still come
  seen_.clear();
  read_for(1000ms);
  for (const auto& l : seen_) EXPECT_NE(l.value("event", ""), "audio-level") << l.dump();
}

// A start is refused while another is starting; a start without its microphone times out and frees
// the slot for the next one.
TEST_F(MeetingRecording, StartRefusalsAndTheMicrophoneTimeout) {
  service_->send(start_request("absent", dir_ / "absent", true, "USB Headset"));
  auto busy = request(start_request("second", dir_ / "second", true));
  EXPECT_EQ(busy["error"], json({{"kind", "busy"}, {"message", "A meeting recording is already in progress"}}));
  auto timed_out = service_->response("start-absent", 120s, &seen_);
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ((*timed_out)["error"],
            json({{"kind", "microphone-start-timeout"},
                  {"message", "The microphone did not start. Check your input device and try recording again."}}));
  EXPECT_TRUE(has_event([](const json& e) {
    return e.value("recordingId", "") == "absent" && e.value("state", "") == "error" &&
           e.value("message", "").rfind("The microphone did not start.", 0) == 0;
  }));
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  const std::string err = service_->stderr_text();
  EXPECT_NE(err.find("retrying in 1000ms: Input device 'USB Headset' not found"), std::string::npos);
  start("after", dir_ / "after", false);
  EXPECT_EQ(stop("after")["ok"], true);
}

// Cancel deletes only what the recording wrote: a folder the user had keeps the user's files, a
// folder the start created goes.
TEST_F(MeetingRecording, CancelRemovesOnlyWhatTheRecordingCreated) {
  const fs::path own = dir_ / "own";
  fs::create_directories(own);
  std::ofstream(own / "notes.txt") << "agenda";
  start("own", own, true);
  say_hello();
  await_hello("own");
  EXPECT_TRUE(fs::exists(own / "transcript.jsonl"));
  EXPECT_TRUE(fs::exists(own / "spool"));
  EXPECT_EQ(ok(json{{"id", "c1"}, {"type", "cancel-meeting-recording"}, {"recordingId", "own"}}), nullptr);
  ASSERT_TRUE(cancel_complete("own"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(own)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  std::ifstream notes(own / "notes.txt");
  std::string text;
  notes >> text;
  EXPECT_EQ(text, "agenda");

  const fs::path fresh = dir_ / "fresh" / "rec";
  start("fresh", fresh, true);
  std::this_thread::sleep_for(1500ms);  // a batch reaches the spool
  EXPECT_EQ(ok(json{{"id", "c2"}, {"type", "cancel-meeting-recording"}, {"recordingId", "fresh"}}), nullptr);
  ASSERT_TRUE(cancel_complete("fresh"));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(stop("fresh")["error"]["message"], "No matching meeting recording in progress");
}

// A cancel while the start still waits for the microphone: the start ends with an error instead of
// installing a recording over a deleted folder, and the slot is free again.
TEST_F(MeetingRecording, CancelDuringStartEndsThatStart) {
  service_->send(start_request("early", dir_ / "early", true, "USB Headset"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ok(json{{"id", "c"}, {"type", "cancel-meeting-recording"}, {"recordingId", "early"}}), nullptr);
  auto started = service_->response("start-early", 120s, &seen_);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["ok"], false);
  EXPECT_EQ((*started)["error"]["kind"], "busy");
  EXPECT_EQ((*started)["error"]["message"], "Meeting recording was cancelled while it was starting");
  EXPECT_FALSE(fs::exists(dir_ / "early"));
  EXPECT_EQ(stop("early")["error"]["message"], "No matching meeting recording in progress");
  start("next", dir_ / "next", false);
  EXPECT_EQ(stop("next")["ok"], true);
}

// The microphone disappears mid-meeting and comes back: the capture rebuilds itself on the same
// channel, and what is said after the return is transcribed.
TEST_F(MeetingRecording, UnpluggedMicrophoneIsRebuiltWhenItReturns) {
  const fs::path rec = dir_ / "unplug";
  start("unplug", rec, true);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(1500ms);
  mic_.reset();
  const auto unplugged = Clock::now();
  ASSERT_TRUE(service_->wait_stderr("retrying in 1000ms: Input device 'Meeting_Mic' not found", 120s));
  std::this_thread::sleep_for(1000ms);
  plug();
  ASSERT_TRUE(mic_->loaded());
  ASSERT_TRUE(waited_for_rebuild_after_unplug(*service_));
  const auto replugged = Clock::now();
  say_hello();
  await_hello("unplug");
  const auto stopped = Clock::now();
  auto answer = stop("unplug");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  using secs = std::chrono::duration<double>;
  const double expected = secs(unplugged - t0).count() + secs(stopped - replugged).count();
  EXPECT_GE(wav_seconds(rec / "audio" / "me.wav"), expected - 1.0);
  EXPECT_LE(wav_seconds(rec / "audio" / "me.wav"), secs(stopped - t0).count() + 1.0);
}

// First sample at or above 0.99 (the scripted stretch of 1.0) after `from` seconds of a 16-bit mono
// 16 kHz WAV with a 44-byte header, in seconds; negative when there is none.
double plateau_onset(const fs::path& wav, double from) {
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t i = 44 + static_cast<std::size_t>(from * 16000) * 2; i + 1 < bytes.size(); i += 2) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                             (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    if (v >= 32440) return static_cast<double>((i - 44) / 2) / 16000.0;
  }
  return -1.0;
}

// A 6 s microphone outage does not move the microphone off recording time: while it is rebuilt its
// channel is padded with silence by the clock, like the system audio's. The scripted sentence played
// afterwards lies at the same place in me.wav and them.wav (its scripted stretch of 1.0 is found to
// the sample in both), and the two files end together. The microphone's feed is made the default
// output here, so one player reaches both channels at the same instant: a skew between two players'
// starts on a loaded machine cannot pass for one between the channels.
TEST_F(MeetingRecording, AMicrophoneOutageKeepsBothChannelsOnOneClock) {
  ASSERT_EQ(pulse::pactl({"set-default-sink", kFeed}).status, 0);
  struct RestoreSink {
    ~RestoreSink() { pulse::pactl({"set-default-sink", "speakers"}); }
  } restore;

  const fs::path rec = dir_ / "outage";
  start("outage", rec, true);
  std::this_thread::sleep_for(1000ms);
  mic_.reset();
  const auto unplugged = Clock::now();
  ASSERT_TRUE(service_->wait_stderr("retrying in 1000ms: Input device 'Meeting_Mic' not found", 120s));
  std::this_thread::sleep_until(unplugged + 6s);
  plug();
  ASSERT_TRUE(mic_->loaded());
  ASSERT_TRUE(waited_for_rebuild_after_unplug(*service_));
  {
    // Into the microphone's feed, which is also the computer's output.
    pulse::Child both(sentence_player(kFeed, hello_f32()));
    EXPECT_TRUE(both.wait(120s).has_value());
  }
  // The microphone's sentence went through its pipeline.
  auto hello = service_->read_until(
      [](const json& l) {
        return l.value("event", "") == "meeting-transcript-chunk" && l.value("channel", "") == "me" &&
               heard_hello(l.value("text", ""));
      },
      60s, &seen_);
  ASSERT_TRUE(hello.has_value()) << chunks_seen() << capture_log();
  auto answer = stop("outage");
  ASSERT_EQ(answer["ok"], true) << answer.dump();

  const fs::path me_wav = rec / "audio" / "me.wav", them_wav = rec / "audio" / "them.wav";
  const double me_len = wav_seconds(me_wav), them_len = wav_seconds(them_wav);
  EXPECT_GT(me_len, 8.0);
  // The stop ends the microphone before the tap, so "them" may run on by that moment (up to a
  // few hundred milliseconds on a loaded machine); the outage itself leaves no gap.
  EXPECT_NEAR(me_len, them_len, 0.3) << "me.wav " << me_len << " s, them.wav " << them_len << " s";
  // The sentence in both files: its scripted stretch starts at the same recording time.
  const double me_at = plateau_onset(me_wav, 6.0), them_at = plateau_onset(them_wav, 6.0);
  ASSERT_GT(me_at, 0.0);
  ASSERT_GT(them_at, 0.0);
  EXPECT_NEAR(me_at, them_at, 0.05);
  // The live chunk of the microphone lies where its audio does.
  EXPECT_NEAR((*hello)["startMs"].get<double>() / 1000.0, me_at, 0.5) << hello->dump();
}

// Both channels read one monitor (the microphone through a remap of the computer's output), so one
// sound reaches them at the same instant: it lies at the same recording time in me.wav and them.wav,
// within 25 ms, right after the start (where "them" began later than "me") and after a microphone
// outage of 3 s (where "me" began again). The offsets are printed for the record; the check is meant
// to hold with every core busy beside it.
TEST_F(MeetingRecording, OneSoundLiesAtOneRecordingTimeInBothChannels) {
  ASSERT_EQ(pulse::pactl({"set-default-sink", kFeed}).status, 0);
  struct RestoreSink {
    ~RestoreSink() { pulse::pactl({"set-default-sink", "speakers"}); }
  } restore;

  const fs::path rec = dir_ / "timeline";
  start("timeline", rec, true);
  {
    pulse::Child first(sentence_player(kFeed, hello_f32()));
    EXPECT_TRUE(first.wait(60s).has_value());
  }
  mic_.reset();
  const auto unplugged = Clock::now();
  ASSERT_TRUE(service_->wait_stderr("retrying in 1000ms: Input device 'Meeting_Mic' not found", 120s));
  std::this_thread::sleep_until(unplugged + 3s);  // the length of the outage, not a wait for an event
  plug();
  ASSERT_TRUE(mic_->loaded());
  ASSERT_TRUE(waited_for_rebuild_after_unplug(*service_));
  {
    pulse::Child second(sentence_player(kFeed, hello_f32()));
    EXPECT_TRUE(second.wait(60s).has_value());
  }
  auto answer = stop("timeline");
  ASSERT_EQ(answer["ok"], true) << answer.dump();

  const fs::path me_wav = rec / "audio" / "me.wav", them_wav = rec / "audio" / "them.wav";
  const double me_first = plateau_onset(me_wav, 0.0), them_first = plateau_onset(them_wav, 0.0);
  ASSERT_GT(me_first, 0.0) << capture_log();
  ASSERT_GT(them_first, 0.0) << capture_log();
  // The stretch lasts 0.2 s; the second sentence comes seconds after the first.
  const double me_second = plateau_onset(me_wav, me_first + 1.0), them_second = plateau_onset(them_wav, them_first + 1.0);
  ASSERT_GT(me_second, 0.0) << capture_log();
  ASSERT_GT(them_second, 0.0) << capture_log();
  const double at_start_ms = (me_first - them_first) * 1000.0, after_outage_ms = (me_second - them_second) * 1000.0;
  std::printf("channel offset (me - them): at start %.1f ms, after the outage %.1f ms\n", at_start_ms,
              after_outage_ms);
  RecordProperty("offset_at_start_ms", fmt::format("{:.1f}", at_start_ms));
  RecordProperty("offset_after_outage_ms", fmt::format("{:.1f}", after_outage_ms));
  EXPECT_NEAR(me_first, them_first, 0.025) << capture_log();
  EXPECT_NEAR(me_second, them_second, 0.025) << capture_log();
}

// "retry-meeting-microphone" restarts the capture thread and "rearm-meeting-capture" rebuilds the
// stream; the meeting's channel and pipeline go on, so speech after both still arrives.
TEST_F(MeetingRecording, RetryAndRearmRebuildTheMicrophoneOnTheSameChannel) {
  start("again", dir_ / "again", false);
  EXPECT_EQ(ok(json{{"id", "retry"}, {"type", "retry-meeting-microphone"}, {"recordingId", "again"}}), nullptr);
  // A rearm that comes while a stream is being built is served by that build, so wait for it.
  auto built = [&](std::size_t n) {
    return pulse::wait_until(
        [&] {
          const std::string err = service_->stderr_text();
          std::size_t count = 0;
          for (auto pos = err.find("stream (re)built at"); pos != std::string::npos;
               pos = err.find("stream (re)built at", pos + 1)) {
            ++count;
          }
          return count >= n;
        },
        120s);
  };
  EXPECT_TRUE(built(2));
  EXPECT_EQ(ok(json{{"id", "rearm"}, {"type", "rearm-meeting-capture"}, {"recordingId", "again"}}), nullptr);
  EXPECT_TRUE(service_->wait_stderr("meeting mic capture rebuild requested; rebuilding", 120s));
  // Speech only once the rearm's stream is up: a sentence that spans the rebuild loses its middle.
  EXPECT_TRUE(built(3));  // the start, the retry's new thread, the rearm
  say_hello();
  await_hello("again");
  auto answer = stop("again");
  EXPECT_EQ(answer["result"]["transcriptEmpty"], false);
}

// While a dictation runs the meeting only spools; a stop then hands the skipped spans on and keeps
// the spool for them.
TEST_F(MeetingRecording, StopDuringADictationLeavesTheSpansPending) {
  const fs::path rec = dir_ / "deferred";
  start("deferred", rec, false);
  ok(json{{"id", "dev"}, {"type", "set-input-device"}, {"deviceId", pulse::kMicDescription}});
  ok(json{{"id", "dictate"}, {"type", "start-recording"}});
  say_hello();
  std::this_thread::sleep_for(1000ms);
  auto answer = stop("deferred");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["pendingTranscription"], true);
  EXPECT_EQ(answer["result"]["transcriptEmpty"], true);
  for (const auto& l : seen_) EXPECT_FALSE(l.value("event", "") == "meeting-transcript-chunk") << l.dump();
  // The stop sends no "idle" of its own: the pass that took the spans reports instead.
  // The pass's first state may be written before the stop's response (read while waiting for it).
  auto after_stop = [](const json& l) {
    const std::string state = l.value("state", "");
    return l.value("recordingId", "") == "deferred" && !state.empty() && state != "recording" &&
           state != "finalizing";
  };
  std::optional<json> after;
  for (const auto& l : seen_) {
    if (!after && after_stop(l)) after = l;
  }
  if (!after) after = service_->read_until(after_stop, 120s, &seen_);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE((*after)["state"], "idle");
  request(json{{"id", "end"}, {"type", "cancel"}});
}

// A service killed in the middle of a meeting leaves every spool segment a readable WAV holding what
// was recorded, the transcript line already written stays whole, and a salvage of the folder
// afterwards recovers the audio into the channel and mixed files.
TEST_F(MeetingRecording, AKilledServiceLeavesReadableSegmentsThatASalvageRecovers) {
  using voxmere::meeting::transcript::Channel;
  const fs::path rec = dir_ / "killed";
  start("killed", rec, true);
  const auto t0 = Clock::now();
  say_hello();
  await_hello("killed");
  std::this_thread::sleep_for(1500ms);
  const double recorded = std::chrono::duration<double>(Clock::now() - t0).count();
  service_->kill_now();
  service_.reset();

  double spooled = 0;
  for (Channel channel : {Channel::Me, Channel::Them}) {
    const auto segments = voxmere::meeting::spool::list_existing_segments(rec, channel);
    ASSERT_FALSE(segments.empty());
    for (const auto& segment : segments) {
      auto samples = voxmere::meeting::spool::read_wav_samples(segment);
      ASSERT_TRUE(samples.has_value()) << segment << ": " << samples.error().message;
      EXPECT_DOUBLE_EQ(static_cast<double>(samples->size()) / 16000.0, wav_seconds(segment)) << segment;
      if (channel == Channel::Me) spooled += wav_seconds(segment);
    }
  }
  // The pipeline spools whole batches of about a second: at most the last one is lost with the process.
  EXPECT_GE(spooled, recorded - 1.5);
  std::ifstream jsonl(rec / "transcript.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(jsonl, line));
  EXPECT_TRUE(heard_hello(json::parse(line).value("text", ""))) << line;

  voxmere::meeting::recovery::salvage_audio_on_finalize_error(rec);
  EXPECT_DOUBLE_EQ(wav_seconds(rec / "audio" / "me.wav"), spooled);
  EXPECT_TRUE(fs::exists(rec / "audio" / "them.wav"));
  EXPECT_GE(fs::file_size(rec / "audio" / "mixed.wav"), fs::file_size(rec / "audio" / "me.wav"));
}

// Every request field that becomes a path is refused, before anything touches the disk, when it holds
// a NUL (the file system would stop reading at it) or names no folder of its own (empty, the root
// under any spelling). The victim folder beside them stays byte for byte as it was.
TEST_F(MeetingRecording, PathFieldsThatAreNotAFolderOfTheirOwnAreRefused) {
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim / "audio");
  std::ofstream(victim / "notes.txt") << "the user's notes";
  silent_wav(victim / "interview.wav");
  silent_wav(victim / "audio" / "mixed.wav");
  const auto before = folder_contents(victim);
  const fs::path source = silent_wav(dir_ / "talk.wav");
  const std::string nul_in_victim = victim.string() + std::string("\0/x", 3);
  const std::string nul_in_file = (victim / "interview.wav").string() + std::string("\0/x", 3);

  struct Field {
    const char* type;
    const char* field;
    const char* kind;
  };
  const Field fields[] = {{"start-meeting-recording", "dir", "modelError"},
                          {"import-meeting-recording", "dir", "audioError"},
                          {"import-meeting-recording", "sourcePath", "audioError"},
                          {"retranscribe-meeting-recording", "dir", "modelError"}};
  struct Value {
    std::string text;
    std::string refusal;  // the message after the field's name
  };
  const Value values[] = {{nul_in_victim, "must not contain a NUL character"},
                          {nul_in_file, "must not contain a NUL character"},
                          {std::string("/\0x", 3), "must not contain a NUL character"},
                          {"", "must not be empty"},
                          {".", "must not be empty"},
                          {"/", "must not be the root folder"},
                          {"//", "must not be the root folder"},
                          {"/.", "must not be the root folder"},
                          {"/..", "must not be the root folder"},
                          {"///", "must not be the root folder"},
                          {"/./", "must not be the root folder"}};
  int n = 0;
  for (const Field& f : fields) {
    for (const Value& v : values) {
      const bool source_field = std::string(f.field) == "sourcePath";
      // A source path names a file: only the NUL refusal is its own.
      if (source_field && v.refusal != "must not contain a NUL character") continue;
      const std::string id = "p" + std::to_string(n++);
      SCOPED_TRACE(std::string(f.type) + " " + f.field + " = " + json(v.text).dump());
      json r{{"id", id}, {"type", f.type}, {"recordingId", "rec-" + id}, {"keepAudio", true}};
      r["dir"] = source_field ? (dir_ / ("import-" + id)).string() : v.text;
      r["sourcePath"] = source_field ? v.text : source.string();
      auto answer = request(r);
      EXPECT_EQ(answer["error"], json({{"kind", f.kind}, {"message", std::string(f.field) + " " + v.refusal}}))
          << answer.dump();
      EXPECT_EQ(folder_contents(victim), before);
      for (const char* written : {"/transcript.md", "/transcript.jsonl", "/audio/mixed.wav", "/spool"}) {
        EXPECT_FALSE(fs::exists(written)) << written;
      }
      if (source_field) {
        EXPECT_FALSE(fs::exists(dir_ / ("import-" + id)));
      }
    }
  }
  // No recording, import or re-transcription is left behind to write later.
  for (const auto& l : seen_) {
    EXPECT_NE(l.value("event", ""), "meeting-recording-state") << l.dump();
    EXPECT_NE(l.value("event", ""), "meeting-audio-import-prepared") << l.dump();
  }
  EXPECT_EQ(folder_contents(victim), before);
}

// An import and a meeting start into one folder, written in one go: the folder's claim is taken on
// the request loop, so the first one written wins and the other is refused "busy", every time.
TEST_F(MeetingRecording, AnImportAndAStartWrittenTogetherNeverBothWin) {
  const fs::path source = silent_wav(dir_ / "talk.wav");
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const fs::path folder = dir_ / ("race-" + std::to_string(i));
    const std::string recording = "race-" + std::to_string(i);
    json import{{"id", "imp-" + recording}, {"type", "import-meeting-recording"}, {"recordingId", recording},
                {"dir", folder.string()},   {"sourcePath", source.string()}};
    json start = start_request(recording, folder, true);
    const bool import_first = i % 2 == 0;
    service_->write_raw(import_first ? import.dump() + "\n" + start.dump() + "\n"
                                     : start.dump() + "\n" + import.dump() + "\n");
    auto import_answer = answer_of("imp-" + recording);
    auto start_answer = answer_of("start-" + recording);
    ASSERT_TRUE(import_answer && start_answer);
    const json& winner = import_first ? *import_answer : *start_answer;
    const json& loser = import_first ? *start_answer : *import_answer;
    EXPECT_EQ(winner["ok"], true) << winner.dump();
    EXPECT_EQ(loser["ok"], false) << loser.dump();
    EXPECT_EQ(loser["error"]["kind"], "busy") << loser.dump();
    if (import_first) {
      // The imported second is what the folder holds.
      EXPECT_EQ(wav_seconds(folder / "audio" / "mixed.wav"), 1.0);
      EXPECT_FALSE(fs::exists(folder / "spool"));
    } else {
      EXPECT_EQ(cancel(recording)["ok"], true);
      EXPECT_FALSE(fs::exists(folder));
    }
  }
}

// A new take into a folder that holds a finished one, then cancelled: the earlier take's files are as
// they were, byte for byte, although the new take had already added its line to transcript.jsonl.
TEST_F(MeetingRecording, CancelOfARetakeLeavesTheEarlierTake) {
  const fs::path rec = dir_ / "takes";
  start("first", rec, true);
  say_hello();
  await_hello("first");
  ASSERT_EQ(stop("first")["ok"], true);
  const auto before = folder_contents(rec);
  ASSERT_TRUE(before.contains("audio/me.wav") && before.contains("transcript.md"));
  seen_.clear();

  start("second", rec, true);
  say_hello();
  await_hello("second");
  EXPECT_NE(read_file(rec / "transcript.jsonl"), before.at("transcript.jsonl"));
  EXPECT_EQ(cancel("second")["ok"], true);
  EXPECT_EQ(folder_contents(rec), before);
}

// A folder that cannot be written refuses the start with the reason, sends no "recording" and leaves
// nothing behind.
TEST_F(MeetingRecording, AFolderThatCannotBeWrittenRefusesTheStart) {
  const fs::path file = dir_ / "a-file";
  std::ofstream(file) << "not a folder";
  const fs::path long_dir = dir_ / std::string(PATH_MAX, 'x');
  struct Case {
    fs::path dir;
    std::string reason;
  };
  const Case cases[] = {{file, "Failed to create spool dir: Not a directory"},
                        {file / "rec", "Failed to create spool dir: Not a directory"},
                        {"/dev/null", "Failed to create spool dir: Not a directory"},
                        {"/proc/voxmere-recording", "Failed to create spool dir: No such file or directory"},
                        {long_dir, "Failed to create spool dir: File name too long"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string().substr(0, 80));
    const std::string recording = "bad-" + std::to_string(n++);
    auto answer = request(start_request(recording, c.dir, true));
    EXPECT_EQ(answer["error"], json({{"kind", "audioError"}, {"message", c.reason}})) << answer.dump();
    EXPECT_TRUE(has_event([&](const json& e) {
      return e.value("recordingId", "") == recording && e.value("state", "") == "error";
    }));
    for (const auto& l : seen_) {
      EXPECT_FALSE(l.value("recordingId", "") == recording && l.value("state", "") == "recording") << l.dump();
    }
  }
  EXPECT_EQ(read_file(file), "not a folder");
  EXPECT_FALSE(fs::exists("/proc/voxmere-recording"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a-file", "models"}));
  // The slot is free again.
  start("good", dir_ / "good", false);
  EXPECT_EQ(stop("good")["ok"], true);
}

// A channel whose disk stays full holds its audio in memory and says so in the log, not to the host:
// the recording goes on, live transcription does not wait for the disk, and the stop keeps what
// reached the disk. The microphone's spool is made to fail after about two seconds (the preloaded
// fault library) and never takes data again; the system-audio channel keeps recording.
TEST_F(MeetingRecording, ADiskThatStaysFullHoldsTheAudioWithoutAnError) {
  restart_service({"LD_PRELOAD=" + std::string(VOXMERE_FAULT_INJECT),
                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1",
                   "VOXMERE_FAULT_ENOSPC_MATCH=/spool/me/", "VOXMERE_FAULT_ENOSPC_AFTER=64000"});
  const fs::path rec = dir_ / "full";
  start("full", rec, true);
  ASSERT_TRUE(service_->wait_stderr(
      "[speech] meeting pipeline Me: the spool takes no more audio (Spool write failed: No space left on device", 120s))
      << service_->stderr_text();
  say_hello();
  await_hello("full");
  // Still recording: the other channel goes on spooling.
  const auto them_before = voxmere::meeting::spool::list_existing_segments(rec, voxmere::meeting::transcript::Channel::Them);
  ASSERT_FALSE(them_before.empty());
  const auto size_before = fs::file_size(them_before.back());
  ASSERT_TRUE(pulse::wait_until([&] { return fs::file_size(them_before.back()) > size_before; }, 120s));
  for (const json& line : seen_) EXPECT_NE(line.value("state", ""), "error") << line.dump();

  auto answer = stop("full");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  if (answer["ok"] == true) {
    EXPECT_EQ(answer["result"]["audioPaths"],
              json({(rec / "audio" / "me.wav").string(), (rec / "audio" / "them.wav").string(),
                    (rec / "audio" / "mixed.wav").string()}));
  } else {
    // The held audio could not be written by the end: the stop says how much.
    const std::string message = answer["error"]["message"];
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_NE(message.find(" s of audio could not be written"), std::string::npos) << message;
  }
  // What the microphone spooled before the disk filled up (at most 64000 bytes of it).
  EXPECT_GT(wav_seconds(rec / "audio" / "me.wav"), 0.5);
  EXPECT_LE(wav_seconds(rec / "audio" / "me.wav"), 2.0);
  EXPECT_GT(wav_seconds(rec / "audio" / "them.wav"), 2.0);
  // The spool goes once nothing in it waits for a transcript line: at once, or after the pass that
  // transcribes what the held channel spooled.
  EXPECT_TRUE(pulse::wait_until([&] { return !fs::exists(rec / "spool"); }, 120s));
}

// The same with a real full file system where the test may mount one: a small tmpfs fills up with the
// spool of both channels, which is logged while the recording goes on, and the stop answers.
TEST_F(MeetingRecording, ASmallFileSystemThatFillsUpIsLoggedWhileRecording) {
  TmpfsMount disk(160u << 10);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const fs::path small = disk.path();
  start("small", small / "rec", false);
  ASSERT_TRUE(service_->wait_stderr("the spool takes no more audio (Spool write failed: No space left on device", 120s))
      << service_->stderr_text();
  for (const json& line : seen_) EXPECT_NE(line.value("state", ""), "error") << line.dump();
  // Still the active recording until the host stops it.
  auto answer = stop("small");
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  if (answer["ok"] == false) {
    EXPECT_NE(answer["error"]["message"], "No matching meeting recording in progress");
  }
}


std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every spool segment of the folder with its bytes.
std::map<fs::path, std::string> spool_files(const fs::path& rec) {
  std::map<fs::path, std::string> files;
  for (auto channel : {voxmere::meeting::transcript::Channel::Me, voxmere::meeting::transcript::Channel::Them}) {
    for (const auto& segment : voxmere::meeting::spool::list_existing_segments(rec, channel)) {
      files[segment] = file_bytes(segment);
    }
  }
  return files;
}

// Seconds of 16 kHz audio the channel's segments hold, as their headers count them.
double spooled_seconds(const std::map<fs::path, std::string>& files, const std::string& channel) {
  double total = 0;
  for (const auto& [path, bytes] : files) {
    if (path.parent_path().filename() != channel) continue;
    auto samples = voxmere::meeting::spool::read_wav_samples(path);
    EXPECT_TRUE(samples.has_value()) << path;
    if (samples) total += static_cast<double>(samples->size()) / 16000.0;
  }
  return total;
}

// After a crash in the middle of a meeting the folder holds only its spool: a new meeting or an
// import there is refused and leaves the spool as it was, and a re-transcription turns the spool into
// the folder's audio files and transcribes them, after which the folder takes a new recording again.
TEST_F(MeetingRecording, ARetranscriptionRecoversTheSpoolOfAKilledService) {
  const fs::path models = plateau_models(dir_.path());
  service_->close_stdin();
  service_->wait();
  service_ = ServiceProcess::service(models);
  ok(json{{"id", "sel1"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  const fs::path rec = dir_ / "crashed";
  start("crashed", rec, true);
  pulse::Child player(sentence_player(kFeed, plateau_hello_f32()));
  EXPECT_TRUE(player.wait(120s).has_value());
  await_hello("crashed", heard_plateau_hello);
  service_->kill_now();
  const auto spool = spool_files(rec);
  ASSERT_FALSE(spool.empty());
  const double me_seconds = spooled_seconds(spool, "me");
  const double them_seconds = spooled_seconds(spool, "them");
  EXPECT_GT(me_seconds, 1.0);
  EXPECT_GT(them_seconds, 0.0);

  service_ = ServiceProcess::service(models);
  seen_.clear();
  ok(json{{"id", "sel2"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
  auto refused = request(start_request("next", rec, true));
  EXPECT_EQ(refused["error"]["kind"], "busy") << refused.dump();
  EXPECT_NE(refused["error"].value("message", "").find("holds an unrecovered recording"), std::string::npos)
      << refused.dump();
  auto imported = request(json{{"id", "imp"},
                               {"type", "import-meeting-recording"},
                               {"recordingId", "imp"},
                               {"dir", rec.string()},
                               {"sourcePath", (dir_ / "talk.wav").string()}});
  EXPECT_EQ(imported["error"]["kind"], "busy") << imported.dump();
  EXPECT_EQ(spool_files(rec), spool) << "a refused recording must not touch the spool";
  EXPECT_FALSE(fs::exists(rec / "audio"));

  auto answer = request(
      json{{"id", "re"}, {"type", "retranscribe-meeting-recording"}, {"recordingId", "crashed"}, {"dir", rec.string()}},
      60s);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["result"], json({{"transcriptEmpty", false}, {"transcriptPath", (rec / "transcript.md").string()}}));
  EXPECT_TRUE(has_event([](const json& e) {
    return e == json::parse(R"({"event":"meeting-recording-state","recordingId":"crashed","state":"idle"})");
  }));
  // Every spooled sample is in the channel files, the mix is as long as the longer channel.
  EXPECT_DOUBLE_EQ(wav_seconds(rec / "audio" / "me.wav"), me_seconds);
  EXPECT_DOUBLE_EQ(wav_seconds(rec / "audio" / "them.wav"), them_seconds);
  EXPECT_DOUBLE_EQ(wav_seconds(rec / "audio" / "mixed.wav"), std::max(me_seconds, them_seconds));
  auto me = voxmere::meeting::spool::read_wav_samples(rec / "audio" / "me.wav");
  ASSERT_TRUE(me.has_value());
  EXPECT_DOUBLE_EQ(static_cast<double>(me->size()) / 16000.0, me_seconds);
  EXPECT_FALSE(fs::exists(rec / "spool"));
  const std::string md = file_bytes(rec / "transcript.md");
  EXPECT_TRUE(std::regex_match(md, std::regex(R"(\[00:00:0\d\] Me: Hello\n\n?)"))) << md;
  std::ifstream jsonl(rec / "transcript.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(jsonl, line));
  EXPECT_TRUE(heard_plateau_hello(json::parse(line).value("text", ""))) << line;
  EXPECT_EQ(json::parse(line)["channel"], "me");
  EXPECT_FALSE(std::getline(jsonl, line)) << line;

  start("next", rec, false);
  EXPECT_EQ(stop("next")["ok"], true);
}

// Whatever ends the request loop during a meeting, the meeting is stopped and finalized first: its
// audio files and transcript are complete, a stop sent just before the end of input is answered, and
// the process then exits with status 0.
TEST_F(MeetingRecording, TheEndOfTheRequestLoopFinalizesTheMeeting) {
  struct Case {
    const char* recording;
    std::function<void(ServiceProcess&)> end;
    bool answered_stop;
  };
  const Case cases[] = {
      {"stop-then-eof",
       [](ServiceProcess& s) {
         s.write_line(R"({"id":"stop-last","type":"stop-meeting-recording","recordingId":"stop-then-eof"})");
         s.close_stdin();
       },
       true},
      {"latin1-line",
       [](ServiceProcess& s) { s.write_raw("{\"id\":\"x\",\"type\":\"import-meeting-recording\",\"sourcePath\":\"caf\xe9.wav\"}\n"); },
       false},
      {"sigterm", [](ServiceProcess& s) { s.send_signal(SIGTERM); }, false},
      {"sigint", [](ServiceProcess& s) { s.send_signal(SIGINT); }, false},
      // A terminal's Ctrl-C while the host asks the process to end: one request to end.
      {"both-signals",
       [](ServiceProcess& s) {
         s.send_signal(SIGTERM);
         s.send_signal(SIGINT);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recording);
    if (!service_) {
      service_ = ServiceProcess::service(dir_ / "models");
      seen_.clear();
      ok(json{{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    }
    const fs::path rec = dir_ / c.recording;
    start(c.recording, rec, true);
    const auto t0 = Clock::now();
    say_hello();
    await_hello(c.recording);
    const double recorded = std::chrono::duration<double>(Clock::now() - t0).count();
    c.end(*service_);

    std::vector<json> lines;
    while (auto line = service_->read_line(60s)) lines.push_back(json::parse(*line));
    EXPECT_EQ(service_->wait(60s), 0);
    auto find = [&](const std::function<bool(const json&)>& pred) {
      return std::find_if(lines.begin(), lines.end(), pred);
    };
    auto state = [&](const std::string& s) {
      return find([&](const json& l) {
        return l.value("event", "") == "meeting-recording-state" && l.value("recordingId", "") == c.recording &&
               l.value("state", "") == s;
      });
    };
    EXPECT_NE(state("finalizing"), lines.end());
    EXPECT_NE(state("idle"), lines.end());
    const std::vector<std::string> audio = {(rec / "audio" / "me.wav").string(), (rec / "audio" / "them.wav").string(),
                                            (rec / "audio" / "mixed.wav").string()};
    if (c.answered_stop) {
      auto answer = find([](const json& l) { return l.value("id", "") == "stop-last"; });
      ASSERT_NE(answer, lines.end());
      EXPECT_EQ((*answer)["ok"], true) << answer->dump();
      EXPECT_EQ((*answer)["result"]["audioPaths"], json(audio));
      EXPECT_EQ((*answer)["result"]["transcriptEmpty"], false);
    } else {
      EXPECT_NE(service_->stderr_text().find("finalized before exit"), std::string::npos) << service_->stderr_text();
    }
    for (const auto& file : audio) {
      auto samples = voxmere::meeting::spool::read_wav_samples(file);
      ASSERT_TRUE(samples.has_value()) << file;
      // The header counts exactly the samples the file holds.
      EXPECT_DOUBLE_EQ(static_cast<double>(samples->size()) / 16000.0, wav_seconds(file)) << file;
    }
    EXPECT_GE(wav_seconds(rec / "audio" / "me.wav"), recorded - 0.5);
    EXPECT_FALSE(fs::exists(rec / "spool"));
    const std::string md = file_bytes(rec / "transcript.md");
    EXPECT_TRUE(std::regex_match(md, hello_markdown())) << md;
    service_.reset();
  }
}

// A start still opening the microphone when the input ends is answered, and the recording it
// installs is then finalized like any other: nothing is left running or half written.
TEST_F(MeetingRecording, AStartFollowedByEndOfInputIsAnsweredAndFinalized) {
  const fs::path rec = dir_ / "brief";
  service_->send(start_request("brief", rec, true));
  service_->close_stdin();
  std::vector<json> lines;
  while (auto line = service_->read_line(60s)) lines.push_back(json::parse(*line));
  EXPECT_EQ(service_->wait(60s), 0);
  std::vector<std::string> order;
  for (const auto& l : lines) {
    if (l.value("id", "") == "start-brief") order.push_back(l["ok"] == true ? "ok" : l.dump());
    if (l.value("event", "") == "meeting-recording-state") order.push_back(l.value("state", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"recording", "ok", "finalizing", "idle"}));
  EXPECT_TRUE(fs::exists(rec / "transcript.md"));
  EXPECT_TRUE(fs::exists(rec / "audio" / "mixed.wav"));
  EXPECT_FALSE(fs::exists(rec / "spool"));
  service_.reset();
}

// A stop signal that comes once the finalize is under way, and at least the documented gap after the
// first, ends the wait for the meeting at once. The finalize is held while it writes audio/me.wav, so
// without the second signal it would not end.
TEST_F(MeetingRecording, ASecondStopSignalEndsTheWaitForTheMeeting) {
  FlagFile hold(dir_ / "hold-finalize");
  const fs::path held = dir_ / "finalize-held";
  restart_service(hold_faults("WRITE", "me.wav", hold.path, held));
  start("impatient", dir_ / "impatient", true);
  service_->send_signal(SIGTERM);
  ASSERT_TRUE(has_event([](const json& e) {
    return e.value("event", "") == "meeting-recording-state" && e.value("state", "") == "finalizing";
  }));
  ASSERT_TRUE(pulse::wait_until([&] { return fs::exists(held); }, 120s));
  // "finalizing" came after the first signal was taken: a gap from here is a gap from that signal.
  std::this_thread::sleep_for(voxmere::stop_signals::kRepeatGap);
  service_->send_signal(SIGINT);
  EXPECT_EQ(service_->wait(60s), 0);
  const std::string err = service_->stderr_text();
  EXPECT_NE(err.find("Received SIGTERM; ending the request loop"), std::string::npos) << err;
  EXPECT_NE(err.find("received SIGINT again; exiting without waiting for the meeting recording"), std::string::npos)
      << err;
  service_.reset();
}

// The recording folder sits on a small disk that fills in the middle of the meeting. Whether the
// room comes back before the stop or only later, every second that reached a spool segment ends up
// in the folder's audio files, and no file is ever left with a header that does not match it. The
// disk is a real tmpfs where the test may mount one, else the preloaded ENOSPC library (which cannot
// give room back to a running service, so only the later case runs).
TEST_F(MeetingRecording, AFullDiskMidMeetingLosesNoSpooledSecond) {
  using voxmere::meeting::transcript::Channel;
  namespace spool = voxmere::meeting::spool;
  constexpr std::size_t kDiskBytes = 640 * 1024;
  struct Case {
    const char* name;
    bool room_before_stop;
  };
  for (const Case c : {Case{"room again before the stop", true}, Case{"still full at the stop", false}}) {
    SCOPED_TRACE(c.name);
    TmpfsMount disk(kDiskBytes);
    TempDir plain;
    const fs::path rec = (disk.mounted() ? disk.path() : plain.path()) / "rec";
    if (!disk.mounted()) {
      if (c.room_before_stop) continue;
      restart_service(preload_faults({"VOXMERE_FAULT_ENOSPC_MATCH=" + rec.string(),
                                      "VOXMERE_FAULT_ENOSPC_AFTER=" + std::to_string(kDiskBytes)}));
    }
    const std::string id = c.room_before_stop ? "full-a" : "full-b";
    start(id, rec, true);
    say_hello();
    await_hello(id);
    auto full = [&] {
      if (disk.mounted()) {
        struct statvfs info {};
        return ::statvfs(disk.path().c_str(), &info) == 0 && info.f_bavail == 0;
      }
      std::uintmax_t bytes = 0;
      for (const auto& e : fs::recursive_directory_iterator(rec)) {
        if (e.is_regular_file()) bytes += e.file_size();
      }
      return bytes >= kDiskBytes;
    };
    ASSERT_TRUE(pulse::wait_until(full, 120s));
    auto spooled = [&](Channel channel) {
      auto samples = spool::concat_segments_to_samples(spool::list_existing_segments(rec, channel));
      EXPECT_TRUE(samples.has_value()) << samples.error().message;
      return samples.value_or(std::vector<float>{});
    };

    if (c.room_before_stop) {
      const auto me = spooled(Channel::Me);
      const auto them = spooled(Channel::Them);
      ASSERT_GT(me.size(), 16000u);
      ASSERT_TRUE(disk.resize(64u << 20));
      auto answer = stop(id);
      // The channels that ran out of room failed; their spool became the audio all the same.
      if (answer["ok"] != true) {
        EXPECT_EQ(answer["error"]["message"].get<std::string>().find("kept in"), std::string::npos) << answer.dump();
      }
      expect_only_whole_files(rec);
      EXPECT_FALSE(fs::exists(rec / "spool"));
      for (auto [channel, before] : {std::pair{Channel::Me, &me}, std::pair{Channel::Them, &them}}) {
        auto kept = spool::read_wav_samples(spool::final_audio_path(rec, channel));
        ASSERT_TRUE(kept.has_value()) << kept.error().message;
        ASSERT_GE(kept->size(), before->size());
        EXPECT_TRUE(std::equal(before->begin(), before->end(), kept->begin()));
      }
      EXPECT_TRUE(fs::exists(rec / "audio" / "mixed.wav"));
      auto again = request(json{{"id", "re"}, {"type", "retranscribe-meeting-recording"}, {"recordingId", id},
                                {"dir", rec.string()}},
                           60s);
      // The sentence is heard again in the kept microphone audio (the scripted model reads its
      // 16-bit copy as other tokens than "Hello", so only the channel is checked).
      ASSERT_EQ(again["ok"], true) << again.dump();
      EXPECT_EQ(again["result"]["transcriptEmpty"], false);
      EXPECT_NE(read_text(rec / "transcript.md").find("] Me: "), std::string::npos) << read_text(rec / "transcript.md");
      continue;
    }

    auto answer = stop(id);
    ASSERT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "audioError");
    const std::string message = answer["error"]["message"];
    const std::string note = "; the recorded audio is kept in " + (rec / "spool").string();
    ASSERT_GE(message.size(), note.size());
    EXPECT_EQ(message.substr(message.size() - note.size()), note) << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    expect_only_whole_files(rec);
    const auto me = spooled(Channel::Me);
    const auto them = spooled(Channel::Them);
    ASSERT_GT(me.size(), 16000u);
    // Room again: the kept spool gives the whole recording's audio.
    if (disk.mounted()) {
      ASSERT_TRUE(disk.resize(64u << 20));
    }
    auto salvaged = voxmere::meeting::recovery::handle_finalize_error(rec, true);
    EXPECT_FALSE(salvaged.spool_kept);
    EXPECT_EQ(spool::read_wav_samples(rec / "audio" / "me.wav").value(), me);
    EXPECT_EQ(spool::read_wav_samples(rec / "audio" / "them.wav").value(), them);
    EXPECT_TRUE(fs::exists(rec / "audio" / "mixed.wav"));
    EXPECT_FALSE(fs::exists(rec / "spool"));
    expect_only_whole_files(rec);
    if (!disk.mounted()) restart_service({});
  }
}

// A transcript.jsonl that the service did not write, in the folder before the meeting starts: the
// stop answers without waiting on it (no finalize time-out), the audio files are made and whole (at
// once, or from the kept spool once a file that fails the stop is mended), and a line that is not
// UTF-8 costs only itself.
TEST_F(MeetingRecording, AHostileTranscriptFileCostsNoAudio) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // Empty: the stop succeeds; else the start of its error message after the path. A transcript
    // that cannot be opened for appending fails the pipeline at its first line, which the test lets
    // come before the stop; the stop then keeps the spool and fails reading the file ("Failed to
    // read", or "Failed to open" where the reader is refused first): either is the file's fault, named.
    std::string error;
    // A start refuses a transcript that is no regular file, so these are put in place while recording.
    bool during_recording = false;
    // The start of that refusal's message, with the path in place of "{}".
    std::string refusal = "Failed to open {}: ";
  };
  const std::vector<Case> cases = {
      {"invalid byte",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "{\"channel\":\"me\",\"text\":\"\xff\"}\n"; }, ""},
      // A link is not appended through, as a FIFO cannot be.
      {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "Failed to open {}: ", true,
       "{} is a symbolic link; links inside a recording folder are not followed"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Failed to open {}: ", true},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Failed to open {}: ", true},
      {"200 MB",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << "\n";
         fs::resize_file(p, 200u << 20);  // sparse
       },
       "Failed to read {}: larger than the 67108864 bytes a transcript may hold"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "hostile-" + std::to_string(n++);
    const fs::path rec = dir_ / id;
    fs::create_directories(rec);
    const fs::path jsonl = rec / "transcript.jsonl";
    c.make(jsonl);
    if (c.during_recording) {
      // Found there at the start: refused at once, the file left as it was.
      auto refused = request(start_request(id + "-refused", rec, true));
      EXPECT_EQ(refused["error"]["kind"], "audioError") << refused.dump();
      EXPECT_EQ(refused["error"]["message"].get<std::string>().rfind(fmt::format(fmt::runtime(c.refusal), jsonl.string()), 0),
                0u)
          << refused.dump();
      EXPECT_TRUE(fs::symlink_status(jsonl).type() != fs::file_type::regular);
      EXPECT_FALSE(fs::exists(rec / "spool"));
      fs::remove(jsonl);
      std::ofstream(jsonl).close();
    }
    start(id, rec, true);
    if (c.during_recording) {
      fs::remove(jsonl);
      c.make(jsonl);
    }
    say_hello();
    if (c.during_recording) {
      // The file is met while recording, by the channel's first line, which ends that channel: on
      // a busy machine the line may otherwise come only with the stop's finalize, which then fails
      // as a channel would for any other cause.
      auto ended = service_->read_until(
          [&](const json& l) {
            return l.value("event", "") == "meeting-recording-state" && l.value("recordingId", "") == id &&
                   l.value("state", "") == "error";
          },
          120s, &seen_);
      ASSERT_TRUE(ended.has_value()) << chunks_seen();
    }
    auto answer = stop(id);
    ASSERT_FALSE(answer.is_null());
    if (c.error.empty()) {
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      EXPECT_NE(read_text(rec / "transcript.md").find("Me: Hello"), std::string::npos);
      EXPECT_TRUE(service_->wait_stderr(
          "skipping malformed transcript.jsonl line in " + jsonl.string() + ": line is not valid UTF-8", 120s));
    } else {
      ASSERT_EQ(answer["ok"], false) << answer.dump();
      EXPECT_EQ(answer["error"]["kind"], "audioError");
      const std::string start = fmt::format(fmt::runtime(c.error), jsonl.string());
      const std::string message = answer["error"]["message"].get<std::string>();
      const bool open_failed = c.error.rfind("Failed to open", 0) == 0;
      const std::string read_instead = "Failed to read " + jsonl.string() + ": not a regular file";
      EXPECT_TRUE(message.rfind(start, 0) == 0 || (open_failed && message.rfind(read_instead, 0) == 0))
          << answer.dump();
      // No take goes in place without its transcript: the audio waits in the spool, which the answer
      // names, and a re-transcription once the file is mended makes the audio files from it.
      const std::string note = "; the recorded audio is kept in " + (rec / "spool").string();
      ASSERT_GE(message.size(), note.size());
      EXPECT_EQ(message.substr(message.size() - note.size()), note) << message;
      fs::remove_all(jsonl);
      auto recovered = request(json{{"id", "re-" + id}, {"type", "retranscribe-meeting-recording"}, {"recordingId", id},
                                    {"dir", rec.string()}},
                               60s);
      ASSERT_EQ(recovered["ok"], true) << recovered.dump();
    }
    EXPECT_EQ(service_->stderr_text().find("finalize timed out"), std::string::npos);
    for (const char* name : {"me.wav", "them.wav", "mixed.wav"}) {
      EXPECT_TRUE(fs::exists(rec / "audio" / name)) << name;
    }
    EXPECT_GT(wav_seconds(rec / "audio" / "me.wav"), 1.0);
    EXPECT_FALSE(fs::exists(rec / "spool"));
    fs::remove_all(jsonl);
    expect_only_whole_files(rec);
  }
}

// Every file a stop leaves is synced under a temporary name before it takes its own, and a rewrite
// of transcript.md that runs out of room leaves the old file as it was, with the right system error
// and the new take's spool kept.
TEST_F(MeetingRecording, FilesTheUserKeepsAreReplacedWholeOrNotAtAll) {
  TempDir logs;
  const fs::path log = logs / "calls.log";
  const fs::path rec = dir_ / "atomic";
  fs::create_directories(rec);
  restart_service(preload_faults({"VOXMERE_FAULT_LOG=" + log.string()}));
  start("atomic", rec, true);
  say_hello();
  await_hello("atomic");
  auto answer = stop("atomic");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const std::string calls = read_text(log);
  for (const char* name : {"audio/me.wav", "audio/them.wav", "audio/mixed.wav", "transcript.md"}) {
    SCOPED_TRACE(name);
    const std::string target = (rec / name).string();
    const std::regex synced("fsync (" + std::regex_replace(target, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                            R"(\.tmp-[0-9-]+)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(calls, m, synced)) << calls;
    const auto renamed = calls.find("rename " + m[1].str() + " " + target + "\n");
    ASSERT_NE(renamed, std::string::npos) << calls;
    EXPECT_LT(static_cast<std::size_t>(m.position(0)), renamed);
  }
  const std::string before = read_text(rec / "transcript.md");
  ASSERT_NE(before.find("Me: Hello"), std::string::npos);

  restart_service(preload_faults({"VOXMERE_FAULT_ENOSPC_MATCH=transcript.md"}));
  start("atomic-2", rec, false);
  say_hello();
  auto failed = stop("atomic-2");
  ASSERT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_EQ(failed["error"], json({{"kind", "audioError"},
                                   {"message", "Failed to write " + (rec / "transcript.md").string() +
                                                   ": No space left on device (os error 28)" +
                                                   "; the recorded audio is kept in " + (rec / "spool").string()}}));
  // The take that cannot be put in place whole waits in its spool, for a re-transcription.
  EXPECT_TRUE(fs::exists(rec / "spool" / "me"));
  EXPECT_EQ(read_text(rec / "transcript.md"), before);
  expect_only_whole_files(rec);
  restart_service({});
}

}  // namespace
}  // namespace voxmere::testing
