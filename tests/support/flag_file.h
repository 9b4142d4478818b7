#pragma once
// A file whose presence switches a preloaded fault on (tests/fixtures/fault_inject.c) from its
// creation on; removed at the end of the scope at the latest, also when an assertion ends a test.

#include <filesystem>
#include <fstream>
#include <system_error>

namespace voxmere::testing {

struct FlagFile {
  explicit FlagFile(std::filesystem::path p) : path(std::move(p)) { std::ofstream(path) << "on"; }
  ~FlagFile() { clear(); }
  FlagFile(const FlagFile&) = delete;
  FlagFile& operator=(const FlagFile&) = delete;
  void clear() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace voxmere::testing
