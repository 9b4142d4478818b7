#pragma once
// Ends a stress that stopped making progress, with a message, rather than leaving it to CI's limit.
// It watches progress, not the total time: under the thread sanitizer on a loaded machine a stress
// may take many times its usual time, and only a stretch with no step at all is a deadlock or hang.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tsan_stress {

class ProgressWatchdog {
 public:
  // Far above any gap between two steps seen on a loaded 2-core machine.
  static constexpr std::chrono::seconds kNoProgressLimit{120};

  explicit ProgressWatchdog(const char* stress, std::chrono::seconds limit = kNoProgressLimit)
      : stress_(stress), limit_(limit), started_(now()), last_(started_) {
    thread_ = std::thread([this] { watch(); });
  }
  ~ProgressWatchdog() {
    finished_.store(true);
    thread_.join();
  }
  ProgressWatchdog(const ProgressWatchdog&) = delete;
  ProgressWatchdog& operator=(const ProgressWatchdog&) = delete;

  // Any thread that got somewhere says so; `what` (a string literal) names the step for the message.
  void step(const char* what) {
    what_.store(what);
    steps_.fetch_add(1);
    last_.store(now());
  }

 private:
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void watch() {
    const std::int64_t limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count();
    while (!finished_.load()) {
      const std::int64_t t = now();
      if (t - last_.load() > limit_ms) {
        std::fprintf(stderr,
                     "%s stress: no progress for %lld s (deadlock or hang); the last of %llu steps was \"%s\", "
                     "%lld s into the run\n",
                     stress_, static_cast<long long>(limit_.count()), static_cast<unsigned long long>(steps_.load()),
                     what_.load(), static_cast<long long>((last_.load() - started_) / 1000));
        std::fflush(stderr);
        std::_Exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "%s stress: ended after %lld s and %llu steps\n", stress_,
                 static_cast<long long>((now() - started_) / 1000), static_cast<unsigned long long>(steps_.load()));
  }

  const char* stress_;
  std::chrono::seconds limit_;
  std::int64_t started_;
  std::atomic<std::int64_t> last_;
  std::atomic<const char*> what_{"start"};
  std::atomic<std::uint64_t> steps_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tsan_stress
