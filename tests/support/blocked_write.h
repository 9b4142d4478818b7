#pragma once
// Whether some thread of a process sits in a write(2) on a given descriptor right now, read from
// /proc/<pid>/task/<tid>/syscall: how a test knows that a writer is blocked on a full pipe, without
// guessing a time.

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>

namespace test_common {

inline bool thread_blocked_in_write(pid_t pid, int fd) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first)) continue;
    if (number != SYS_write) continue;
    if (std::strtol(first.c_str(), nullptr, 16) == fd) return true;
  }
  return false;
}

}  // namespace test_common
