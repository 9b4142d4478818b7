// Each sound test runs once per private server: the copy named for a server really talks to it.
#include <gtest/gtest.h>

#include "support/pulse.h"

namespace voxmere::testing {
namespace {

TEST(PulseServers, TheTestTalksToTheServerItIsNamedFor) {
  VOXMERE_REQUIRE_PULSE();
  auto info = pulse::pactl({"info"});
  ASSERT_EQ(info.status, 0) << info.out;
  const auto name_at = info.out.find("Server Name: ");
  ASSERT_NE(name_at, std::string::npos) << info.out;
  const std::string name = info.out.substr(name_at + 13, info.out.find('\n', name_at) - name_at - 13);
  EXPECT_EQ(name.rfind(pulse::server().server_name, 0), 0u) << name << ", running as " << pulse::server().kind;
}

}  // namespace
}  // namespace voxmere::testing
