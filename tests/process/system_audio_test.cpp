// System audio as the host sees it: the permission probe with and without a sound server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace voxmere::testing {
namespace {

using nlohmann::json;

std::string probe_answer(const std::vector<std::string>& env) {
  TempDir models;
  auto service = ServiceProcess::service(models.path(), env);
  return service->request_line(json{{"id", "p"}, {"type", "prime-system-audio-permission"}});
}

TEST(PulseSystemAudioRequest, PermissionIsGrantedWhenTheSoundServerAnswers) {
  EXPECT_EQ(probe_answer({}), R"({"id":"p","ok":true,"result":{"status":"granted"}})");
}

TEST(SystemAudioRequest, PermissionIsUnsupportedWithoutASoundServer) {
  TempDir nowhere;
  EXPECT_EQ(probe_answer({"PULSE_SERVER=unix:" + (nowhere.path() / "none").string()}),
            R"({"id":"p","ok":true,"result":{"status":"unsupported"}})");
}

}  // namespace
}  // namespace voxmere::testing
