/*
 * Clears a recording folder of temporaries named "<name>.tmp-<pid>-<n>" that belong to the files
 * listed in kReplaced and whose writing process no longer exists.
 */
#include "meeting/leftover_temporaries.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting {
namespace fs = std::filesystem;

namespace {

struct ReplacedFiles {
  const char* folder;  // relative to the recording folder
  std::initializer_list<const char*> names;
};

// For each subfolder, the names whose temporaries may be removed; "." is the recording folder
// itself.
const ReplacedFiles kReplaced[] = {
    {".", {"transcript.jsonl", "transcript.md"}},
    {"audio", {"me.wav", "them.wav", "mixed.wav"}},
    {"import-audio/audio", {"mixed.wav"}},
};

// The whole text must parse; std::from_chars also takes a leading minus sign. At most 18
// characters are accepted, and a value out of range for long is refused.
std::optional<long> decimal(std::string_view text) {
  long value = 0;
  if (text.empty() || text.size() > 18) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The process id in `<name>.tmp-<pid>-<n>`, when `entry` is such a name for `name`.
std::optional<pid_t> writer_of(std::string_view entry, std::string_view name) {
  const std::string prefix = std::string(name) + ".tmp-";
  if (entry.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = entry.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || !decimal(rest.substr(dash + 1))) return std::nullopt;
  const auto pid = decimal(rest.substr(0, dash));
  if (!pid || *pid <= 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// A process counts as gone only when kill(pid, 0) fails with ESRCH. EPERM means it exists under
// another user and counts as alive, and this process itself is never gone.
bool process_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_leftover_temporaries(const fs::path& dir) {
  for (const ReplacedFiles& replaced : kReplaced) {
    const fs::path folder = (dir / replaced.folder).lexically_normal();
    struct stat st {};
    // A folder reached through a link is none of the recording's.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    // The error_code form of the iteration ends the scan quietly at the first error instead of
    // throwing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      for (const char* name : replaced.names) {
        const auto pid = writer_of(entry, name);
        if (!pid || !process_gone(*pid)) continue;
        // Each candidate is checked again with lstat, so a link or directory named like a
        // temporary is left in place.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) {
          log_speech("removed {}, left by process {} which is gone", it->path().string(), *pid);
        } else {
          // A failed unlink is only logged, and the scan goes on with the next entry.
          log_speech("could not remove {}: {}", it->path().string(), util::os_error_text(errno));
        }
      }
    }
  }
}

}  // namespace voxmere::meeting
