#pragma once
// Small helpers shared by the test groups: waiting for a condition, capturing standard error, and
// reading raw 32-bit float sample files.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The service's standard-error writer, when the test binary links the service (the library's own
// groups do not): a capture of fd 2 flushes it, so that lines logged before the capture land outside
// and lines logged while it lives land inside.
namespace voxmere::util {
bool flush_stderr(std::chrono::milliseconds timeout) __attribute__((weak));
}  // namespace voxmere::util

namespace test_common {

inline void flush_service_stderr(int fd) {
  if (fd == STDERR_FILENO && &voxmere::util::flush_stderr) voxmere::util::flush_stderr(std::chrono::seconds(30));
}

// Polls `done` until it holds or `limit` passes; returns whether it held. The limit only ends a test
// that would otherwise hang, so it is long enough for a loaded machine.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Sends a file descriptor (standard output or error) to a temporary file while it lives.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() / ("test-fd" + std::to_string(fd) + "-" +
                                                      std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                                                      ".txt");
    std::fflush(nullptr);
    flush_service_stderr(fd_);
    saved_ = ::dup(fd_);
    FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), fd_);
    std::fclose(f);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() {
    restore();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // Everything written so far; ends the capture.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    flush_service_stderr(fd_);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::filesystem::path path_;
  int saved_ = -1;
};

class StderrCapture : public FdCapture {
 public:
  StderrCapture() : FdCapture(2) {}
};
class StdoutCapture : public FdCapture {
 public:
  StdoutCapture() : FdCapture(1) {}
};

// The samples of a raw little-endian 32-bit float file.
inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  if (!in) return v;
  in.seekg(0, std::ios::end);
  v.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

}  // namespace test_common
