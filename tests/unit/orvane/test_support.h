#pragma once
// Helpers shared by the orvane tests: temporary directories and a log record collector.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "orvane/log.h"

namespace orvane_test {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("orvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Record {
  orvane::log::Level level;
  std::string target;
  std::string message;
};

// Collects the library's log records while it lives.
class LogCapture {
 public:
  LogCapture() {
    orvane::log::set_sink([this](orvane::log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      records_.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() { orvane::log::set_sink({}); }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool contains(orvane::log::Level level, const std::string& message) const {
    for (const auto& r : records())
      if (r.level == level && r.message == message) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace orvane_test
