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

}  // namespace voxmere::util
