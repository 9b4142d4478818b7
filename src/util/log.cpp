#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace voxmere::util {

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string escape_control(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    unsigned code = b;
    std::size_t width = 1;
    // C1 controls arrive as two UTF-8 bytes, C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) code = next, width = 2;
    }
    bool control = code < 0x20 || code == 0x7F || (width == 2);
    if (!control) {
      out.push_back(text[i]);
      continue;
    }
    switch (code) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHex[code >> 4]);
        out.push_back(kHex[code & 0xF]);
    }
    i += width - 1;
  }
  return out;
}

}  // namespace voxmere::util
