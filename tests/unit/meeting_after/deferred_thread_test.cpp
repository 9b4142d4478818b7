// The deferred pass runs on a detached thread whose handle nobody keeps: whatever becomes of its
// body, the host that was told `pendingTranscription: true` gets the recording's last state.
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting/postprocess/postprocess.h"
#include "util/channel.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(DeferredPassThread, APassThatThrowsEndsWithTheErrorState) {
  struct Case {
    const char* name;
    std::function<void()> pass;
    std::string message;
  };
  const Case cases[] = {
      {"runtime error", [] { throw std::runtime_error("spool vanished"); }, "spool vanished"},
      {"out of memory", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"not an exception class", [] { throw 7; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [events, received] = voxmere::util::make_channel<std::string>();
    ASSERT_TRUE(voxmere::meeting::postprocess::spawn_deferred_pass("rec-1", events, c.pass));
    auto line = received.recv_for(60s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(json::parse(*line), json({{"event", "meeting-recording-state"},
                                        {"message", c.message},
                                        {"recordingId", "rec-1"},
                                        {"state", "error"}}));
  }
}

TEST(DeferredPassThread, APassThatReturnsAddsNoStateOfItsOwn) {
  auto [events, received] = voxmere::util::make_channel<std::string>();
  ASSERT_TRUE(voxmere::meeting::postprocess::spawn_deferred_pass("rec-2", events, [sender = events] {
    voxmere::meeting::postprocess::emit_state(sender, "rec-2", "idle");
  }));
  events = {};  // the thread's copy is the last sender: the channel closes once the pass has ended
  std::vector<json> states;
  while (auto line = received.recv_for(60s)) states.push_back(json::parse(*line));
  EXPECT_EQ(states, std::vector<json>({{{"event", "meeting-recording-state"}, {"recordingId", "rec-2"}, {"state", "idle"}}}));
}

}  // namespace
