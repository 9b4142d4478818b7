#include "service/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace voxmere::stop_signals {
namespace {

// Set once before the handler is installed and never closed: the handler may run at any time.
int read_end = -1;
int write_end = -1;

// One record a signal; smaller than PIPE_BUF, so it is written and read whole.
struct Record {
  std::int32_t signal;
  std::int64_t nanoseconds;  // CLOCK_MONOTONIC, the clock of std::chrono::steady_clock here
};

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  const Record record{signal, static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec};
  // A full pipe drops the record; those already in it end the loop just the same.
  [[maybe_unused]] const ssize_t written = ::write(write_end, &record, sizeof record);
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

std::optional<Arrival> take() {
  if (read_end < 0) return std::nullopt;
  Record record{};
  for (;;) {
    const ssize_t n = ::read(read_end, &record, sizeof record);
    if (n == static_cast<ssize_t>(sizeof record)) {
      return Arrival{record.signal, Clock::time_point(std::chrono::nanoseconds(record.nanoseconds))};
    }
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::string name(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return fmt::format("signal {}", signal);
}

bool asks_again(const Arrival& arrival, Clock::time_point finalize_began, Clock::time_point first_request) {
  return arrival.at >= finalize_began && arrival.at - first_request >= kRepeatGap;
}

}  // namespace voxmere::stop_signals
