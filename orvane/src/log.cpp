/*
 * Keeps one process-wide log sink that set_sink installs or removes under a mutex. emit takes a
 * reference to the current sink under the lock and calls it outside the lock, so a sink replaced
 * during a call stays alive until that call returns.
 */
#include "orvane/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace orvane::log {
namespace {
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
std::atomic<bool> sink_installed{false};
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  if (sink) {
    current_sink = std::make_shared<const Sink>(std::move(sink));
    sink_installed = true;
  } else {
    current_sink.reset();
    sink_installed = false;
  }
}

// A relaxed read, so this may briefly disagree with what emit sees.
bool has_sink() { return sink_installed.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace orvane::log
