#pragma once
// Starting the service's threads: one place that names them (Linux keeps 15 bytes of a name), catches
// whatever escapes a body and turns it into the body's failure, and offers detached threads or handles
// with bounded joins.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

namespace voxmere::util {

// The name as the kernel will keep it: at most 15 bytes, never cut inside a UTF-8 sequence.
std::string thread_name_for_os(std::string_view name);

struct ThreadOutcome;

// What the owner of a thread makes of a body that ended by an exception ("panicked"): called on the
// thread itself, after the helper logged it and before a join sees the end, with the exception's text.
// This is where a thread's failure is reported, so that nothing waits for an answer that never comes.
using PanicHandler = std::function<void(const std::string& message)>;

class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&&) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  // An unjoined handle detaches: dropping a handle never blocks.
  ~ThreadHandle();

  bool joinable() const { return thread_.joinable(); }
  bool finished() const;
  // Joins; returns false when the body ended by an escaping exception ("panicked"), with its text.
  bool join(std::string* panic_message = nullptr);
  // Waits up to `timeout` for the body to end; on time-out the thread is detached and false returned.
  bool join_for(std::chrono::milliseconds timeout, bool* panicked = nullptr, std::string* panic_message = nullptr);
  void detach();

 private:
  friend tl::expected<ThreadHandle, std::string> spawn_thread(std::string_view, std::function<void()>, PanicHandler);
  std::thread thread_;
  std::shared_ptr<ThreadOutcome> outcome_;
};

// Starts a thread running `body`; an empty name leaves the thread unnamed. The error is the system's text.
tl::expected<ThreadHandle, std::string> spawn_thread(std::string_view name, std::function<void()> body,
                                                     PanicHandler on_panic = {});

// Starts a detached thread; same rules.
tl::expected<void, std::string> spawn_detached(std::string_view name, std::function<void()> body,
                                               PanicHandler on_panic = {});

// The same for bodies that can only be moved (they own channel ends, handles, ...).
template <typename F>
std::function<void()> share_body(F&& body) {
  auto owned = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
  return [owned] { (*owned)(); };
}

}  // namespace voxmere::util
