#include "service/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace voxmere::stop_signals {
namespace {

// Set once before the handler is installed and never closed: the handler may run at any time.
int read_end = -1;
int write_end = -1;

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe drops the byte; those already in it end the loop just the same.
  [[maybe_unused]] const ssize_t written = ::write(write_end, &byte, 1);
  errno = saved;
}

}  // namespace

tl::expected<void, std::string> install() {
  if (read_end >= 0) return {};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  read_end = ends[0];
  write_end = ends[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigfillset(&action.sa_mask);
  // Calls interrupted in other threads resume by themselves.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT}) {
    if (::sigaction(signal, &action, nullptr) != 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

int fd() { return read_end; }

std::optional<int> take() {
  if (read_end < 0) return std::nullopt;
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(read_end, &byte, 1);
    if (n == 1) return static_cast<int>(byte);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::string name(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return fmt::format("signal {}", signal);
}

}  // namespace voxmere::stop_signals
