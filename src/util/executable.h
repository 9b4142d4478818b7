#pragma once
// Where the running binary is: files shipped beside it (runtime libraries, the VAD model) are looked
// for there first.

#include <filesystem>
#include <optional>
#include <system_error>

namespace voxmere::util {

// The running binary's path; nothing when the system cannot tell (no /proc).
inline std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

}  // namespace voxmere::util
