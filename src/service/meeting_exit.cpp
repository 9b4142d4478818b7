#include "service/meeting_exit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "service/stop_signals.h"
#include "util/log.h"
#include "util/thread.h"

namespace voxmere {
namespace {

using Clock = std::chrono::steady_clock;

// Meeting requests that have not answered yet. Never destroyed: a worker may end after the loop.
struct PendingWork {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

PendingWork& pending() {
  static auto* work = new PendingWork;
  return *work;
}

bool wait_for_meeting_work(Clock::time_point deadline) {
  PendingWork& work = pending();
  std::unique_lock lock(work.mutex);
  return work.idle.wait_until(lock, deadline, [&] { return work.count == 0; });
}

bool meeting_work_pending() {
  PendingWork& work = pending();
  std::lock_guard lock(work.mutex);
  return work.count > 0;
}

// Readable once the finishing thread is done; shared with that thread, which may outlive the wait.
class Done {
 public:
  Done() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Done() {
    if (fd_ >= 0) ::close(fd_);
  }
  Done(const Done&) = delete;
  Done& operator=(const Done&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void set() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// The stop a "stop-meeting-recording" request would make, with its events but without a response.
void stop_for_exit(meeting::MeetingState& meeting, const std::string& recording_id, const protocol::EventSender& events) {
  log_speech("stopping meeting recording {} before exit", recording_id);
  protocol::emit_meeting_recording_state(events, recording_id, "finalizing");
  auto stopped = meeting.stop_recording(recording_id, events);
  if (!stopped) {
    log_speech("meeting recording {} could not be finalized before exit: {}", recording_id, stopped.error().message);
    protocol::emit_meeting_recording_state(events, recording_id, "error", std::nullopt, stopped.error().message);
    return;
  }
  log_speech("meeting recording {} finalized before exit", recording_id);
  if (!stopped->pending_transcription) protocol::emit_meeting_recording_state(events, recording_id, "idle");
}

}  // namespace

MeetingWork begin_meeting_work() {
  PendingWork& work = pending();
  {
    std::lock_guard lock(work.mutex);
    ++work.count;
  }
  return MeetingWork(static_cast<void*>(&work), [](void* p) {
    auto& w = *static_cast<PendingWork*>(p);
    {
      std::lock_guard lock(w.mutex);
      --w.count;
    }
    w.idle.notify_all();
  });
}

ExitWait run_exit_work(std::function<void()> work, Clock::time_point deadline, Clock::time_point first_request) {
  const auto began = Clock::now();
  auto done = std::make_shared<Done>();
  if (!done->valid()) {
    log_speech("cannot wait for the meeting recording: {}", std::strerror(errno));
    return ExitWait::NotStarted;
  }
  // A body that throws ends the wait as one that returns: nothing more will come of it.
  auto started = util::spawn_detached(
      "",
      [work = std::move(work), done] {
        work();
        done->set();
      },
      [done](const std::string&) { done->set(); });
  if (!started) {
    log_speech("cannot finish the meeting recording: failed to spawn thread: {}", started.error());
    return ExitWait::NotStarted;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ExitWait::TimedOut;
    pollfd fds[2] = {{done->fd(), POLLIN, 0}, {stop_signals::fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return ExitWait::TimedOut;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return ExitWait::Done;
    if (fds[1].revents == 0) continue;
    while (auto signal = stop_signals::take()) {
      if (stop_signals::asks_again(*signal, began, first_request)) {
        log_speech("received {} again; exiting without waiting for the meeting recording",
                   stop_signals::name(signal->signal));
        return ExitWait::AskedAgain;
      }
      log_speech("received {} together with the first request to end; still finishing the meeting recording",
                 stop_signals::name(signal->signal));
    }
  }
}

void finish_meeting_before_exit(const std::shared_ptr<meeting::MeetingState>& meeting,
                                const protocol::EventSender& events, Clock::time_point first_request,
                                std::chrono::milliseconds bound) {
  if (!meeting_work_pending() && !meeting->exit_has_work()) return;
  const auto deadline = Clock::now() + bound;
  log_speech("request loop ended during a meeting recording; finishing it first (at most {} s)",
             std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  const ExitWait ended = run_exit_work(
      [meeting, events, deadline] {
        // Starts and stops at work first: a start still opening its devices installs its recording, a
        // stop already sent writes its files and answers.
        if (wait_for_meeting_work(deadline)) {
          if (auto id = meeting->recording_for_exit()) stop_for_exit(*meeting, *id, events);
        }
        // A take the host cancelled is gone before the process is: its take-back has ended, as has
        // every other phase the exit waits for.
        if (!meeting->wait_for_exit(deadline)) log_speech("a meeting recording did not finish or was not taken back in time");
      },
      deadline, first_request);
  if (ended == ExitWait::TimedOut) {
    log_speech("the meeting recording did not finish within {} s; exiting",
               std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  }
}

}  // namespace voxmere
