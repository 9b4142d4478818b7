/*
 * Shared test helpers. TempDir gives each instance its own directory under the system temp path.
 * LogCapture copies every library log record under a mutex while it lives. FixtureModelTest loads
 * one Parakeet model per suite and hands the same instance to every test in that suite.
 */
#pragma once
// Helpers shared by the orvane tests: temporary directories and a log record collector.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane/log.h"
#include "orvane/onnx/parakeet.h"

namespace orvane_test {

class TempDir {
 public:
  TempDir() {
    // The static atomic counter gives distinct names to TempDirs made on any thread, and the pid
    // keeps parallel test processes apart.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("orvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears whatever an earlier run with the same pid left at this path.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing.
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
    // The sink captures this, so the destructor has to replace it before the object goes away.
    orvane::log::set_sink([this](orvane::log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      records_.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() { orvane::log::set_sink({}); }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can iterate over it while logging continues.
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

// A suite that shares one loaded copy of the generated Parakeet-shaped model.
class FixtureModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = orvane::onnx::parakeet::ParakeetModel::load(std::filesystem::path(VOXMERE_FIXTURE_DIR) / "parakeet");
    // On failure the ASSERT leaves setup with model_ still null.
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    model_ = new orvane::onnx::parakeet::ParakeetModel(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static const orvane::onnx::parakeet::ParakeetModel& model() { return *model_; }
  static inline orvane::onnx::parakeet::ParakeetModel* model_ = nullptr;
};

}  // namespace orvane_test
