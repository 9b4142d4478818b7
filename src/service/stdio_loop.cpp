#include "service/stdio_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dictation/state.h"
#include "engine/engine.h"
#include "meeting/meeting.h"
#include "orvane/text/utf8.h"
#include "protocol/protocol.h"
#include "protocol/request.h"
#include "service/dispatch.h"
#include "service/meeting_exit.h"
#include "service/stop_signals.h"
#include "util/log.h"

namespace voxmere {
namespace {

// Reads standard input line by line; false at end of input, on a read failure or once a stop signal
// has arrived (checked before every line, so a signal is not held up behind buffered requests).
class LineReader {
 public:
  bool next(std::string& line) {
    line.clear();
    if (stopped()) return false;
    for (;;) {
      auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        line.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      scanned_ = buffer_.size();
      if (eof_) {
        if (buffer_.empty()) return false;
        line.swap(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return true;
      }
      if (!wait_readable()) return false;
      char chunk[65536];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        log_speech("Reading standard input failed ({}); ending the request loop", std::strerror(errno));
        return false;
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  // The stop signal that ended the loop, if one did.
  const std::optional<stop_signals::Arrival>& stop_signal() const { return stop_signal_; }

 private:
  bool stopped() {
    if (stop_signal_) return true;
    stop_signal_ = stop_signals::take();
    if (stop_signal_) log_speech("Received {}; ending the request loop", stop_signals::name(stop_signal_->signal));
    return stop_signal_.has_value();
  }
  // Waits until standard input can be read (or has ended); false when a stop signal came first.
  bool wait_readable() {
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_signals::fd(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return true;  // let the read itself report what is wrong
      }
      if (fds[1].revents != 0 && stopped()) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  std::optional<stop_signals::Arrival> stop_signal_;
};

}  // namespace

bool is_valid_utf8(std::string_view text) { return orvane::text::is_valid_utf8(text); }

std::string_view trim_unicode_whitespace(std::string_view text) { return orvane::text::trim_white_space(text); }

void run_stdio_loop(const std::filesystem::path& model_dir) {
  if (auto installed = stop_signals::install(); !installed) {
    log_speech("SIGTERM and SIGINT keep their default action: {}", installed.error());
  }
  engine::spawn_idle_eviction();
  auto dictation = std::make_shared<state::TranscriptionState>();
  auto meeting = std::make_shared<meeting::MeetingState>();
  protocol::EventSender events = protocol::spawn_event_writer();

  LineReader reader;
  std::string line;
  while (reader.next(line)) {
    // A line that is not valid UTF-8 is a read failure: the loop ends as at end of input.
    if (!is_valid_utf8(line)) {
      log_speech("Request line is not valid UTF-8; ending the request loop");
      break;
    }
    std::string_view text = trim_unicode_whitespace(line);
    if (text.empty()) continue;
    auto request = request::parse_request(text);
    if (!request) {
      log_speech("Failed to parse request: {}", request.error());
      continue;
    }
    handle_request(std::move(*request), model_dir, dictation, meeting, events);
  }
  // The first request to end: the signal that ended the loop, else the end of the input now.
  const auto first_request = reader.stop_signal() ? reader.stop_signal()->at : stop_signals::Clock::now();
  finish_meeting_before_exit(meeting, events, first_request);
}

}  // namespace voxmere
