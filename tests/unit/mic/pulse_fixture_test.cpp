// The private sound server the audio tests rely on: its devices, and the helpers that change it.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/pulse.h"

namespace voxmere::testing {
namespace {

// Linear search; the source lists here are short.
bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(PulseFixture, ServesTheVirtualDevicesAndRestoresWhatATestChanged) {
  VOXMERE_REQUIRE_PULSE();
  auto sources = pulse::source_names();
  EXPECT_TRUE(has(sources, "virtmic"));
  EXPECT_TRUE(has(sources, "speakers.monitor"));
  auto info = pulse::pactl({"info"});
  EXPECT_NE(info.out.find("Default Source: virtmic"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Default Sink: speakers"), std::string::npos) << info.out;
  {
    // Inside this scope the remap source is unloaded and an extra stereo source is added. Locals
    // are destroyed in reverse order, so the stereo source goes first and then virtmic is loaded
    // again.
    pulse::ScopedUnload gone("module-remap-source", "source_name=virtmic");
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(has(pulse::source_names(), "virtmic"));
    pulse::StereoMic extra("stereofeed", "stereomic", "Stereo_Mic");
    ASSERT_TRUE(extra.loaded());
    EXPECT_TRUE(has(pulse::source_names(), "stereomic"));
  }
  // After the scope ends, both the default source and the set of sources must be as they were
  // before.
  EXPECT_EQ(pulse::default_source(), "virtmic");
  sources = pulse::source_names();
  EXPECT_TRUE(has(sources, "virtmic"));
  EXPECT_FALSE(has(sources, "stereomic"));
}

}  // namespace
}  // namespace voxmere::testing
