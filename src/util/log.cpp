#include "util/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "util/fd_io.h"
#include "util/thread.h"

namespace voxmere::util {
namespace {

// Writes all of `data` to standard error. A failed write loses the rest of the line, never the service.
void write_all_stderr(const char* data, std::size_t size) { write_all(STDERR_FILENO, data, size); }

std::string dropped_notice(std::uint64_t count) {
  return fmt::format("[speech] dropped {} log lines: standard error was not being read\n", count);
}

struct QueuedLine {
  std::string text;  // with its "\n"
  std::uint64_t dropped_before = 0;
};

// The one queue of standard error and its writer's progress.
struct StderrQueue {
  std::mutex mutex;
  std::condition_variable work;     // the writer waits here
  std::condition_variable written;  // flushes wait here
  std::deque<QueuedLine> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;  // lines dropped since the last one queued
  // Once a line is dropped, every line is until the writer has emptied half the queue: one run of drops
  // is told once, not once per short line that would still fit.
  bool dropping = false;
  std::uint64_t queued = 0;   // lines accepted, ever
  std::uint64_t done = 0;     // lines written (or lost to a failed write), ever
  bool writing = false;

  void push(std::string text) {
    bytes += text.size();
    lines.push_back({std::move(text), dropped});
    dropped = 0;
    ++queued;
  }

  // The writer thread: a notice of the lines dropped before each line, and one for those dropped after
  // the last queued line once the queue is empty, so that the count is always told.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return !lines.empty() || dropped > 0; });
      std::string text;
      std::uint64_t dropped_before = 0;
      bool is_line = !lines.empty();
      if (is_line) {
        text = std::move(lines.front().text);
        dropped_before = lines.front().dropped_before;
        lines.pop_front();
        bytes -= text.size();
        if (lines.size() <= kStderrQueueLines / 2 && bytes <= kStderrQueueBytes / 2) dropping = false;
      } else {
        dropped_before = dropped;
        dropped = 0;
      }
      writing = true;
      lock.unlock();
      if (dropped_before > 0) text.insert(0, dropped_notice(dropped_before));
      write_all_stderr(text.data(), text.size());
      lock.lock();
      writing = false;
      if (is_line) ++done;
      written.notify_all();
    }
  }
};

StderrQueue& stderr_queue() {
  // Never destroyed: the writer and late loggers may outlive static destruction.
  static StderrQueue* queue = [] {
    auto* created = new StderrQueue;
    auto started = spawn_detached("", [created] { created->run(); });
    if (!started) {
      // The queue itself is missing here, so this one line goes straight to standard error.
      std::string line = fmt::format("failed to spawn thread: {}\n", started.error());
      write_all_stderr(line.data(), line.size());
      std::_Exit(1);
    }
    return created;
  }();
  return *queue;
}

}  // namespace

void write_stderr_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  StderrQueue& queue = stderr_queue();
  {
    std::lock_guard lock(queue.mutex);
    // A regular file never holds a writer for long (a pipe or a terminal can, for as long as nobody
    // reads): with nothing queued ahead, the line is written here and now, in its turn.
    struct stat target {};
    if (queue.lines.empty() && !queue.writing && queue.dropped == 0 && ::fstat(STDERR_FILENO, &target) == 0 &&
        S_ISREG(target.st_mode)) {
      write_all_stderr(text.data(), text.size());
      ++queue.queued;
      ++queue.done;
      return;
    }
    // One line longer than the whole bound still goes when the queue is empty.
    if (!queue.lines.empty() && (queue.dropping || queue.lines.size() >= kStderrQueueLines ||
                                 queue.bytes + text.size() > kStderrQueueBytes)) {
      queue.dropping = true;
      ++queue.dropped;
      return;
    }
    queue.push(std::move(text));
  }
  queue.work.notify_one();
}

bool flush_stderr(std::chrono::milliseconds timeout) {
  StderrQueue& queue = stderr_queue();
  std::unique_lock lock(queue.mutex);
  const std::uint64_t target = queue.queued;
  return queue.written.wait_for(lock, timeout, [&] {
    return queue.done >= target && !(queue.lines.empty() && (queue.dropped > 0 || queue.writing));
  });
}

void exit_with_line(std::string_view line) {
  StderrQueue& queue = stderr_queue();
  {
    std::lock_guard lock(queue.mutex);
    queue.push(std::string(line) + "\n");
  }
  queue.work.notify_one();
  flush_stderr(std::chrono::seconds(1));
  std::_Exit(1);
}

void exit_spawn_failed(std::string_view error, std::string_view what) {
  exit_with_line(fmt::format("failed to spawn {}: {}", what, error));
}

std::string escape_control(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    unsigned code = b;
    std::size_t width = 1;
    // C1 controls arrive as two UTF-8 bytes, C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) code = next, width = 2;
    }
    bool control = code < 0x20 || code == 0x7F || (width == 2);
    if (!control) {
      out.push_back(text[i]);
      continue;
    }
    switch (code) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHex[code >> 4]);
        out.push_back(kHex[code & 0xF]);
    }
    i += width - 1;
  }
  return out;
}

}  // namespace voxmere::util
