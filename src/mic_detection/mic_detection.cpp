#include "mic_detection/mic_detection.h"

#include <unistd.h>

#include <unordered_set>

namespace voxmere::mic_detection {

bool Scanner::scan(long self_pid) {
  if (!connection_ || !connection_->alive()) {
    connection_.reset();
    auto opened = audio::pulse::Connection::open("voxmere-mic-detection");
    if (!opened) return false;
    connection_ = std::move(*opened);
  }
  auto sources = connection_->sources();
  auto outputs = sources ? connection_->source_outputs() : decltype(connection_->source_outputs())();
  if (!sources || !outputs) {
    connection_.reset();
    return false;
  }
  std::unordered_set<std::uint32_t> monitors;
  for (const auto& source : *sources) {
    if (source.monitor) monitors.insert(source.index);
  }
  for (const auto& output : *outputs) {
    // Module-owned streams (remaps, loopbacks) have no client; corked ones are paused.
    if (!output.client || output.corked || !output.process_id) continue;
    if (*output.process_id == self_pid) continue;
    // Recording what the computer plays (a screen recorder) is not a call using the microphone.
    if (monitors.count(output.source)) continue;
    return true;
  }
  return false;
}

bool scan_running(long self_pid) {
  Scanner scanner;
  return scanner.scan(self_pid);
}

void emit_signal(const protocol::EventSender& events, bool active) {
  protocol::send_event(events, protocol::Json{{"event", "meeting-signal"}, {"kind", active ? "mic-active" : "mic-released"}});
}

Listener::Listener(std::shared_ptr<Control> control, util::ThreadHandle thread)
    : control_(std::move(control)), thread_(std::move(thread)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    end();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
    other.thread_.reset();
  }
  return *this;
}

Listener::~Listener() { end(); }

void Listener::end() {
  if (control_) {
    {
      std::lock_guard lock(control_->mutex);
      control_->stop.store(true);
    }
    control_->wake.notify_all();
  }
  if (thread_) {
    // A scan in progress ends within its own server bounds; the thread never outlives them by much.
    thread_->join();
    thread_.reset();
  }
}

namespace {

void poll(const std::shared_ptr<Listener::Control>& control, const protocol::EventSender& events, long self_pid) {
  Scanner scanner;
  bool active = scanner.scan(self_pid);
  if (control->stop.load()) return;
  if (active) emit_signal(events, true);
  while (true) {
    if (control->stop.load()) return;
    {
      // A condition-variable sleep, so that switching detection off returns at once.
      std::unique_lock lock(control->mutex);
      control->wake.wait_for(lock, kPollPeriod, [&] { return control->stop.load(); });
    }
    if (control->stop.load()) return;
    bool now = scanner.scan(self_pid);
    if (control->stop.load()) return;
    if (now != active) {
      emit_signal(events, now);
      active = now;
    }
  }
}

}  // namespace

std::optional<Listener> start(protocol::EventSender events) {
  long self_pid = static_cast<long>(getpid());
  auto control = std::make_shared<Listener::Control>();
  auto thread = util::spawn_thread("mic-detect-poll", [control, events = std::move(events), self_pid] {
    poll(control, events, self_pid);
  });
  if (!thread) return std::nullopt;
  return Listener(control, std::move(*thread));
}

void DetectionState::set_enabled(bool enabled, const protocol::EventSender& events) {
  listener_.reset();
  if (enabled) listener_ = start(events);
}

}  // namespace voxmere::mic_detection
