#pragma once
// Helpers of the Moonshine unit tests: the stand-in's environment controls for one test, and its
// call trace with the runtime's ids folded away.

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "standin/standin_support.h"

namespace moonshine_test {

namespace fs = std::filesystem;
using voxmere::testing::read_lines;

// Sets (or, with none, unsets) an environment variable until it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The stand-in's call trace for one test, and optionally its injected failures.
class Trace {
 public:
  explicit Trace(const std::optional<std::string>& faults = std::nullopt)
      : trace_env_("MOONSHINE_STANDIN_TRACE", (dir_ / "trace.txt").string()),
        fail_env_(std::in_place, "MOONSHINE_STANDIN_FAIL", faults) {}

  // Every call so far, with transcriber and stream ids replaced by their letters (t, s).
  std::vector<std::string> calls() const {
    static const std::regex ids(R"(\b([ts])=\d+)");
    std::vector<std::string> out;
    for (const auto& line : read_lines(dir_ / "trace.txt")) out.push_back(std::regex_replace(line, ids, "$1"));
    return out;
  }
  std::vector<std::string> raw() const { return read_lines(dir_ / "trace.txt"); }
  void clear() const { std::filesystem::remove(dir_ / "trace.txt"); }
  void fail(const std::optional<std::string>& faults) {
    fail_env_.reset();
    fail_env_.emplace("MOONSHINE_STANDIN_FAIL", faults);
  }

 private:
  voxmere::testing::TempDir dir_;
  ScopedEnv trace_env_;
  std::optional<ScopedEnv> fail_env_;
};

// Points the binding at the stand-in for one test (or at `library`).
inline ScopedEnv use_standin(const fs::path& library = voxmere::testing::standin_library()) {
  return ScopedEnv("MOONSHINE_DYLIB_PATH", library.string());
}

}  // namespace moonshine_test
