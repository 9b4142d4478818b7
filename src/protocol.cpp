/*
 * Writes the service's JSON-line protocol to standard output. Responses are written on the
 * caller's thread, while events are queued to one detached writer thread that writes them in the
 * order received. Both paths end in write_stdout, whose single lock keeps each line whole when
 * they race. An event sender exists only once spawn_event_writer has run.
 */
#include "protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/log.h"
#include "util/thread.h"

namespace voxmere::protocol {
namespace {

std::mutex& stdout_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: writers may outlive static destruction
  return *lock;
}

// A short write advances past the bytes taken and writes the rest; EINTR repeats the same write.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host closed its end: the line is lost, the service goes on
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Compact output (indent -1) has no line breaks, because control characters inside strings are
// escaped, so one value is one line; invalid UTF-8 is replaced instead of throwing, and non-ASCII
// text is kept as is.
std::string to_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The newline is joined to the text before locking, so the line and its end go out together under
// one hold of the lock.
void write_stdout(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::lock_guard lock(stdout_lock());
  // Unbuffered write of the whole line: it is visible to the host as soon as this returns.
  write_all(STDOUT_FILENO, text.data(), text.size());
}

void send_response_ok(std::string_view id, Json result) {
  Json line = Json::object();
  line["id"] = std::string(id);
  line["ok"] = true;
  line["result"] = std::move(result);
  write_stdout(to_line(line));
}

void send_response_err(std::string_view id, const TranscriptionError& error) {
  Json line = Json::object();
  line["error"] = Json{{"kind", error.code}, {"message", error.message}};
  line["id"] = std::string(id);
  line["ok"] = false;
  write_stdout(to_line(line));
}

EventSender spawn_event_writer() {
  auto [sender, receiver] = util::make_channel<std::string>();
  // The thread writes each queued text until recv yields nothing; failing to start it ends the
  // process at once with status 1.
  auto started = util::spawn_detached("", util::share_body([receiver = std::move(receiver)]() mutable {
    while (auto text = receiver.recv()) write_stdout(*text);
  }));
  if (!started) {
    util::write_stderr_line(fmt::format("failed to spawn thread: {}", started.error()));
    std::_Exit(1);
  }
  return std::move(sender);
}

void send_event(const EventSender& events, const Json& event) { events.send(to_line(event)); }

void emit_recording_state(const EventSender& events, state::RecordingStatus status) {
  send_event(events, Json{{"event", "recording-state"}, {"state", std::string(state::to_wire(status))}});
}

// Absent optional fields are left out of the object, not sent as null.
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
