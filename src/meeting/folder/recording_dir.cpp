/*
 * Validates folder paths from requests and scans a recording folder for symbolic links at the
 * names the service writes. checked_recording_dir runs the NUL check of checked_path_field, then
 * dir_refusal against empty, working-folder and root paths; check_recording_dir applies both to a
 * path already made. refuse_links_inside stands apart and only looks, writing nothing.
 */
#include "meeting/folder/recording_dir.h"

#include <fmt/format.h>

#include "meeting/folder/folder_fd.h"

namespace voxmere::meeting {
namespace fs = std::filesystem;

namespace {

bool names_root(const fs::path& path) { return path.has_root_directory() && path.relative_path().empty(); }

// Empty, or the working folder itself once "." and ".." are resolved.
bool names_nothing(const fs::path& path) {
  // Example: "a/.." and "./" both normalise to ".", so they are refused like "." itself.
  const fs::path normal = path.lexically_normal();
  return normal.empty() || normal == ".";
}

Result<void> dir_refusal(const fs::path& dir, std::string_view field, PathErrorKind kind) {
  if (names_nothing(dir)) return tl::make_unexpected(kind(fmt::format("{} must not be empty", field)));
  std::error_code ec;
  // Made absolute against the working folder, so "../.." given from "/home" normalises to "/".
  const fs::path absolute = fs::absolute(dir, ec).lexically_normal();
  // The lexical test stands alone, so "/." is refused even when absolute() fails; the absolute
  // form counts only without an error.
  bool root = names_root(dir.lexically_normal()) || (!ec && names_root(absolute));
  if (!root && !ec) {
    // weakly_canonical follows links in the existing part of the path, so a link to "/" is
    // refused; an error here leaves the path accepted.
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    root = !ec && names_root(resolved);
  }
  if (root) return tl::make_unexpected(kind(fmt::format("{} must not be the root folder", field)));
  return {};
}

// symlink_status does not follow a final link; an error such as a missing entry gives false, so
// absent names pass.
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

// The names the service writes below a recording folder, each after the folder that holds it.
constexpr const char* kWrittenNames[] = {"transcript.jsonl",        "transcript.md",           "spool",
                                         "spool/me",                "spool/them",              "audio",
                                         "audio/me.wav",            "audio/them.wav",          "audio/mixed.wav",
                                         "spool-unreadable",        "spool-unreadable/me",     "spool-unreadable/them"};

}  // namespace

Result<void> refuse_links_inside(const fs::path& dir, bool importing, const FolderFd* through) {
  auto refuse = [&](const fs::path& path) {
    return tl::make_unexpected(TranscriptionError::audio(fmt::format("{}; links inside a recording folder are not followed",
                                                link_refusal_text(path))));
  };
  // Looked at through the open folder when there is one; named as the host names them.
  const fs::path at = through ? through->reach(dir) : dir;
  for (const char* name : kWrittenNames) {
    if (is_link(at / name)) return refuse(dir / name);
  }
  // import-audio is looked at only for imports, which stage their audio there.
  if (importing && is_link(at / "import-audio")) return refuse(dir / "import-audio");
  // A segment or its temporary name left as a link in a channel folder.
  for (const char* channel : {"spool/me", "spool/them"}) {
    std::error_code ec;
    // A missing or unreadable channel folder, or an error while reading it, ends that channel's
    // scan without a refusal.
    for (fs::directory_iterator it(at / channel, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec)) return refuse(dir / channel / it->path().filename());
    }
  }
  return {};
}

Result<fs::path> checked_path_field(std::string_view field, std::string_view value, PathErrorKind kind) {
  if (value.find('\0') != std::string_view::npos) {
    return tl::make_unexpected(kind(fmt::format("{} must not contain a NUL character", field)));
  }
  return fs::path(std::string(value));
}

Result<fs::path> checked_recording_dir(std::string_view field, std::string_view value, PathErrorKind kind) {
  auto path = checked_path_field(field, value, kind);
  if (!path) return path;
  if (auto refused = dir_refusal(*path, field, kind); !refused) return tl::make_unexpected(refused.error());
  return path;
}

Result<void> check_recording_dir(const fs::path& dir, PathErrorKind kind) {
  auto checked = checked_recording_dir("dir", dir.native(), kind);
  if (!checked) return tl::make_unexpected(checked.error());
  return {};
}

}  // namespace voxmere::meeting
