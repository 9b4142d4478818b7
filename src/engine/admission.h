#pragma once
// Inference admission: one gate per model and one for all background work. A gate lets one holder in
// at a time, lets waiting interactive entrants go before background ones, lets the live preview in only
// when nobody waits, cancels a running preview as soon as anybody else arrives, can hold background
// work back while any dictation runs, and lets a cancelled dictation stop waiting.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/model_id.h"

namespace voxmere::engine {

// How inference through a model handle is admitted.
enum class AdmissionClass : std::uint8_t { Interactive = 0, Background = 1, Deferred = 2 };

namespace admission {

// What the gate needs of a live preview attempt; the preview worker implements it over the
// library's preview control.
class PreviewRegistration {
 public:
  virtual ~PreviewRegistration() = default;
  // Marks the attempt cancelled and stops its running network run; callable from any thread.
  virtual void cancel() = 0;
  virtual bool cancelled() const = 0;
};

struct State {
  std::uint64_t interactive_waiting = 0;
  std::uint64_t waiting = 0;
  std::optional<std::weak_ptr<PreviewRegistration>> registered_preview;
  bool occupied = false;
};

// Counts live dictation workers; raised and lowered by the dictation worker.
extern std::atomic<std::uint64_t> INTERACTIVE_SESSIONS;

// Waits that depend on a cancel flag or on INTERACTIVE_SESSIONS re-test after at most this long.
inline constexpr std::chrono::nanoseconds kPollSlice{50'000'000};

class Admission;

// Proof of having passed a gate; dropping it frees the gate and wakes every waiter.
class Permit {
 public:
  Permit(Permit&& other) noexcept : gate_(other.gate_), waited_(other.waited_) { other.gate_ = nullptr; }
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::chrono::nanoseconds waited() const { return waited_; }

 private:
  friend class Admission;
  Permit(Admission* gate, std::chrono::nanoseconds waited) : gate_(gate), waited_(waited) {}
  void release();

  Admission* gate_;
  std::chrono::nanoseconds waited_;
};

class Admission {
 public:
  Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Blocks until admitted; none only when `cancel` was seen set.
  std::optional<Permit> enter_with_policy(bool interactive, const std::atomic<bool>* cancel, bool defer);
  // Admits the preview only when the gate is free and nobody waits; none once `control` is cancelled.
  std::optional<Permit> enter_preview(const std::shared_ptr<PreviewRegistration>& control);
  // Drops the registration of `control` if it is the registered one.
  void forget_preview(const std::shared_ptr<PreviewRegistration>& control);

  // A copy of the gate's state (for tests and diagnostics).
  State snapshot() const;

 private:
  friend class Permit;
  void release_permit();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_;
};

}  // namespace admission

// Gates of the three models, indexed by ModelId value, and the gate every background inference passes
// first. They live for the whole process (never destroyed, so detached threads may use them at exit).
extern std::array<admission::Admission, models::kModelCount>& MODEL_ADMISSION;
extern admission::Admission& BACKGROUND_ADMISSION;

}  // namespace voxmere::engine
