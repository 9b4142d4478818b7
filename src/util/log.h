#pragma once
// Service log lines on standard error: "[speech] " for events and failures, "[speech-timing] " for
// name=value timing figures. Each line's text has its control characters escaped: request text in it
// can never forge a line of its own.
//
// Logging never blocks: lines enter one bounded queue and one writer thread writes them, each whole
// and in order (into a regular file, which cannot stall, a line with nothing queued ahead of it is
// written at once). A host that does not read standard error fills the queue; lines that find it full are
// dropped and counted (and so are all lines until the writer has emptied half of it), and the writer
// says how many before the next line it writes.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace voxmere::util {

// The queue's bounds: lines waiting for the writer, and their bytes.
inline constexpr std::size_t kStderrQueueLines = 1000;
inline constexpr std::size_t kStderrQueueBytes = 256 * 1024;

// Queues one line (the writer adds "\n"); never waits. Dropped and counted when the queue is full.
void write_stderr_line(std::string_view line);

// Waits up to `timeout` until every line queued before the call (and a pending dropped-lines notice)
// has been written; false on time-out. For the end of the process, and for tests that capture fd 2.
bool flush_stderr(std::chrono::milliseconds timeout);

// The last words of a process that cannot go on: queues `line` even into a full queue, gives the
// writer a bounded moment to write what is queued, and exits with status 1.
[[noreturn]] void exit_with_line(std::string_view line);
// The end of a process that cannot start a thread it needs: exit_with_line("failed to spawn <what>: <error>").
[[noreturn]] void exit_spawn_failed(std::string_view error, std::string_view what = "thread");

// Request text made safe for one log line: control characters (C0, DEL, C1) become escapes such as
// "\n" or "\x1b", so a value can never start a line of its own.
std::string escape_control(std::string_view text);

template <typename... Args>
void log_speech(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr_line("[speech] " + escape_control(fmt::format(format, std::forward<Args>(args)...)));
}

template <typename... Args>
void log_timing(fmt::format_string<Args...> format, Args&&... args) {
  write_stderr_line("[speech-timing] " + escape_control(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace voxmere::util

namespace voxmere {
using util::log_speech;
using util::log_timing;
}  // namespace voxmere
