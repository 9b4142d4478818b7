// The idle-eviction loop: once a second, drop models nobody has used for 30 seconds.
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/model_cache.h"
#include "util/log.h"
#include "util/thread.h"

namespace voxmere::engine {

void spawn_idle_eviction() {
  auto started = util::spawn_detached("", [] {
    for (;;) {
      std::this_thread::sleep_for(kEvictionPeriod);
      std::lock_guard lock(MODEL_CACHE.mutex);
      MODEL_CACHE.cache.evict_idle(std::chrono::steady_clock::now());
    }
  });
  if (!started) {
    util::exit_spawn_failed(started.error());
  }
}

}  // namespace voxmere::engine
