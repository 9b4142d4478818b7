#pragma once
// Whole writes on file descriptors, and the one way a file the user keeps is (re)written: into a
// temporary file beside it, synced, then renamed over it, so the name only ever shows the old file
// or the complete new one.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace voxmere::util {

// No limit: standard output and error wait for the host to read them, however long that takes.
inline constexpr std::chrono::milliseconds kNoStallLimit{-1};
// How long a write into a recording's files may wait on a descriptor that takes no data (a FIFO
// nobody reads in a transcript's place) before it gives up.
inline constexpr std::chrono::milliseconds kFileStallLimit{5000};

// Writes all `size` bytes, retrying interrupted and short writes; a non-blocking descriptor that is
// full is waited for, up to `stall_limit` for the whole call (then EAGAIN). Returns 0 or the errno of
// the failure; `written`, when given, receives the bytes that reached the file either way.
int write_all(int fd, const void* data, std::size_t size, std::size_t* written = nullptr,
              std::chrono::milliseconds stall_limit = kNoStallLimit);
// The same at `offset`, leaving the file position alone.
int pwrite_all(int fd, const void* data, std::size_t size, off_t offset);
// The system's text for `errnum` with its number: "No space left on device (os error 28)".
std::string os_error_text(int errnum);

// Whether a failed open or write of a file may succeed when tried again with nothing done but
// waiting: the disk or the quota was full, memory or descriptors ran short, and something else frees
// them. EIO does not pass: the device failed to store data, and pages written before it may already
// be dropped, so a later write that succeeds could still leave a hole.
bool os_error_may_pass(int errnum);

// `<name>.tmp-<pid>-<n>`: a temporary name that says which process made it, with a number never given
// twice in this process.
std::string temporary_name(std::string_view name);

// Owns a file descriptor and closes it when dropped; -1 owns nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Gives up the descriptor without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct CommitFailure;
class CommitRecord;

// A file written under a temporary name in the target's folder and put in place by commit().
// Dropped without a successful commit, the temporary file is removed and the target is untouched.
// The temporary file is made without following a link, and takes the mode (and, where the process
// may set them, the owner and group) of the regular file it is to replace; a new file is 0666 before
// the umask.
class AtomicFile {
 public:
  // In the folder of `path`, which is opened as named (links followed). Error: the errno.
  static tl::expected<AtomicFile, int> create(const std::filesystem::path& path);
  // As `name` in the open folder `dir_fd` (a duplicate is kept); `path` names the target in messages.
  static tl::expected<AtomicFile, int> create_at(int dir_fd, const std::string& name, std::filesystem::path path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Where the new content is until it is committed.
  std::filesystem::path temp_path() const { return path_.parent_path() / temp_; }
  // write_all on the temporary file.
  int write(const void* data, std::size_t size) { return write_all(fd_, data, size); }
  int write(std::string_view text) { return write_all(fd_, text.data(), text.size()); }
  // Syncs the data and closes: the new file is whole on disk, still under its temporary name, and is
  // put in place by commit() (or commit_together). On failure the temporary is gone.
  tl::expected<void, int> seal();
  // Seals (unless sealed), renames over the target and syncs the folder, so the new file is on disk
  // under its name when this returns. On failure the temporary is gone and the target unchanged
  // (unless only the folder's sync failed: the new file is then in place, the error still returned).
  tl::expected<void, int> commit();
  // Moves the temporary file into the open folder `dir_fd` (on the same file system), to be put in
  // place there as `path`'s name. On failure nothing has moved. Error: the errno.
  tl::expected<void, int> move_to(int dir_fd, std::filesystem::path path);

 private:
  AtomicFile(std::filesystem::path path, int dir_fd, std::string name, std::string temp, int fd)
      : path_(std::move(path)), dir_fd_(dir_fd), name_(std::move(name)), temp_(std::move(temp)), fd_(fd) {}
  void discard();
  friend tl::expected<void, CommitFailure> commit_together(std::span<AtomicFile> files, CommitRecord* record);

  std::filesystem::path path_;
  int dir_fd_ = -1;
  std::string name_;
  std::string temp_;
  int fd_ = -1;
  bool sealed_ = false;
};

// Syncs an open folder so that the entries made or renamed in it are on disk; file systems that
// cannot sync a folder count as done. Returns 0 or the errno.
int sync_folder(int dir_fd);

// One target of a commit_together as it stands once every earlier file is kept aside and before the
// first rename.
struct PlannedReplacement {
  int dir_fd = -1;              // the target's folder
  std::filesystem::path path;   // the target, as messages name it
  std::string name;             // the target's entry in its folder
  std::string temp;             // the new file there, under its temporary name
  std::string aside;            // the earlier file linked aside there; empty: none, or it could not be linked
  bool existed = false;
};

// A durable note of a commit_together in progress, for whoever finds it interrupted: planned() is
// called before the first rename (its error fails the commit with nothing replaced), ended() once
// every target is in place or every one is put back. A commit whose put-back failed never calls
// ended(): the note stays, and so do the copies aside that it names.
class CommitRecord {
 public:
  virtual ~CommitRecord() = default;
  // 0 or the errno.
  virtual int planned(std::span<const PlannedReplacement> plan) = 0;
  virtual int ended() = 0;
};

// Which file of a commit_together failed, and why.
struct CommitFailure {
  int error = 0;
  std::size_t index = 0;  // into the files given
  // An earlier file that could not be put back, and where it is kept instead.
  struct Stranded {
    std::filesystem::path target;
    std::filesystem::path kept_as;
  };
  // Non-empty when a failed rename could not be undone: the targets hold a mix of old and new files.
  std::vector<Stranded> stranded;
};

// Puts several files in place as one replacement: every one is sealed first, so that no target is
// replaced before all the new files are whole; every target that exists is then linked aside under a
// temporary name of its own, `record` (when given) notes the plan, and only then is each new file
// renamed over its target in order. Renames one by one are not atomic together, so a rename that
// fails puts back every target already replaced (the linked-aside file renamed over it again, a target
// that did not exist removed): such a failure before the folders' sync leaves every target as it was,
// the same file byte for byte, and no temporary. Should a put-back fail too, its copy aside stays
// (it is then the only copy of the earlier file) and the failure names it in `stranded`. Only a file
// system that cannot link keeps a target without its copy aside; should a later rename fail, that
// one target stays replaced. A failed sync of the folders comes after every file is in place and is
// reported as it is.
tl::expected<void, CommitFailure> commit_together(std::span<AtomicFile> files, CommitRecord* record = nullptr);

// `text` as the whole new content of `path`, through AtomicFile. Error: the errno.
tl::expected<void, int> write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace voxmere::util
