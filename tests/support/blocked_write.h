#pragma once
// Standard error that nobody reads, for tests of the service's log writer; and whether some thread of
// a process sits in a write(2) on a given descriptor right now, read from
// /proc/<pid>/task/<tid>/syscall: how a test knows that a writer is blocked on a full pipe, without
// guessing a time.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "util/log.h"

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

// Standard error sent into a pipe that nobody reads until `drain()`, which then reads it to the end.
class UnreadStderr {
 public:
  UnreadStderr() {
    EXPECT_TRUE(voxmere::util::flush_stderr(std::chrono::seconds(60)));
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    // Full from the start: the very first line the writer takes blocks it.
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, '.');
    while (::write(fds_[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~UnreadStderr() { drain(); }
  // Reads everything written until every queued line is out, then puts standard error back.
  std::string drain() {
    if (saved_ < 0) return text_;
    std::thread reader([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(voxmere::util::flush_stderr(std::chrono::seconds(60)));
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(fds_[1]);
    reader.join();
    ::close(fds_[0]);
    text_.erase(0, text_.find_first_not_of('.'));
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

}  // namespace test_common
