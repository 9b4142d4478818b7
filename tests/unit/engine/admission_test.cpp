// The admission gate on gates of the tests' own: priority, cancellation, deferral while a dictation
// runs, and the live preview's registration.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/admission.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using engine_test::eventually;
using voxmere::engine::admission::Admission;
using voxmere::engine::admission::INTERACTIVE_SESSIONS;
using voxmere::engine::admission::Permit;
using voxmere::engine::admission::PreviewRegistration;

// A preview control as the preview worker will give one: a flag that cancel sets.
class FakePreview : public PreviewRegistration {
 public:
  // Counts every call so tests can check that the gate cancels a preview only once, and sets the
  // flag that cancelled reports.
  void cancel() override {
    cancels.fetch_add(1);
    flag.store(true);
  }
  bool cancelled() const override { return flag.load(); }
  std::atomic<bool> flag{false};
  std::atomic<int> cancels{0};
};

// Raises the dictation count for a scope.
struct DictationRunning {
  // Keeps the global dictation count raised while the object lives; tests hold it in an optional
  // so they can end the dictation partway through.
  DictationRunning() { INTERACTIVE_SESSIONS.fetch_add(1); }
  ~DictationRunning() { INTERACTIVE_SESSIONS.fetch_sub(1); }
};

// Idle means no waiter of either kind and no holder.
void expect_idle(const Admission& gate) {
  auto s = gate.snapshot();
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.interactive_waiting, 0u);
  EXPECT_FALSE(s.occupied);
}

TEST(Admission, FreeGateAdmitsAtOnceAndAPermitFreesItWhenDropped) {
  Admission gate;
  {
    // Arguments are (interactive, cancel flag, defer); a free gate admits at once.
    auto permit = gate.enter_with_policy(true, nullptr, false);
    ASSERT_TRUE(permit);
    EXPECT_TRUE(gate.snapshot().occupied);
    // The gate stays occupied until moved leaves the scope, so the permit is freed exactly once,
    // by its new owner.
    Permit moved = std::move(*permit);
    permit.reset();
    EXPECT_TRUE(gate.snapshot().occupied);  // the moved-from permit released nothing
  }
  expect_idle(gate);
}

TEST(Admission, InteractiveWaiterOvertakesBackgroundOneThatCameFirst) {
  // Five rounds, so that a fixed order is shown across repeated thread scheduling and not just
  // once.
  for (int round = 0; round < 5; ++round) {
    Admission gate;
    auto holder = gate.enter_with_policy(false, nullptr, false);
    std::mutex order_mutex;
    std::vector<char> order;
    auto entrant = [&](bool interactive, char tag) {
      auto permit = gate.enter_with_policy(interactive, nullptr, false);
      std::lock_guard lock(order_mutex);
      order.push_back(tag);
    };
    std::thread background(entrant, false, 'b');
    // The interactive thread starts only once the background one is counted as waiting, so the
    // background entrant was first in line.
    ASSERT_TRUE(eventually([&] { return gate.snapshot().waiting == 1; }));
    std::thread interactive(entrant, true, 'i');
    ASSERT_TRUE(eventually([&] { return gate.snapshot().interactive_waiting == 1; }));
    // Each entrant holds its permit only until its lambda returns, so after the interactive one
    // records 'i' the background one gets in.
    holder.reset();
    background.join();
    interactive.join();
    EXPECT_EQ(order, (std::vector<char>{'i', 'b'}));
    expect_idle(gate);
  }
}

TEST(Admission, CancelFlagEndsTheWaitAndRestoresTheCounts) {
  for (bool interactive : {true, false}) {
    Admission gate;
    auto holder = gate.enter_with_policy(false, nullptr, false);
    std::atomic<bool> cancel{false};
    std::atomic<bool> returned{false};
    std::optional<Permit> result;
    // Both the background and the interactive waiter are tried, each with a cancel flag that is
    // not yet set.
    std::thread waiter([&] {
      result = gate.enter_with_policy(interactive, &cancel, false);
      returned = true;
    });
    ASSERT_TRUE(eventually([&] { return gate.snapshot().waiting == 1; }));
    // The pause shows the waiter is blocked on the held gate and has not returned on its own.
    std::this_thread::sleep_for(120ms);
    EXPECT_FALSE(returned.load());
    cancel = true;
    waiter.join();
    // A cancelled wait gives no permit and removes itself from both waiting counts, while the
    // holder keeps the gate.
    EXPECT_FALSE(result);
    auto s = gate.snapshot();
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_EQ(s.interactive_waiting, 0u);
    EXPECT_TRUE(s.occupied);  // still the holder's
    holder.reset();
    expect_idle(gate);
  }
}

TEST(Admission, ACancelFlagAlreadySetRefusesEvenAFreeGate) {
  Admission gate;
  std::atomic<bool> cancel{true};
  // A flag that is already set is refused at once, even with nobody holding the gate; clearing it
  // makes the same call succeed.
  EXPECT_FALSE(gate.enter_with_policy(true, &cancel, false));
  expect_idle(gate);
  cancel = false;
  EXPECT_TRUE(gate.enter_with_policy(true, &cancel, false));
}

TEST(Admission, DeferredEntrantWaitsWhileAnyDictationRunsEvenOnAnIdleGate) {
  Admission gate;
  std::optional<DictationRunning> dictation;
  dictation.emplace();
  // A background entrant that does not defer goes in while the dictation runs.
  EXPECT_TRUE(gate.enter_with_policy(false, nullptr, false));

  std::atomic<bool> admitted{false};
  std::thread deferred([&] {
    // defer is true: this entrant waits while the dictation count is raised, even though the
    // temporary permit above has already freed the gate.
    auto permit = gate.enter_with_policy(false, nullptr, true);
    admitted = permit.has_value();
  });
  ASSERT_TRUE(eventually([&] { return gate.snapshot().waiting == 1; }));
  // 200 ms with no admission shows that the deferred entrant is held back by the running
  // dictation, not by a holder.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(admitted.load());
  EXPECT_EQ(gate.snapshot().waiting, 1u);
  // Lowering the dictation count lets the deferred entrant in.
  dictation.reset();
  deferred.join();
  EXPECT_TRUE(admitted.load());
  expect_idle(gate);
}

TEST(Admission, BackgroundEntrantsWaitWhileAnInteractiveOneWaits) {
  Admission gate;
  auto holder = gate.enter_with_policy(true, nullptr, false);
  std::atomic<bool> cancel{false};
  std::thread interactive([&] { auto p = gate.enter_with_policy(true, &cancel, false); });
  ASSERT_TRUE(eventually([&] { return gate.snapshot().interactive_waiting == 1; }));
  std::atomic<bool> background_in{false};
  std::thread background([&] {
    auto p = gate.enter_with_policy(false, nullptr, false);
    background_in = true;
  });
  // Both the waiting interactive entrant and the background entrant it holds back are counted.
  ASSERT_TRUE(eventually([&] { return gate.snapshot().waiting == 2; }));
  // The interactive entrant gives up: the background one must be woken, not left asleep.
  cancel = true;
  interactive.join();
  holder.reset();
  background.join();
  EXPECT_TRUE(background_in.load());
  expect_idle(gate);
}

TEST(Admission, AnyEntrantCancelsTheRegisteredPreviewOnce) {
  struct Row {
    bool interactive;
    bool defer;
  };
  // Rows cover an interactive entrant, a plain background one and a deferring background one.
  for (Row row : {Row{true, false}, Row{false, false}, Row{false, true}}) {
    Admission gate;
    auto preview = std::make_shared<FakePreview>();
    // enter_preview both registers the control and admits the preview run.
    std::optional<Permit> preview_permit = gate.enter_preview(preview);
    ASSERT_TRUE(preview_permit);
    ASSERT_TRUE(gate.snapshot().registered_preview);

    std::atomic<bool> admitted{false};
    std::thread entrant([&] {
      auto p = gate.enter_with_policy(row.interactive, nullptr, row.defer);
      admitted = p.has_value();
    });
    // The entrant's arrival cancels the registered preview while the preview still holds its
    // permit.
    ASSERT_TRUE(eventually([&] { return preview->cancelled(); }));
    // The preview's run stops and drops its permit; the entrant goes in. Later preview entries fail.
    preview_permit.reset();
    entrant.join();
    EXPECT_TRUE(admitted.load());
    EXPECT_EQ(preview->cancels.load(), 1);
    // A cancelled control can no longer enter.
    EXPECT_FALSE(gate.enter_preview(preview));
    // A cancelled control stays registered until it is forgotten.
    EXPECT_TRUE(gate.snapshot().registered_preview);
    // forget_preview with the same control clears the registration.
    gate.forget_preview(preview);
    EXPECT_FALSE(gate.snapshot().registered_preview);
    expect_idle(gate);
  }
}

TEST(Admission, PreviewNeverOvertakesAWaiterAndGivesUpWhenCancelled) {
  Admission gate;
  // A deferred entrant waits on a free gate while a dictation runs: the preview must not pass it.
  std::optional<DictationRunning> dictation;
  dictation.emplace();
  std::atomic<bool> deferred_done{false};
  std::thread deferred([&] {
    auto p = gate.enter_with_policy(false, nullptr, true);
    deferred_done = true;
  });
  ASSERT_TRUE(eventually([&] { return gate.snapshot().waiting == 1; }));
  auto preview = std::make_shared<FakePreview>();
  std::atomic<bool> preview_admitted{false};
  std::thread previewer([&] {
    // The preview may enter only after the deferred waiter has finished.
    auto p = gate.enter_preview(preview);
    EXPECT_TRUE(deferred_done.load());
    preview_admitted = p.has_value();
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(preview_admitted.load());
  // The gate is free, but the preview still does not enter ahead of the deferred waiter.
  EXPECT_FALSE(gate.snapshot().occupied);
  dictation.reset();
  deferred.join();
  previewer.join();
  EXPECT_TRUE(preview_admitted.load());

  // Now a preview waiting behind a holder stops waiting when it is cancelled.
  auto second = std::make_shared<FakePreview>();
  // An interactive holder keeps the gate busy, so the second preview has to wait.
  auto held = gate.enter_with_policy(true, nullptr, false);
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    EXPECT_FALSE(gate.enter_preview(second));
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  // Cancelling the control while the gate is still held makes the waiting enter_preview return
  // empty.
  second->cancel();
  blocked.join();
  held.reset();
}

TEST(Admission, ForgetPreviewLeavesAnotherControlsRegistration) {
  Admission gate;
  auto first = std::make_shared<FakePreview>();
  auto second = std::make_shared<FakePreview>();
  { auto p = gate.enter_preview(first); }
  { auto p = gate.enter_preview(second); }  // replaces the registration
  // The registration is now second, so forgetting first leaves it untouched.
  gate.forget_preview(first);
  auto s = gate.snapshot();
  ASSERT_TRUE(s.registered_preview);
  // The registration is a weak reference: lock() gives back the second control, not the first.
  EXPECT_EQ(s.registered_preview->lock().get(), second.get());
  gate.forget_preview(second);
  EXPECT_FALSE(gate.snapshot().registered_preview);
}

}  // namespace
