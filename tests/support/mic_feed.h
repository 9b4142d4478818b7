#pragma once
// Samples that a test scripts exactly, fed into a pipe source of the private sound server so that a
// recording's stream begins with the first of them, on either server.
//
// PulseAudio's pipe source has no clock: it gives nothing while unfed and hands what is fed to its
// recorders at once, so the feed is written once the recording's stream records. PipeWire's is
// clocked: it gives silence while unfed and reads whole periods of the graph, so a feed written while
// recording lands after a stretch of silence of any length. It reads nothing while nobody records,
// though, so there the feed is queued in the FIFO before the recording starts (after what an earlier
// recording left there is drained), and the stream's first period takes its first sample; the
// source's clock then paces the writer, and a feed ends with silence up to a whole period.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pulse.h"

namespace voxmere::testing {

// The pipe size a feed asks for: /proc/sys/fs/pipe-max-size by default, 16 s of 16 kHz float samples.
inline constexpr int kPipeBytes = 1 << 20;

// The longest period PipeWire's graph runs here (its default maximum quantum), in samples.
inline constexpr std::size_t kLongestServerPeriod = 2048;

// Empties the FIFO of what the source left unread.
inline void drain_fifo(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[65536];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

// Writes samples (raw 32-bit floats) into a FIFO on a thread of its own, either all at once or at the
// pace of a microphone (50 ms at a time); stops writing when the object goes.
class MicFeed {
 public:
  enum class Pace { AtOnce, RealTime };

  MicFeed(const std::filesystem::path& fifo, std::vector<float> samples, Pace pace) : samples_(std::move(samples)) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // the source holds the reading end
    if (fd_ < 0) {
      failed_ = true;
      return;
    }
    // A clocked source takes the FIFO's content in real time: the larger the pipe, the longer a busy
    // machine may keep this thread from running before the source runs dry (64 KiB is 1 s).
    ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
    thread_ = std::thread([this, pace] { write_all(pace); });
  }
  ~MicFeed() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  MicFeed(const MicFeed&) = delete;
  MicFeed& operator=(const MicFeed&) = delete;

  // Samples the source has read so far.
  std::size_t taken() const {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
    const std::size_t written = written_.load();
    return written - std::min(written, static_cast<std::size_t>(queued) / sizeof(float));
  }
  // Whether every sample is written and the source has read them all.
  bool done() const { return written_.load() == samples_.size() && taken() == samples_.size(); }
  bool failed() const { return failed_.load(); }
  // How often the writer found the FIFO empty with samples still to write: where the source is
  // clocked and the feed written at once, the source then gave silence in the middle of it.
  std::size_t ran_dry() const { return ran_dry_.load(); }
  // Waits until done (bounded); false when the feed failed or did not end in time.
  bool wait(std::chrono::milliseconds limit = std::chrono::minutes(2)) const {
    pulse::wait_until([&] { return done() || failed(); }, limit);
    return done();
  }

 private:
  void write_all(Pace pace) {
    constexpr std::size_t kStep = 800;  // 50 ms at 16 kHz
    auto next = std::chrono::steady_clock::now();
    std::size_t at = 0;
    while (at < samples_.size() && !stop_.load()) {
      std::size_t end = samples_.size();
      if (pace == Pace::RealTime) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(50);
        end = std::min(end, at + kStep);
      }
      const char* bytes = reinterpret_cast<const char*>(samples_.data());
      std::size_t from = at * sizeof(float);
      const std::size_t to = end * sizeof(float);
      while (from < to && !stop_.load()) {
        int queued = 0;
        if (from > 0 && ::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0) ran_dry_.fetch_add(1);
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::write(fd_, bytes + from, to - from);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          failed_.store(true);
          return;
        }
        if (n > 0) {
          from += static_cast<std::size_t>(n);
          written_.store(from / sizeof(float));  // the source reads whole samples only
        }
      }
      at = end;
    }
  }

  std::vector<float> samples_;
  int fd_ = -1;
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> ran_dry_{0};
  std::thread thread_;
};

// Starts a recording whose stream begins with `samples`: `begin` asks for it and returns once the
// service answered; `recording` tells whether the stream records from the pipe source. Returns the
// feed (a paced one may still be writing), or null when the stream never recorded.
inline std::unique_ptr<MicFeed> start_with_feed(const std::filesystem::path& fifo, std::vector<float> samples,
                                                MicFeed::Pace pace, const std::function<void()>& begin,
                                                const std::function<bool()>& recording) {
  std::unique_ptr<MicFeed> feed;
  if (pulse::server().pipe_source_is_clocked) {
    // The stream of an earlier recording, still attached for a moment after it ended, keeps the
    // source reading: what it took of the feed would be missing from this recording's head, and
    // every later sample would be off its place. With no stream the source reads nothing until
    // this recording's connects.
    if (!pulse::wait_until([&] { return !recording(); }, std::chrono::minutes(2))) {
      ADD_FAILURE() << "an earlier recording's stream still records from the pipe source";
      return nullptr;
    }
    drain_fifo(fifo);
    samples.resize((samples.size() + kLongestServerPeriod - 1) / kLongestServerPeriod * kLongestServerPeriod, 0.0f);
    feed = std::make_unique<MicFeed>(fifo, std::move(samples), MicFeed::Pace::AtOnce);  // the clock paces it
  }
  begin();
  if (!pulse::wait_until(recording, std::chrono::minutes(2))) return nullptr;
  if (!feed) feed = std::make_unique<MicFeed>(fifo, std::move(samples), pace);
  return feed;
}

// Waits until the source has read all of a feed begun by start_with_feed; a clocked source must
// also never have run dry, or the recording holds silence in the middle of what the test scripted.
inline ::testing::AssertionResult fed_whole(const MicFeed* feed) {
  if (!feed) return ::testing::AssertionFailure() << "the recording's stream never recorded from the pipe source";
  if (!feed->wait()) return ::testing::AssertionFailure() << "the pipe source did not read the whole feed";
  if (pulse::server().pipe_source_is_clocked && feed->ran_dry() > 0)
    return ::testing::AssertionFailure() << "the feed fell behind its clocked source " << feed->ran_dry() << " times";
  return ::testing::AssertionSuccess();
}

}  // namespace voxmere::testing
