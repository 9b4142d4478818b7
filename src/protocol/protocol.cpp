#include "protocol/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/fd_io.h"
#include "util/log.h"
#include "util/thread.h"

namespace voxmere::protocol {
namespace {

std::mutex& stdout_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: writers may outlive static destruction
  return *lock;
}

void write_line_now(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::lock_guard lock(stdout_lock());
  // A failed write (the host closed its end) loses the line, never the service.
  util::write_all(STDOUT_FILENO, text.data(), text.size());
}

// A queue item whose first byte is NUL is a drain marker, never a line: JSON text cannot begin so.
constexpr char kMarkerByte = '\0';

// The one ordered output: responses and events enter one queue and one thread writes them, so a line
// never overtakes one queued before it, and the end of the process can wait for the queue to empty.
struct Output {
  EventSender sender;
  std::mutex mutex;
  std::condition_variable marker_seen;
  std::uint64_t markers_sent = 0;
  std::uint64_t markers_done = 0;
};

Output& output() {
  // Never destroyed: the writer thread and late senders may outlive static destruction.
  static Output* out = [] {
    auto* created = new Output;
    auto [sender, receiver] = util::make_channel<std::string>();
    created->sender = std::move(sender);
    auto started = util::spawn_detached("", util::share_body([created, receiver = std::move(receiver)]() mutable {
      while (auto text = receiver.recv()) {
        if (!text->empty() && (*text)[0] == kMarkerByte) {
          std::lock_guard lock(created->mutex);
          ++created->markers_done;
          created->marker_seen.notify_all();
          continue;
        }
        write_line_now(*text);
      }
    }));
    if (!started) {
      util::exit_spawn_failed(started.error());
    }
    return created;
  }();
  return *out;
}

}  // namespace

std::string to_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_stdout(std::string_view line) { output().sender.send(std::string(line)); }

bool drain_output(std::chrono::milliseconds timeout) {
  Output& out = output();
  std::uint64_t mine;
  {
    std::lock_guard lock(out.mutex);
    mine = ++out.markers_sent;
  }
  out.sender.send(std::string(1, kMarkerByte));
  std::unique_lock lock(out.mutex);
  return out.marker_seen.wait_for(lock, timeout, [&] { return out.markers_done >= mine; });
}

namespace {
thread_local std::uint64_t responses_sent = 0;
}

std::uint64_t responses_sent_by_this_thread() { return responses_sent; }

void send_response_ok(std::string_view id, Json result) {
  ++responses_sent;
  Json line = Json::object();
  line["id"] = std::string(id);
  line["ok"] = true;
  line["result"] = std::move(result);
  write_stdout(to_line(line));
}

void send_response_err(std::string_view id, const TranscriptionError& error) {
  ++responses_sent;
  Json line = Json::object();
  line["error"] = Json{{"kind", error.code}, {"message", error.message}};
  line["id"] = std::string(id);
  line["ok"] = false;
  write_stdout(to_line(line));
}

EventSender spawn_event_writer() { return output().sender; }

void send_event(const EventSender& events, const Json& event) { events.send(to_line(event)); }

void emit_recording_state(const EventSender& events, state::RecordingStatus status) {
  send_event(events, Json{{"event", "recording-state"}, {"state", std::string(state::to_wire(status))}});
}

void emit_meeting_recording_state(const EventSender& events, std::string_view recording_id, std::string_view state,
                                  std::optional<std::string_view> system_audio,
                                  std::optional<std::string_view> message) {
  Json event = Json::object();
  event["event"] = "meeting-recording-state";
  event["recordingId"] = std::string(recording_id);
  event["state"] = std::string(state);
  if (system_audio) event["systemAudio"] = std::string(*system_audio);
  if (message) event["message"] = std::string(*message);
  send_event(events, event);
}

}  // namespace voxmere::protocol
