/*
 * Parses temporary names left beside a target and tells whether the process that wrote one is
 * gone.
 */
#include "meeting/folder/temporary_name.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace voxmere::meeting {

namespace {

std::optional<long> decimal(std::string_view text) {
  long value = 0;
  if (text.empty() || text.size() > 18) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TemporaryName> parse_temporary_name(std::string_view entry) {
  // The last ".tmp-" is used and must not begin the name: "a.tmp-12-3" gives target "a" and writer
  // 12, while ".tmp-12-3" is refused.
  const auto at = entry.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view rest = entry.substr(at + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || !decimal(rest.substr(dash + 1))) return std::nullopt;
  const auto pid = decimal(rest.substr(0, dash));
  if (!pid || *pid <= 0) return std::nullopt;
  return TemporaryName{entry.substr(0, at), static_cast<pid_t>(*pid)};
}

// Signal 0 only checks existence; EPERM means the process exists under another user, so only ESRCH
// counts as gone.
bool writer_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace voxmere::meeting
