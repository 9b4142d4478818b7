// Capture rules that need a scripted input facility: sample formats, the down-mix and its level,
// the device list and lookup, build and start failures, and the bounded stop.
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "support/fake_input_facility.h"

namespace voxmere::testing {
namespace {

using namespace fake_audio;
using audio::latest_rms;
using audio::set_latest_rms;
using Clock = std::chrono::steady_clock;

// Builds a fake device that is, by default, a mono 48 kHz input. A nullopt name stands for a name
// the facility cannot read. A nullopt config stands for a device that reports no input
// configuration, as the "Broken" lookup case shows. Passing false makes the device output-only.
std::shared_ptr<FakeDevice> device(std::optional<std::string> name, std::optional<InputConfig> cfg = config(1, 48000),
                                   bool input = true) {
  return std::make_shared<FakeDevice>(std::move(name), cfg, input);
}

// ---- conversion and down-mix ----

TEST(SampleConversion, AcceptedFormatsScaleAndTheOthersAreRefused) {
  std::vector<std::int16_t> i16{-32768, 0, 16384, 32767};
  // I16 divides by 32768, so -32768 becomes exactly -1.0, 16384 becomes 0.5, and 32767 stops just
  // short of 1.0.
  auto a = audio::to_f32({SampleFormat::I16, i16.data(), i16.size()});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));

  std::vector<std::uint16_t> u16{0, 32768, 49152, 65535};
  // U16 is offset by 32768 before the same scaling: 0 → -1.0, 32768 → 0.0, 49152 → 0.5, 65535 →
  // 32767/32768.
  auto b = audio::to_f32({SampleFormat::U16, u16.data(), u16.size()});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));

  std::vector<float> f32{0.25f, -2.0f};
  // F32 passes through untouched, so an out-of-range -2.0 is not clamped.
  EXPECT_EQ(audio::to_f32({SampleFormat::F32, f32.data(), f32.size()}), f32);

  // Sixty-four zero bytes cover four samples of even the widest refused format (F64 needs 32
  // bytes). The refusal therefore comes from the format alone, not from a short buffer.
  std::vector<std::uint8_t> raw(64, 0);
  for (auto format : {SampleFormat::I8, SampleFormat::I24, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
                      SampleFormat::U32, SampleFormat::U64, SampleFormat::F64}) {
    EXPECT_FALSE(audio::to_f32({format, raw.data(), 4})) << audio::facility::short_name(format);
    EXPECT_FALSE(audio::format_accepted(format));
  }
}

TEST(DownMix, FramesAreAveragedTheLevelIsTheirRmsAndIncompleteBuffersDeliverNothing) {
  struct Case {
    std::vector<float> samples;
    std::uint16_t channels;
    std::vector<float> mono;  // empty: nothing delivered, level untouched
  };
  // Worked cases. Stereo {1,0},{0.5,0.5} gives 0.5, 0.5, and the trailing odd sample is dropped.
  // {0.3,-0.3} averages to 0. Three channels give (0.3+0.6+0.9)/3 = 0.6. One sample in a stereo
  // stream, zero channels, or no samples all deliver nothing.
  const std::vector<Case> cases{
      {{0.5f, -0.5f, 0.25f}, 1, {0.5f, -0.5f, 0.25f}},
      {{1.0f, 0.0f, 0.5f, 0.5f, 0.9f}, 2, {0.5f, 0.5f}},  // the fifth sample has no partner
      {{0.3f, -0.3f, 0.6f, 0.6f}, 2, {0.0f, 0.6f}},
      {{0.3f, 0.6f, 0.9f}, 3, {0.6f}},
      {{0.5f}, 2, {}},
      {{0.5f, 0.5f}, 0, {}},
      {{}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.samples) + " channels " + std::to_string(c.channels));
    audio::SharedSampleBuffer buffer;
    // A level of 7.0 cannot come from these samples, so it shows whether the down-mix touched the
    // level.
    set_latest_rms(7.0f);
    audio::append_mono_f32(c.samples, c.channels, buffer);
    ASSERT_EQ(buffer.samples.size(), c.mono.size());
    for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(buffer.samples[i], c.mono[i]);
    if (c.mono.empty()) {
      EXPECT_EQ(latest_rms(), 7.0f);
    } else {
      float sum = 0;
      for (float m : c.mono) sum += m * m;
      // The level is the RMS of the mono output, not of the raw samples. For example, {0.5, 0.5}
      // gives sqrt((0.25+0.25)/2) = 0.5.
      EXPECT_NEAR(latest_rms(), std::sqrt(sum / c.mono.size()), 1e-6);
    }
  }
  // The level is process-wide, so it is reset for the tests that follow.
  set_latest_rms(0.0f);
}

// The capture reads the server's buffer in place, at any alignment, in each accepted format; the
// result is the down-mix of what to_f32 makes of it.
TEST(DownMix, ReadsTheFacilityBufferInPlaceInEachAcceptedFormat) {
  const std::vector<std::int16_t> i16{-32768, 16384, 0, 32767};
  const std::vector<std::uint16_t> u16{0, 49152, 32768, 65535};
  const std::vector<float> f32{0.25f, -0.75f, 1.0f, 0.5f};
  struct Case {
    SampleFormat format;
    const void* data;
    std::size_t bytes;
  };
  const Case cases[] = {{SampleFormat::I16, i16.data(), i16.size() * 2},
                        {SampleFormat::U16, u16.data(), u16.size() * 2},
                        {SampleFormat::F32, f32.data(), f32.size() * 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(audio::facility::short_name(c.format)));
    // One spare byte at the front lets the copy start at offset 1, which misaligns every 2- or
    // 4-byte sample.
    std::vector<unsigned char> raw(c.bytes + 1);
    std::memcpy(raw.data() + 1, c.data, c.bytes);  // off its natural alignment
    // The count is in samples, not bytes: four samples are two stereo frames.
    const audio::facility::SampleBuffer buffer{c.format, raw.data() + 1, 4};
    const auto floats = audio::to_f32(buffer);
    ASSERT_TRUE(floats);
    // The expected mono is built from to_f32's own output, so this test checks only the pairing
    // and averaging, not the scaling.
    const std::vector<float> want{((*floats)[0] + (*floats)[1]) / 2, ((*floats)[2] + (*floats)[3]) / 2};

    audio::SharedSampleBuffer appended;
    appended.samples = {9.0f};  // what was there stays first
    // append_mono adds after the existing content instead of replacing it.
    audio::append_mono(buffer, 2, appended);
    EXPECT_EQ(appended.samples, (std::vector<float>{9.0f, want[0], want[1]}));

    auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
    audio::SenderSlot slot;
    slot.sender = std::move(sender);
    // send_mono takes the same buffer and channel count as append_mono, and its chunk must carry
    // the same two averaged frames.
    audio::send_mono(buffer, 2, 48000, slot);
    auto chunk = receiver.try_recv();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->samples, want);
  }
  audio::SharedSampleBuffer refused;
  std::vector<std::uint8_t> bytes(8, 0);
  // A refused format appends nothing and does not fail loudly.
  audio::append_mono({SampleFormat::I8, bytes.data(), 8}, 2, refused);
  EXPECT_TRUE(refused.samples.empty());
  set_latest_rms(0.0f);
}

TEST(DownMix, ChunksLeaveOnlyThroughAFreeFilledSlotAndOnlySentOnesCount) {
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  audio::SenderSlot slot;
  const std::vector<float> stereo{0.2f, 0.4f, -0.2f, -0.4f};
  // MIC_CALLBACKS is a process-wide counter, so it is zeroed before counting.
  audio::MIC_CALLBACKS.store(0);

  // With no sender in the slot, the chunk goes nowhere and the counter stays at zero.
  audio::send_mono_f32(stereo, 2, 48000, slot);  // empty slot
  EXPECT_EQ(audio::MIC_CALLBACKS.load(), 0u);

  slot.sender = tx;
  {
    // The test thread holds the slot mutex, and the send runs on another thread. The join returns
    // only because the send gives up instead of waiting for the lock; the following checks confirm
    // it sent and counted nothing.
    std::lock_guard busy(slot.mutex);  // as while a shutdown or reconnect holds it
    std::thread([&] { audio::send_mono_f32(stereo, 2, 48000, slot); }).join();
  }
  EXPECT_EQ(audio::MIC_CALLBACKS.load(), 0u);
  EXPECT_FALSE(rx.try_recv());

  // With the slot free and filled, one chunk leaves: (0.2+0.4)/2 = 0.3 and (-0.2-0.4)/2 = -0.3,
  // and the counter reaches 1.
  audio::send_mono_f32(stereo, 2, 48000, slot);
  EXPECT_EQ(audio::MIC_CALLBACKS.load(), 1u);
  auto chunk = rx.try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->sample_rate, 48000u);
  ASSERT_EQ(chunk->samples.size(), 2u);
  EXPECT_FLOAT_EQ(chunk->samples[0], 0.3f);
  EXPECT_FLOAT_EQ(chunk->samples[1], -0.3f);

  { auto gone = std::move(rx); }  // the receiving side ends
  // Once the receiver is gone the send cannot deliver, and the counter stays at 1: only delivered
  // chunks count.
  audio::send_mono_f32(stereo, 2, 48000, slot);
  EXPECT_EQ(audio::MIC_CALLBACKS.load(), 1u);
  audio::MIC_CALLBACKS.store(0);
}

// The meeting microphone's channel on recording time: the first sample sent is time 0; a stream's
// first buffer goes at its capture time (silence before it, or its head dropped where the channel is
// already filled); an outage is padded by the clock up to the moment given.
TEST(DownMix, EachStreamsFirstBufferGoesAtItsCaptureTimeOnTheChannel) {
  using namespace std::chrono_literals;
  // A fixed point 500 s past the steady clock's epoch gives times that can be compared exactly.
  const auto t0 = std::chrono::steady_clock::time_point(500s);
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  audio::SenderSlot slot;
  slot.sender = tx;
  // 1600 frames at 16 kHz make 100 ms.
  const std::vector<float> tenth(1600, 0.5f);  // 100 ms at 16 kHz
  // Drains every chunk that is ready, keeping each chunk's frame count and first sample. The first
  // sample tells silence (0.0) from audio (0.5).
  auto sent = [&rx = rx] {
    std::vector<std::pair<std::size_t, float>> out;  // (frames, first sample) per chunk
    while (auto chunk = rx.try_recv()) out.emplace_back(chunk->samples.size(), chunk->samples.front());
    return out;
  };
  using Sent = std::vector<std::pair<std::size_t, float>>;

  // The true flag marks a stream's first buffer; the first one ever sent fixes the channel's
  // origin at its capture time.
  audio::send_mono_f32(tenth, 1, 16000, slot, t0, true);
  // The next buffer follows on when its stamp jitters by a few milliseconds.
  audio::send_mono_f32(tenth, 1, 16000, slot, t0 + 105ms, false);
  // The second buffer, stamped 5 ms late, follows straight on with no silence chunk, so the
  // channel now holds 200 ms.
  EXPECT_EQ(sent(), (Sent{{1600, 0.5f}, {1600, 0.5f}}));
  ASSERT_TRUE(slot.clock.timeline.origin());
  EXPECT_EQ(*slot.clock.timeline.origin(), t0);
  // Readable without the slot's lock, which a running stream's next buffer must find free.
  ASSERT_TRUE(slot.origin_set.load());
  EXPECT_EQ(std::chrono::steady_clock::duration(slot.origin.load()), t0.time_since_epoch());

  // The stream goes; the outage is padded to 1 s, then a new stream's first sample was captured at
  // 1.25 s: 250 ms more of silence, then its audio.
  {
    // The outage is marked and padded while the slot mutex is held.
    std::lock_guard lock(slot.mutex);
    audio::mark_mic_outage(slot);
    // The outage is padded from the 200 ms already held up to 1 s: 800 ms, or 12800 silent frames.
    audio::pad_mic_outage(slot, t0 + 1s);
  }
  // The new stream's first sample lies at 1.25 s, 250 ms past the padding. That gap becomes 4000
  // silent frames, followed by the 1600 real ones, leaving the channel filled to 1.35 s.
  audio::send_mono_f32(tenth, 1, 16000, slot, t0 + 1250ms, true);
  EXPECT_EQ(sent(), (Sent{{12800, 0.0f}, {4000, 0.0f}, {1600, 0.5f}}));

  // A rebuilt stream whose first sample lies 40 ms inside what the channel holds: 40 ms dropped.
  {
    std::lock_guard lock(slot.mutex);
    audio::mark_mic_outage(slot);
  }
  // This stream starts at 1.31 s, but the channel already reaches 1.35 s. The 40 ms overlap (640
  // frames) is cut, and 1600 - 640 = 960 frames are sent.
  audio::send_mono_f32(tenth, 1, 16000, slot, t0 + 1310ms, true);
  EXPECT_EQ(sent(), (Sent{{960, 0.5f}}));
  // 1.35 s plus the 960 frames' 60 ms gives 1410 ms.
  EXPECT_EQ(slot.clock.timeline.filled(), 1410ms);
  // Without timing, the buffer's arrival stands in: a stream starting now lies near now.
  audio::SenderSlot fresh;
  fresh.sender = tx;
  // The fresh slot's timeline starts 1 s before now, so the untimed stream's placement can be
  // predicted.
  fresh.clock.timeline = audio::ChannelTimeline(std::chrono::steady_clock::now() - 1s);
  audio::send_mono_f32(tenth, 1, 16000, fresh, std::nullopt, true);
  const auto untimed = sent();
  ASSERT_EQ(untimed.size(), 2u);
  // 14400 frames is 0.9 s at 16 kHz: the second since the origin, less about the 100 ms the buffer
  // itself spans. The 1600-frame tolerance absorbs scheduling delay.
  EXPECT_NEAR(static_cast<double>(untimed[0].first), 14400.0, 1600.0);  // 0.9 s of silence, give or take
  // This test's sends raised the shared counter, so it is cleared for later tests.
  audio::MIC_CALLBACKS.store(0);
}

// ---- device list and lookup ----

std::vector<audio::InputDevice> listed() {
  // On failure the list check fails here, and an empty list is returned so callers can still
  // compare.
  auto list = audio::list_input_devices();
  EXPECT_TRUE(list) << list.error().message;
  return list ? *list : std::vector<audio::InputDevice>{};
}

std::string ids(const std::vector<audio::InputDevice>& list) {
  std::string out;
  // Each device renders as "[id]". "!label" is added when the label differs from the id, and "*"
  // marks the default, so one string captures order, labels and the default mark.
  for (const auto& d : list) out += "[" + d.id + (d.id == d.label ? "" : "!label") + (d.is_default ? "*" : "") + "]";
  return out;
}

TEST(DeviceList, OrderDefaultMarkAndDevicesLeftOut) {
  auto usb = device("USB Mic");
  auto builtin = device("Built-in");
  auto unnamed = device(std::nullopt);
  auto output_only = device("Speakers", config(2, 48000), false);
  auto empty_name = device("");
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<Device>> devices;
    std::shared_ptr<Device> default_device;
    std::string expected;
  };
  // Output-only and unnamed devices never appear. The default is marked in facility order. With no
  // default, a device with an empty name is still marked. When the default's name is unreadable,
  // nothing is marked. A default that was not enumerated is still listed.
  const std::vector<Case> cases{
      {"facility order, default marked", {builtin, usb, output_only, unnamed}, usb, "[Built-in][USB Mic*]"},
      {"no default: none marked", {builtin, usb}, nullptr, "[Built-in][USB Mic]"},
      {"no default: an empty name is marked", {empty_name, usb}, nullptr, "[*][USB Mic]"},
      {"unreadable default name: none marked", {builtin, unnamed}, unnamed, "[Built-in]"},
      {"nothing enumerated but a default", {output_only}, builtin, "[Built-in*]"},
      {"nothing at all", {}, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Each case installs its own fake host for the length of the loop body.
    ScopedFakeHost host(c.devices, c.default_device);
    EXPECT_EQ(ids(listed()), c.expected) << c.what;
  }
  // The third argument makes enumeration fail with that text. The error keeps the "audioError"
  // code and prefixes the facility's message.
  ScopedFakeHost failing({usb}, usb, "server gone");
  auto list = audio::list_input_devices();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code, "audioError");
  EXPECT_EQ(list.error().message, "Failed to enumerate input devices: server gone");
}

TEST(DeviceLookup, ByExactNameFirstMatchDefaultAndEveryFailure) {
  auto first = device("Mic", config(1, 44100));
  auto second = device("Mic", config(2, 48000));
  auto unnamed = device(std::nullopt, config(1, 8000));
  auto output_only = device("Speakers", config(2, 48000), false);
  auto broken = device("Broken", std::nullopt);
  {
    ScopedFakeHost host({output_only, unnamed, first, second, broken}, second);
    // Two inputs share the name "Mic", and the first in facility order wins, as its 44100 rate
    // shows. The default being the second one does not change this.
    auto by_name = audio::resolve_input_device_and_config("Mic");
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->device, first);
    EXPECT_EQ(by_name->config.sample_rate, 44100u);
    auto by_default = audio::resolve_input_device_and_config(std::nullopt);
    ASSERT_TRUE(by_default);
    EXPECT_EQ(by_default->device, second);
    // An empty requested name finds the device whose name cannot be read.
    auto empty = audio::resolve_input_device_and_config("");  // an unreadable name counts as empty
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->device, unnamed);

    struct Case {
      std::optional<std::string> name;
      std::string message;
    };
    // The match is case-sensitive, and output-only devices are skipped. A name that matches a
    // device with no input configuration fails on the config step instead of as "not found".
    for (const auto& c : std::vector<Case>{{"mic", "Input device 'mic' not found"},
                                           {"Speakers", "Input device 'Speakers' not found"},
                                           {"Broken", "Failed to get input config: no input configuration"}}) {
      auto r = audio::resolve_input_device_and_config(c.name);
      ASSERT_FALSE(r) << *c.name;
      EXPECT_EQ(r.error().code, "audioError");
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  {
    // Enumeration fails and there is no default device.
    ScopedFakeHost host({first}, nullptr, "busy server");
    auto named = audio::resolve_input_device_and_config("Mic");
    ASSERT_FALSE(named);
    // A named lookup reports the enumeration failure, while a default lookup reports only that no
    // default exists.
    EXPECT_EQ(named.error().message, "Device enumeration failed: busy server");
    auto unnamed_default = audio::resolve_input_device_and_config(std::nullopt);
    ASSERT_FALSE(unnamed_default);
    EXPECT_EQ(unnamed_default.error().message, "No default input device available");
    // start_capture surfaces the lookup error at once, before any capture thread starts.
    auto start = audio::start_capture(std::nullopt, std::make_shared<audio::SharedSampleBuffer>());
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message, "No default input device available");
  }
}

// ---- the dictation capture thread ----

std::vector<float> drain(audio::SharedSampleBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  // Empties the shared buffer under its lock and returns what it held.
  return std::exchange(buffer.samples, {});
}

TEST(DictationCapture, EveryAcceptedFormatArrivesAsMonoFloatsWithItsLevel) {
  struct Case {
    SampleFormat format;
    std::function<bool(FakeStreamControl&)> deliver;
  };
  // The same stereo signal is given in each format. The frames (0.5, 0) and (-0.25, -0.25)
  // down-mix to 0.25 and -0.25, and their RMS is 0.25.
  const std::vector<Case> cases{
      {SampleFormat::F32, [](FakeStreamControl& s) { return s.deliver_f32({0.5f, 0.0f, -0.25f, -0.25f}); }},
      {SampleFormat::I16, [](FakeStreamControl& s) { return s.deliver_i16({16384, 0, -8192, -8192}); }},
      {SampleFormat::U16, [](FakeStreamControl& s) { return s.deliver_u16({49152, 32768, 24576, 24576}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(audio::facility::short_name(c.format)));
    auto mic = device("Mic", config(2, 44100, c.format));
    ScopedFakeHost host({mic}, mic);
    auto buffer = std::make_shared<audio::SharedSampleBuffer>();
    // A nonzero level shows whether starting a capture resets it to zero.
    set_latest_rms(0.5f);
    auto started = audio::start_capture("Mic", buffer);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->sample_rate, 44100u);
    EXPECT_EQ(latest_rms(), 0.0f);
    auto stream = mic->wait_playing();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->config().channels, 2);
    EXPECT_EQ(stream->config().sample_rate, 44100u);
    EXPECT_EQ(stream->config().format, c.format);
    ASSERT_TRUE(c.deliver(*stream));
    EXPECT_EQ(drain(*buffer), (std::vector<float>{0.25f, -0.25f}));
    EXPECT_FLOAT_EQ(latest_rms(), 0.25f);
    // A stream error is logged and the stream is left as it is.
    ::testing::internal::CaptureStderr();
    // The stream error goes to stderr as one line, and the capture keeps the stream rather than
    // discarding it.
    stream->fail("device unplugged");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[speech] Audio input stream error: device unplugged\n");
    EXPECT_FALSE(stream->discarded());

    // Stopping discards the stream, zeroes the level, and makes later deliveries fail.
    started->handle.stop();
    EXPECT_TRUE(stream->discarded());
    EXPECT_EQ(latest_rms(), 0.0f);
    EXPECT_FALSE(stream->deliver_f32({1.0f, 1.0f}));
  }
}

TEST(DictationCapture, AFeedingDeviceFillsTheBufferUntilTheStop) {
  auto mic = device("Mic", config(2, 16000, SampleFormat::I16));
  // The script feeds 160 stereo frames of level 0.5 every 5 ms.
  mic->set_script(StreamScript::feeding(0.5f, 160, std::chrono::milliseconds(5)));
  ScopedFakeHost host({mic}, mic);
  auto buffer = std::make_shared<audio::SharedSampleBuffer>();
  auto started = audio::start_capture(std::nullopt, buffer);
  ASSERT_TRUE(started);
  auto has = [&](std::size_t n) {
    std::lock_guard lock(buffer->mutex);
    return buffer->samples.size() >= n;
  };
  // Waits up to 5 s for 800 mono samples, which is five deliveries.
  for (int i = 0; i < 500 && !has(800); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(has(800));
  // The value is what the fake's I16 samples convert to, not exactly 0.5.
  EXPECT_NEAR(latest_rms(), 16383.0f / 32768.0f, 1e-6);
  started->handle.stop();
  auto stream = mic->streams().at(0);
  EXPECT_TRUE(stream->discarded());
  auto kept = drain(*buffer);
  // Samples are appended a whole buffer at a time, never part of one.
  EXPECT_EQ(kept.size() % 160, 0u);  // whole buffers of mono frames
  for (float v : kept) ASSERT_FLOAT_EQ(v, 16383.0f / 32768.0f);
  // After 30 ms (six feeding periods) the buffer must still be empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(drain(*buffer).empty());  // nothing after the stop
}

TEST(DictationCapture, StreamsThatCannotRunAreLoggedAndTheCaptureStaysQuiet) {
  struct Case {
    const char* what;
    SampleFormat format;
    StreamScript script;
    std::string line;
    std::size_t builds;
  };
  // Refused formats are logged before any stream is built. Build and start failures each follow
  // exactly one build.
  const std::vector<Case> cases{
      {"refused format", SampleFormat::I32, {}, "[speech] Unsupported sample format: I32\n", 0},
      {"refused F64", SampleFormat::F64, {}, "[speech] Unsupported sample format: F64\n", 0},
      {"build fails", SampleFormat::F32, StreamScript::failing_build("no such source"),
       "[speech] Failed to build input stream: no such source\n", 1},
      {"start fails", SampleFormat::F32, StreamScript::failing_play("device busy"),
       "[speech] Failed to start stream playback: device busy\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto mic = device("Mic", config(1, 16000, c.format));
    mic->set_script(c.script);
    ScopedFakeHost host({mic}, mic);
    auto buffer = std::make_shared<audio::SharedSampleBuffer>();
    ::testing::internal::CaptureStderr();
    auto started = audio::start_capture(std::nullopt, buffer);
    // start_capture answers once the device and config resolve; the stream is built and started
    // later on the capture thread.
    ASSERT_TRUE(started);  // the failure happens on the capture thread, after the start answered
    ASSERT_TRUE(started->handle.thread);
    // Waits up to 5 s for the capture thread to end on its own.
    for (int i = 0; i < 500 && !started->handle.thread->finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(started->handle.thread->finished());
    // Shutting down first ensures every line the thread wrote is in the captured stderr.
    started->handle.shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(mic->builds(), c.builds);
    // Any stream that was built, including one that failed to start, ends discarded.
    for (const auto& s : mic->streams()) EXPECT_TRUE(s->discarded());
    EXPECT_TRUE(buffer->samples.empty());
  }
}

TEST(DictationCapture, StopIsBoundedEvenWhenTheDiscardBlocksAndIsIdempotent) {
  auto mic = device("Mic", config(1, 16000));
  // Discarding the stream will block for 4 s, longer than the stop's wait.
  mic->set_script(StreamScript::blocking_discard(std::chrono::milliseconds(4000)));
  ScopedFakeHost host({mic}, mic);
  auto buffer = std::make_shared<audio::SharedSampleBuffer>();
  auto started = audio::start_capture(std::nullopt, buffer);
  ASSERT_TRUE(started);
  auto stream = mic->wait_playing();
  ASSERT_TRUE(stream);
  auto& handle = started->handle;

  ::testing::internal::CaptureStderr();
  auto t0 = Clock::now();
  // The shutdown gives up after about 2 s, logs, and detaches the thread; the 1900 ms floor allows
  // for clock slack.
  handle.shutdown();
  auto waited = Clock::now() - t0;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[speech] meeting mic capture thread did not stop within 2000ms; detaching\n");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  // The stop flag stays raised, and the handle no longer owns a thread.
  EXPECT_TRUE(handle.stop_flag && handle.stop_flag->load());
  EXPECT_FALSE(handle.thread);
  // The detached thread still ends once the facility returns; a second shutdown finds nothing.
  ::testing::internal::CaptureStderr();
  // With the thread gone, a second shutdown has nothing to do and logs nothing.
  handle.shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Waits up to 4 s for the detached thread's blocked discard to complete.
  for (int i = 0; i < 400 && !stream->discarded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stream->discarded());
  // Keeps the test alive while the detached thread finishes, before the fake host leaves scope.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // let the detached thread finish its discard
}

TEST(CaptureHandle, EndedThreadJoinsSilentlyAndMovesAndRebuildsActOnTheirOwnParts) {
  // A capture whose thread already ended: no log line.
  auto mic = device("Mic", config(1, 16000, SampleFormat::I32));
  ScopedFakeHost host({mic}, mic);
  auto started = audio::start_capture(std::nullopt, std::make_shared<audio::SharedSampleBuffer>());
  ASSERT_TRUE(started);
  for (int i = 0; i < 500 && !started->handle.thread->finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::testing::internal::CaptureStderr();
  started->handle.shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Move-assigning over a running capture stops that capture first.
  auto live = device("Live", config(1, 16000));
  ScopedFakeHost live_host({live}, live);
  auto running = audio::start_capture(std::nullopt, std::make_shared<audio::SharedSampleBuffer>());
  ASSERT_TRUE(running);
  auto stream = live->wait_playing();
  ASSERT_TRUE(stream);
  auto old_stop = running->handle.stop_flag;
  // Move-assigning an empty handle stops the running capture first: its flag is raised, its stream
  // is discarded and the thread is gone.
  running->handle = audio::CaptureHandle{};
  EXPECT_TRUE(old_stop->load());
  EXPECT_TRUE(stream->discarded());
  EXPECT_FALSE(running->handle.thread);

  // request_rebuild raises the flag and wakes; shutdown empties the sender slot.
  audio::CaptureHandle meeting;
  // The handle is put together by hand with only its shared parts and no thread, so stop acts on
  // the flags and the slot alone.
  meeting.stop_flag = std::make_shared<std::atomic<bool>>(false);
  meeting.rebuild = std::make_shared<std::atomic<bool>>(false);
  meeting.waker = std::make_shared<audio::Waker>();
  meeting.sender = std::make_shared<audio::SenderSlot>();
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  meeting.sender->sender = std::move(tx);
  meeting.request_rebuild();
  EXPECT_TRUE(meeting.rebuild->load());
  // A copy of the slot pointer survives the stop so the slot itself can be inspected.
  auto slot = meeting.sender;
  meeting.stop();
  EXPECT_FALSE(slot->sender);
  EXPECT_FALSE(meeting.sender);
  // The status starts as Value, so the check below shows recv_for overwrote it.
  auto status = util::RecvStatus::Value;
  // tx was moved into the slot, so clearing the slot dropped the last sender and the channel reads
  // as closed.
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(10), &status));
  EXPECT_EQ(status, util::RecvStatus::Closed);  // the slot held the last sender
}

}  // namespace
}  // namespace voxmere::testing
