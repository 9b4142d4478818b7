// A source list that the sound server ends with an error is a failure, not a shorter list. A real
// server ends a list so only when it fails mid-answer, which no test can make it do on cue; so this
// binary stands in front of libpulse's list call and, while asked to, turns the server's end of the
// list into the error end (after the entries already given), everything else being the real server's.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "audio/audio.h"

namespace {

std::atomic<bool> break_source_lists{false};

struct Forward {
  pa_source_info_cb_t callback;
  void* userdata;
};

void forward_entry(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
  auto* forward = static_cast<Forward*>(userdata);
  if (eol == 0) return forward->callback(context, info, 0, forward->userdata);
  forward->callback(context, nullptr, -1, forward->userdata);
  delete forward;
}

}  // namespace

extern "C" pa_operation* pa_context_get_source_info_list(pa_context* context, pa_source_info_cb_t callback,
                                                         void* userdata) {
  using Real = pa_operation* (*)(pa_context*, pa_source_info_cb_t, void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pa_context_get_source_info_list"));
  if (!break_source_lists.load()) return real(context, callback, userdata);
  return real(context, forward_entry, new Forward{callback, userdata});
}

namespace voxmere::testing {
namespace {

TEST(PulseBrokenList, AListTheServerEndsWithAnErrorIsAnAudioError) {
  break_source_lists = true;
  auto listed = audio::list_input_devices();
  auto named = audio::resolve_input_device_and_config("Virtual_Microphone");
  break_source_lists = false;
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), TranscriptionError::audio("Failed to enumerate input devices: Unknown error code"));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), TranscriptionError::audio("Device enumeration failed: Unknown error code"));

  // The same server ending its list normally: the microphone is there.
  auto whole = audio::list_input_devices();
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_TRUE(std::any_of(whole->begin(), whole->end(), [](const auto& d) { return d.id == "Virtual_Microphone"; }));
}

}  // namespace
}  // namespace voxmere::testing
