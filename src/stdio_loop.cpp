/*
 * Reads newline-separated requests from standard input, checks each line is valid UTF-8, trims
 * Unicode white space at both ends and passes each parsed request to handle_request with the
 * shared dictation state, meeting state and event sender. LineReader buffers raw bytes and yields
 * lines. The UTF-8 check rejects malformed, overlong, surrogate and out-of-range sequences before
 * trimming, because the trimming decoder assumes valid input.
 */
#include "stdio_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dispatch.h"
#include "engine/engine.h"
#include "meeting/meeting.h"
#include "protocol.h"
#include "request.h"
#include "state.h"
#include "util/log.h"

namespace voxmere {
namespace {

// Decodes the code point starting at `i` (text is valid UTF-8); sets `len`.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  // Only called on text that passed is_valid_utf8, so the lead byte alone sets the length and no
  // bounds or continuation bytes are checked here; any lead byte not caught above is taken as a
  // four-byte one.
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    return ((b & 0x1F) << 6) | (text[i + 1] & 0x3F);
  }
  if ((b & 0xF0) == 0xE0) {
    len = 3;
    return ((b & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
  }
  len = 4;
  return ((b & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Reads standard input line by line; false at end of input or on a read failure.
class LineReader {
 public:
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      // The search resumes at scanned_, so bytes searched in an earlier pass are not searched
      // again while a long line arrives over several reads.
      auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        line.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      scanned_ = buffer_.size();
      // At end of input a final line without a newline is still returned once; the next call then
      // returns false.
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

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    std::size_t decoded_len;
    char32_t c = decode_at(text, i, decoded_len);
    // min rejects overlong forms and the other bounds the rest: C0 80 decodes to 0, below 0x80,
    // and fails; ED A0 80 decodes to 0xD800, a surrogate, and fails too.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
    // A line of only white space is skipped without a log.
    if (text.empty()) continue;
    auto request = request::parse_request(text);
    if (!request) {
      log_speech("Failed to parse request: {}", request.error());
      // A line that does not parse is logged and skipped; the loop goes on with the next line.
      continue;
    }
    handle_request(std::move(*request), model_dir, dictation, meeting, events);
  }
}

}  // namespace voxmere
