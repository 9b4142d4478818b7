/*
 * Starts threads through std::thread with a lambda that owns copies of the name, body and panic
 * handler plus a shared outcome record. run_body names the thread, runs the body, turns any
 * escaping exception into a logged panic and a handler call, and only then marks the outcome done
 * under its mutex. ThreadHandle keeps the thread and the same outcome, so finished, join and
 * join_for read what run_body wrote. Dropping or reassigning a handle detaches rather than blocks.
 */
#include "util/thread.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "util/log.h"

namespace voxmere::util {

// Shared by the running thread and its handle; done is set once, last, and done_cv wakes join_for.
struct ThreadOutcome {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool panicked = false;
  std::string panic_message;
};

std::string thread_name_for_os(std::string_view name) {
  constexpr std::size_t kLimit = 15;
  if (name.size() <= kLimit) return std::string(name);
  // Steps back over UTF-8 continuation bytes (10xxxxxx): with 14 ASCII bytes then "é" (C3 A9) at
  // bytes 14 and 15, name[15] is A9, so cut becomes 14 and 14 bytes are kept.
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

namespace {

void run_body(const std::string& name, const std::function<void()>& body, const PanicHandler& on_panic,
              ThreadOutcome& outcome) {
  if (!name.empty()) pthread_setname_np(pthread_self(), thread_name_for_os(name).c_str());
  bool panicked = false;
  std::string message;
  try {
    body();
  } catch (const std::exception& e) {
    panicked = true;
    message = e.what();
  } catch (...) {
    panicked = true;
    message = "unknown exception";
  }
  // The handler runs before done is set, so a join sees the end only after the failure was
  // reported; a throwing handler is caught so the outcome is still recorded.
  if (panicked) {
    log_speech("thread {} panicked: {}", name.empty() ? "<unnamed>" : name, message);
    if (on_panic) {
      try {
        on_panic(message);
      } catch (...) {
        log_speech("thread {} could not report its failure", name.empty() ? "<unnamed>" : name);
      }
    }
  }
  std::lock_guard lock(outcome.mutex);
  outcome.done = true;
  outcome.panicked = panicked;
  outcome.panic_message = std::move(message);
  outcome.done_cv.notify_all();
}

}  // namespace

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() {
  if (thread_.joinable()) thread_.detach();
}

bool ThreadHandle::finished() const {
  if (!outcome_) return true;
  std::lock_guard lock(outcome_->mutex);
  return outcome_->done;
}

bool ThreadHandle::join(std::string* panic_message) {
  if (!thread_.joinable()) return true;
  // Joining the calling thread would throw std::system_error, so the thread detaches and reports
  // no panic.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return true;
  }
  thread_.join();
  std::lock_guard lock(outcome_->mutex);
  if (outcome_->panicked && panic_message) *panic_message = outcome_->panic_message;
  return !outcome_->panicked;
}

bool ThreadHandle::join_for(std::chrono::milliseconds timeout, bool* panicked, std::string* panic_message) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(outcome_->mutex);
    // Waits on done instead of joining so the wait can time out; done is set at the very end of
    // run_body, so the join below returns promptly.
    if (!outcome_->done_cv.wait_for(lock, timeout, [&] { return outcome_->done; })) {
      lock.unlock();
      thread_.detach();
      return false;
    }
  }
  std::string message;
  bool ok = join(&message);
  if (panicked) *panicked = !ok;
  if (panic_message) *panic_message = message;
  return true;
}

void ThreadHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

tl::expected<ThreadHandle, std::string> spawn_thread(std::string_view name, std::function<void()> body,
                                                     PanicHandler on_panic) {
  ThreadHandle handle;
  // Created before the thread so the handle and the lambda share one record.
  handle.outcome_ = std::make_shared<ThreadOutcome>();
  try {
    handle.thread_ = std::thread([name = std::string(name), body = std::move(body), on_panic = std::move(on_panic),
                                  outcome = handle.outcome_] { run_body(name, body, on_panic, *outcome); });
  } catch (const std::system_error& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  return handle;
}

tl::expected<void, std::string> spawn_detached(std::string_view name, std::function<void()> body,
                                               PanicHandler on_panic) {
  auto handle = spawn_thread(name, std::move(body), std::move(on_panic));
  if (!handle) return tl::make_unexpected(handle.error());
  handle->detach();
  return {};
}

}  // namespace voxmere::util
