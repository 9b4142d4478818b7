/*
 * Implements the admission gates. Passing a gate marks it occupied until the returned permit is
 * dropped. Entrants count themselves as waiting while they block, which holds previews and
 * background entrants back, and any entrant cancels a registered preview on arrival. Blocked
 * callers sleep on one condition variable that each release notifies. Waits that depend on a
 * cancel flag or on the dictation count poll in kPollSlice steps instead.
 */
#include "engine/admission.h"

namespace voxmere::engine {
namespace admission {

std::atomic<std::uint64_t> INTERACTIVE_SESSIONS{0};

// The permit already held here is released before taking the other's gate, and the source is
// nulled, so the gate is freed exactly once.
Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = other.gate_;
    waited_ = other.waited_;
    other.gate_ = nullptr;
  }
  return *this;
}

Permit::~Permit() { release(); }

// Clearing gate_ makes a second call, or the destructor of a moved-from permit, free nothing.
void Permit::release() {
  if (gate_) {
    gate_->release_permit();
    gate_ = nullptr;
  }
}

void Admission::release_permit() {
  {
    std::lock_guard lock(mutex_);
    state_.occupied = false;
  }
  changed_.notify_all();
}

std::optional<Permit> Admission::enter_with_policy(bool interactive, const std::atomic<bool>* cancel, bool defer) {
  const auto t0 = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  state_.waiting += 1;
  if (interactive) state_.interactive_waiting += 1;

  // Whoever arrives takes the model back from a running preview, whatever its own class.
  if (state_.registered_preview) {
    // The strong reference keeps the registration alive while the gate's lock is released for
    // cancel().
    if (auto preview = state_.registered_preview->lock()) {
      lock.unlock();
      preview->cancel();
      preview.reset();
      lock.lock();
    }
  }

  auto blocked = [&] {
    if (state_.occupied) return true;
    // A background entrant yields while any interactive one waits; a deferring entrant also waits
    // while INTERACTIVE_SESSIONS is above zero.
    if (!interactive && state_.interactive_waiting > 0) return true;
    if (defer && INTERACTIVE_SESSIONS.load() > 0) return true;
    return false;
  };
  auto leave = [&] {
    state_.waiting -= 1;
    if (interactive) state_.interactive_waiting -= 1;
  };

  // With neither a cancel flag nor deferral, every input of blocked() changes under the lock, so a
  // plain notified wait suffices.
  if (cancel == nullptr && !defer) {
    changed_.wait(lock, [&] { return !blocked(); });
  } else {
    // The cancel flag and the dictation count change without a notification: poll in slices.
    for (;;) {
      if (cancel != nullptr && cancel->load()) {
        leave();
        lock.unlock();
        // The waiting count just dropped, and a preview waiting in enter_preview needs it to reach
        // zero.
        changed_.notify_all();
        return std::nullopt;
      }
      if (!blocked()) break;
      changed_.wait_for(lock, kPollSlice);
    }
  }

  leave();
  state_.occupied = true;
  lock.unlock();
  return Permit(this, std::chrono::steady_clock::now() - t0);
}

std::optional<Permit> Admission::enter_preview(const std::shared_ptr<PreviewRegistration>& control) {
  const auto t0 = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  if (control->cancelled()) return std::nullopt;
  // The preview yields to any waiter, interactive or not, and is re-checked for cancellation after
  // each slice.
  while (state_.occupied || state_.waiting > 0) {
    changed_.wait_for(lock, kPollSlice);
    if (control->cancelled()) return std::nullopt;
  }
  state_.occupied = true;
  state_.registered_preview = std::weak_ptr<PreviewRegistration>(control);
  lock.unlock();
  return Permit(this, std::chrono::steady_clock::now() - t0);
}

void Admission::forget_preview(const std::shared_ptr<PreviewRegistration>& control) {
  {
    std::lock_guard lock(mutex_);
    if (state_.registered_preview) {
      auto registered = state_.registered_preview->lock();
      if (registered && registered.get() == control.get()) state_.registered_preview.reset();
    }
  }
  changed_.notify_all();
}

State Admission::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace admission

// Allocated once and never freed, so the gates outlive static destruction.
std::array<admission::Admission, models::kModelCount>& MODEL_ADMISSION =
    *new std::array<admission::Admission, models::kModelCount>();
admission::Admission& BACKGROUND_ADMISSION = *new admission::Admission();

}  // namespace voxmere::engine
