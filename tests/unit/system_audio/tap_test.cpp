// The tap's pure pieces: the version gate, the IO procedure's channel arithmetic, the stack's
// build steps with their failures and release order, the permission probe and the start gate.
#include <gtest/gtest.h>

#include <regex>

#include "fake_platform.h"
#include "system_audio/tap.h"
#include "system_audio/version.h"

namespace voxmere::system_audio {
namespace {

using testing::FakePlatform;

// Accepted as "major.minor" with surrounding whitespace trimmed. A bare "15" passes but a bare
// "14" does not. A non-numeric minor passes only above 14. The minor compares as a number (14.10 >
// 14.4). A sign, trailing text after the minor, or a major too large for its integer is refused.
TEST(VersionGate, TapsNeedFourteenPointFourOrLater) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"14.4", true},    {"15.0", true},    {"26.1", true},   {"15", true},     {"14.4.1", true},
      {" 14.5\n", true}, {"14.3.1", false}, {"13.6", false},  {"14", false},    {"14.x", false},
      {"", false},       {"abc", false},    {"+15", false},   {"14.+4", false}, {"99999999999.1", false},
      {"14.4abc", false}, {"15.x", true},   {"14.10", true},
  };
  // The input string is streamed as the failure message, so a failing case names its version.
  for (const auto& [text, supported] : cases) EXPECT_EQ(version_supports_process_taps(text), supported) << text;
}

// One IO procedure call over a single buffer, and the mono chunk it should send.
struct IoCase {
  const char* name;
  std::vector<float> samples;
  std::uint32_t channels;
  std::uint32_t byte_size;  // 0: the samples' own size
  std::vector<float> mono;  // empty: nothing sent
};

// Samples are counted from the byte size divided by 4. Frames are whole groups of `channels`
// samples, each averaged; a partial trailing frame is dropped. For example, {1,3,2,4,9} with 2
// channels gives (1+3)/2 = 2 and (2+4)/2 = 3, and drops the 9. A channel count of 0 behaves like
// 1.
TEST(TapIoProc, DownMixesTheFirstBufferAndCountsEveryCall) {
  const std::vector<IoCase> cases = {
      {"two channels, five samples", {1, 3, 2, 4, 9}, 2, 0, {2, 3}},
      {"two channels, one sample", {5}, 2, 0, {}},
      {"three channels, mean in channel order", {3, 6, 9, 1, 1, 1}, 3, 0, {6, 1}},
      {"one channel copied", {0.5f, -0.5f}, 1, 0, {0.5f, -0.5f}},
      {"no channel count copied", {0.25f}, 0, 0, {0.25f}},
      {"fewer than four bytes", {1, 2}, 1, 3, {}},
      {"partial trailing sample dropped", {1, 2}, 1, 7, {1}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = util::make_channel<audio::AudioChunk>();
    // Each case gets a fresh channel, a rate of 44100 and zeroed counters, so counts never carry
    // over between cases.
    TapCtx ctx{tx, std::make_shared<std::atomic<std::uint32_t>>(44100), std::make_shared<std::atomic<std::uint64_t>>(0),
               std::make_shared<std::atomic<std::uint64_t>>(0)};
    const std::uint32_t bytes = c.byte_size ? c.byte_size : static_cast<std::uint32_t>(c.samples.size() * 4);
    TapBuffer buffer{c.samples.data(), bytes, c.channels};
    tap_ioproc(&ctx, std::span<const TapBuffer>(&buffer, 1));
    // Every call is counted, including those that send nothing.
    EXPECT_EQ(ctx.callbacks->load(), 1u) << c.name;
    auto chunk = rx.try_recv();
    if (c.mono.empty()) {
      EXPECT_FALSE(chunk) << c.name;
      continue;
    }
    ASSERT_TRUE(chunk) << c.name;
    EXPECT_EQ(chunk->samples, c.mono) << c.name;
    EXPECT_EQ(chunk->sample_rate, 44100u) << c.name;
    // The frame counter advances by the number of mono frames sent.
    EXPECT_EQ(ctx.frames->load(), c.mono.size()) << c.name;
  }
}

TEST(TapIoProc, EmptyInputsCountButSendNothingAndAGoneReceiverIsIgnored) {
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  TapCtx ctx{tx, std::make_shared<std::atomic<std::uint32_t>>(48000), std::make_shared<std::atomic<std::uint64_t>>(0),
             std::make_shared<std::atomic<std::uint64_t>>(0)};
  // With no context nothing can be counted; the call must simply return.
  tap_ioproc(nullptr, {});  // no context: nothing to count
  tap_ioproc(&ctx, {});
  TapBuffer no_data{nullptr, 64, 2};
  // A buffer with no data pointer is counted but sends nothing.
  tap_ioproc(&ctx, std::span<const TapBuffer>(&no_data, 1));
  EXPECT_EQ(ctx.callbacks->load(), 2u);
  EXPECT_FALSE(rx.try_recv());
  { auto gone = std::move(rx); }
  std::vector<float> samples{1, 1};
  TapBuffer buffer{samples.data(), 8, 2};
  tap_ioproc(&ctx, std::span<const TapBuffer>(&buffer, 1));
  EXPECT_EQ(ctx.callbacks->load(), 3u);
}

struct BuildFailure {
  const char* step;
  bool access_denied;
  SystemAudioError::Kind kind;
  const char* message_start;
};

// The fake fails the step named in each case. Each failure must release whatever earlier steps
// made. With `access_denied` set, the kind is PermissionDenied, and the message uses the
// process-tap wording even when the failing step is "output".
TEST(TapStackBuild, EachFailingStepReleasesWhatWasMadeBeforeIt) {
  const std::vector<BuildFailure> cases = {
      {"output", false, SystemAudioError::Kind::Unavailable, "No default output device: broken (-9)"},
      {"uid", false, SystemAudioError::Kind::Unavailable, "Failed to read output device UID: broken (-9)"},
      {"tap", false, SystemAudioError::Kind::Unavailable, "Failed to create process tap: broken (-9)"},
      {"tap", true, SystemAudioError::Kind::PermissionDenied, "Failed to create process tap (likely missing access"},
      {"output", true, SystemAudioError::Kind::PermissionDenied, "Failed to create process tap (likely missing access"},
      {"tap_uid", false, SystemAudioError::Kind::Unavailable, "Failed to read tap UID: broken (-9)"},
      {"aggregate", false, SystemAudioError::Kind::Unavailable, "Failed to create aggregate tap device: broken (-9)"},
      {"io_proc", false, SystemAudioError::Kind::Unavailable, "Failed to create tap IO proc: broken (-9)"},
      {"start", false, SystemAudioError::Kind::Unavailable, "Failed to start tap aggregate device: broken (-9)"},
  };
  for (const auto& c : cases) {
    auto platform = std::make_shared<FakePlatform>();
    platform->fail[c.step] = PlatformStatus{-9, "broken", c.access_denied};
    auto [tx, rx] = util::make_channel<audio::AudioChunk>();
    auto built = build_tap_stack(platform, tx);
    ASSERT_FALSE(built) << c.step;
    EXPECT_EQ(built.error().kind, c.kind) << c.step;
    // `rfind` from position 0 returns 0 only when the message starts with the expected prefix.
    EXPECT_EQ(built.error().message.rfind(c.message_start, 0), 0u) << c.step << ": " << built.error().message;
    EXPECT_EQ(platform->taps_created, platform->taps_destroyed) << c.step;
    EXPECT_EQ(platform->devices_created, platform->devices_destroyed) << c.step;
    // No failing step gets as far as a stop, because stop only follows a successful start.
    EXPECT_EQ(std::count(platform->calls.begin(), platform->calls.end(), "stop"), 0) << c.step;  // never started
  }
}

// Two builds are made so that each aggregate's UID can be shown to differ from the other.
TEST(TapStackBuild, DescribesTheAggregateAndReleasesInOrder) {
  auto platform = std::make_shared<FakePlatform>();
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  auto first = build_tap_stack(platform, tx);
  auto second = build_tap_stack(platform, tx);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(platform->descriptions.size(), 2u);
  const auto& d = platform->descriptions[0];
  EXPECT_TRUE(d.is_private);
  EXPECT_FALSE(d.stacked);
  EXPECT_TRUE(d.tap_auto_start);
  EXPECT_EQ(d.name, "QuillvaneMeetingTap");
  EXPECT_EQ(d.master_uid, "out-7");
  EXPECT_EQ(d.subdevice_uids, std::vector<std::string>{"out-7"});
  EXPECT_EQ(d.tap_uids, std::vector<std::string>{"tap-101"});
  // An uppercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(d.uid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << d.uid;
  EXPECT_NE(d.uid, platform->descriptions[1].uid);
  // Each build runs tap, aggregate, IO proc, then start, in that order.
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"create_tap", "create_aggregate", "create_io_proc", "start",
                                                        "create_tap", "create_aggregate", "create_io_proc", "start"}));
  platform->calls.clear();
  TapStack::teardown(std::move(*first));
  // Teardown calls run in the reverse order of the build.
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"stop", "destroy_aggregate", "destroy_tap"}));

  // The stack holds the only other sender: once released, the channel closes.
  { auto dropped = std::move(tx); }
  platform->calls.clear();
  // Plain release makes the same calls as teardown and also drops the stack's sender.
  second->reset();
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"stop", "destroy_aggregate", "destroy_tap"}));
  util::RecvStatus status;
  // A zero timeout is enough: with no sender left, the receive reports Closed at once.
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(0), &status));
  EXPECT_EQ(status, util::RecvStatus::Closed);
}

// An explicit teardown tries the stop a second time after a failure, while plain release tries it
// once. Both then go on to destroy the aggregate and the tap.
TEST(TapStackBuild, TeardownRetriesAFailedStopOncePlainReleaseDoesNot) {
  for (bool explicit_teardown : {true, false}) {
    auto platform = std::make_shared<FakePlatform>();
    auto [tx, rx] = util::make_channel<audio::AudioChunk>();
    auto built = build_tap_stack(platform, tx);
    ASSERT_TRUE(built);
    platform->fail["stop"] = PlatformStatus{-3, "busy", false};
    platform->calls.clear();
    if (explicit_teardown)
      TapStack::teardown(std::move(*built));
    else
      built->reset();
    const std::vector<std::string> expected =
        explicit_teardown ? std::vector<std::string>{"stop", "stop", "destroy_aggregate", "destroy_tap"}
                          : std::vector<std::string>{"stop", "destroy_aggregate", "destroy_tap"};
    EXPECT_EQ(platform->calls, expected);
  }
}

// Rates are truncated to whole hertz: 44100.9 becomes 44100, and 0.5 becomes 0, which like an
// unreadable rate falls back to 48000. The stored rate is what each chunk carries.
TEST(TapStackBuild, NominalRateOfZeroOrUnreadableFallsBackTo48000AndFractionsDrop) {
  const std::vector<std::pair<PlatformResult<double>, std::uint32_t>> cases = {
      {0.0, 48000u},
      {tl::make_unexpected(PlatformStatus{-1, "no rate", false}), 48000u},
      {44100.9, 44100u},
      {0.5, 48000u},
  };
  for (const auto& [rate, expected] : cases) {
    auto platform = std::make_shared<FakePlatform>();
    platform->rate = [rate = rate] { return rate; };
    auto [tx, rx] = util::make_channel<audio::AudioChunk>();
    auto built = build_tap_stack(platform, tx);
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)->sample_rate->load(), expected);
    platform->fire({0.5f, 0.5f}, 2);
    auto chunk = rx.try_recv();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->sample_rate, expected);
  }
}

TEST(PermissionProbe, GrantedDeniedOrUnsupported) {
  struct Case {
    const char* version;
    bool tap_fails;
    std::uint8_t expected;
  };
  // The probe returns 0 when a tap can be made, 1 when the tap is refused, and 2 when the version
  // gate refuses. It makes at most a tap, releases it, and never creates an aggregate device.
  for (const Case& c : {Case{"15.1", false, 0}, Case{"15.1", true, 1}, Case{"13.6", false, 2}}) {
    FakePlatform platform;
    platform.version = c.version;
    if (c.tap_fails) platform.fail["tap"] = PlatformStatus{-4, "refused", true};
    EXPECT_EQ(prime_permission_on(platform), c.expected) << c.version;
    EXPECT_EQ(platform.taps_created, platform.taps_destroyed);
    EXPECT_EQ(platform.devices_created, 0);
  }
}

// A version below 14.4 is refused before any tap is made, with the gate's message as is. Once past
// the gate, a denied tap comes back with its PermissionDenied kind unchanged.
TEST(StartCapture, TheGateAndBuildErrorsComeBackUnchanged) {
  auto platform = std::make_shared<FakePlatform>();
  platform->version = "14.3.1";
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  SupervisorEnv env;
  env.platform = platform;
  auto refused = start_capture_on(tx, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SystemAudioError::Kind::Unavailable);
  EXPECT_EQ(refused.error().message, kGateMessage);
  EXPECT_EQ(platform->taps_created, 0);

  platform->version = "14.4";
  platform->fail["tap"] = PlatformStatus{-4, "refused", true};
  auto denied = start_capture_on(tx, env);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, SystemAudioError::Kind::PermissionDenied);
}

}  // namespace
}  // namespace voxmere::system_audio
