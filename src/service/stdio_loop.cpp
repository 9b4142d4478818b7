#include "service/stdio_loop.h"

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
#include "util/log.h"

namespace voxmere {
namespace {

// Reads standard input line by line; false at end of input or on a read failure.
class LineReader {
 public:
  bool next(std::string& line) {
    line.clear();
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

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

bool is_valid_utf8(std::string_view text) { return orvane::text::is_valid_utf8(text); }

std::string_view trim_unicode_whitespace(std::string_view text) { return orvane::text::trim_white_space(text); }

void run_stdio_loop(const std::filesystem::path& model_dir) {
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
}

}  // namespace voxmere
