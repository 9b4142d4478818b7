#pragma once
// A small tmpfs mounted on a fresh temporary folder while it lives: a real full disk for tests that
// need one. Mounting needs the right to mount; where it is refused, `mounted()` is false and the
// test takes another way (the preloaded ENOSPC library) or skips.

#include <sys/mount.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace voxmere::testing {

class TmpfsMount {
 public:
  explicit TmpfsMount(std::size_t bytes) {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options(bytes).c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }
  // Grows or shrinks the file system in place; its files stay.
  bool resize(std::size_t bytes) {
    return mounted_ && ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                               options(bytes).c_str()) == 0;
  }

 private:
  static std::string options(std::size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0755"; }

  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace voxmere::testing
