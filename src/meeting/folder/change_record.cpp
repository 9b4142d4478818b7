#include "meeting/folder/change_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "util/log.h"

namespace voxmere::meeting {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "voxmere-change 1";

// One line of the note: the target's folder below the root ("." for the root), the target, its new
// file and the copy of its earlier file ("" for none), tab-separated. Our own names hold no tab.
struct Entry {
  std::string folder;
  std::string name;
  std::string temp;
  std::string aside;
  bool existed = false;
};

std::optional<std::vector<Entry>> parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  std::vector<Entry> entries;
  bool ended = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
      fields.push_back(line.substr(from, tab - from));
    }
    fields.push_back(line.substr(from));
    if (fields.size() != 5 || fields[1].empty() || fields[2].empty()) return std::nullopt;
    // Names in their folder, and a folder below the root.
    for (std::size_t i = 1; i < 4; ++i) {
      if (fields[i].find('/') != std::string::npos) return std::nullopt;
    }
    for (const fs::path& part : fs::path(fields[0])) {
      if (part == ".." || (part == "." && fields[0] != ".")) return std::nullopt;
    }
    if (fields[0].empty() || fields[0].front() == '/') return std::nullopt;
    entries.push_back({fields[0], fields[1], fields[2], fields[3], fields[4] == "1"});
  }
  // A note cut short was never synced whole, so no rename followed it.
  if (!ended) return std::vector<Entry>{};
  return entries;
}

bool exists_at(const FolderFd& folder, const std::string& name, struct stat* out = nullptr) {
  struct stat st {};
  const bool there = ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && out) *out = st;
  return there;
}

// Undoes one entry; false when a step failed.
bool undo(const FolderFd& folder, const Entry& e) {
  bool ok = true;
  const fs::path target = folder.path() / e.name;
  struct stat now {}, kept {};
  const bool temp_there = exists_at(folder, e.temp);
  if (!e.aside.empty() && exists_at(folder, e.aside, &kept)) {
    if (exists_at(folder, e.name, &now) && now.st_dev == kept.st_dev && now.st_ino == kept.st_ino) {
      // Never replaced: the copy is a second name of the file in place.
      if (!folder.remove_file(e.aside)) ok = false;
    } else if (::renameat(folder.fd(), e.aside.c_str(), folder.fd(), e.name.c_str()) == 0) {
      log_speech("put back the earlier {} that an interrupted change had replaced", target.string());
    } else {
      log_speech("could not put back the earlier {} from {}: {}", target.string(), (folder.path() / e.aside).string(),
                 util::os_error_text(errno));
      ok = false;
    }
  } else if (!e.existed && !temp_there && exists_at(folder, e.name, &now) && S_ISREG(now.st_mode)) {
    // The new file took a name that was free: the change is undone without it.
    if (folder.remove_file(e.name)) {
      log_speech("removed {}, put in place by an interrupted change", target.string());
    } else {
      ok = false;
    }
  }
  if (temp_there && !folder.remove_file(e.temp)) ok = false;
  return ok;
}

}  // namespace

int FolderChangeRecord::planned(std::span<const util::PlannedReplacement> plan) {
  std::string text = fmt::format("{}\n", kHeader);
  for (const util::PlannedReplacement& p : plan) {
    fs::path folder = p.path.parent_path().lexically_relative(root_.path());
    if (folder.empty() || *folder.begin() == "..") return EXDEV;
    text += fmt::format("{}\t{}\t{}\t{}\t{}\n", folder.string(), p.name, p.temp, p.aside, p.existed ? 1 : 0);
  }
  text += "end\n";
  if (auto written = root_.write_file(kChangeRecordFile, text); !written) return written.error().error;
  return 0;
}

int FolderChangeRecord::ended() {
  if (auto removed = root_.remove_file(kChangeRecordFile); !removed) return removed.error().error;
  if (auto synced = root_.sync(); !synced) return synced.error().error;
  return 0;
}

tl::expected<void, util::CommitFailure> commit_in_folder(const FolderFd& root, std::span<util::AtomicFile> files) {
  FolderChangeRecord record(root);
  return util::commit_together(files, &record);
}

std::vector<std::string> finish_interrupted_change(const FolderFd& root) {
  // Our own notes name a few files; a larger one is cut here and, lacking its end, read as cut short.
  const auto note = root.read_head(kChangeRecordFile, 1 << 20);
  if (!note) return {};
  const auto entries = parse(*note);
  if (!entries) {
    // Not ours to read: it stays, and so does everything else.
    log_speech("{} is not a change this service can undo; it is left as it is",
               (root.path() / kChangeRecordFile).string());
    return {kChangeRecordFile};
  }
  std::vector<std::string> needed;
  for (const Entry& e : *entries) {
    std::optional<FolderFd> below;
    if (e.folder != ".") {
      if (auto opened = root.descend(e.folder, FolderFd::Make::No)) below = std::move(*opened);
    }
    const FolderFd* folder = e.folder == "." ? &root : (below ? &*below : nullptr);
    bool ok = folder != nullptr;
    if (ok) {
      ok = undo(*folder, e);
      (void)folder->sync();
    }
    if (!ok) {
      const fs::path at = e.folder == "." ? fs::path() : fs::path(e.folder);
      needed.push_back((at / e.aside).string());
      needed.push_back((at / e.temp).string());
    }
  }
  if (!needed.empty()) {
    needed.push_back(kChangeRecordFile);
    log_speech("an interrupted change in {} could not be undone whole; its note stays", root.path().string());
    return needed;
  }
  if (!entries->empty()) log_speech("undid an interrupted change in {}", root.path().string());
  (void)root.remove_file(kChangeRecordFile);
  (void)root.sync();
  return {};
}

std::string stranded_note(const util::CommitFailure& failure) {
  if (failure.stranded.empty()) return {};
  std::string note = "; the folder could not be put back:";
  bool first = true;
  for (const auto& s : failure.stranded) {
    note += fmt::format("{} the earlier {} is kept as {}", first ? "" : ",", s.target.string(), s.kept_as.string());
    first = false;
  }
  return note;
}

}  // namespace voxmere::meeting
