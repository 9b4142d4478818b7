#pragma once
// What the Moonshine tests share: the stand-in runtime libraries, the Moonshine-shaped model files
// whose digests the test settings hold, the stand-in's call trace, and a copy of the service
// executable in a folder of its own so that "beside the executable" can be arranged.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/test_files.h"
#include "models/models.h"
#include "support/process.h"

namespace voxmere::testing {

namespace fs = std::filesystem;

inline fs::path standin_library() { return VOXMERE_STANDIN_LIB; }
inline fs::path standin_nostream_library() { return VOXMERE_STANDIN_NOSTREAM_LIB; }
inline fs::path standin_badload_library() { return VOXMERE_STANDIN_BADLOAD_LIB; }

// The three Moonshine files (44 MB together), written once per build folder and shared by link.
inline const fs::path& moonshine_files() {
  static const fs::path dir = [] {
    fs::path out = fs::path(VOXMERE_FIXTURE_DIR) / "moonshine-files";
    const auto& files = models::spec(models::ModelId::MoonshineTinyEn).files;
    for (std::size_t i = 0; i < files.size(); ++i) {
      fs::path path = out / files[i].name;
      std::error_code ec;
      if (fs::file_size(path, ec) == files[i].size) continue;
      // Test processes run side by side: each writes its own copy and renames it into place.
      fs::path temp = out / (files[i].name + ".tmp-" + std::to_string(::getpid()));
      write_file(temp, pattern_bytes(files[i].size, static_cast<std::uint32_t>(i + 1)));
      fs::rename(temp, path);
    }
    return out;
  }();
  return dir;
}

// Puts the Moonshine Tiny files into `model_dir/moonshine-tiny-en` (as links to the shared copy).
inline void install_moonshine(const fs::path& model_dir) {
  fs::path dir = model_dir / "moonshine-tiny-en";
  fs::create_directories(dir);
  for (const auto& file : models::spec(models::ModelId::MoonshineTinyEn).files) {
    fs::create_symlink(moonshine_files() / file.name, dir / file.name);
  }
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The trace lines whose text begins with `prefix`.
inline std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Audio the stand-in hears as one word per 8000 samples: a constant level per window.
inline std::vector<float> levels_audio(const std::vector<float>& levels, std::size_t window = 8000) {
  std::vector<float> out;
  for (float level : levels) out.insert(out.end(), window, level);
  return out;
}

// A copy of the service executable alone in a temporary folder.
class ExecutableCopy {
 public:
  ExecutableCopy() {
    // A hard link is a copy as far as the process can tell (it learns its path from the link).
    std::error_code ec;
    fs::create_hard_link(VOXMERE_BINARY, path(), ec);
    if (ec) fs::copy_file(VOXMERE_BINARY, path(), fs::copy_options::overwrite_existing);
  }
  fs::path dir() const { return folder_.path(); }
  fs::path path() const { return folder_ / "voxmere"; }
  // Places `library` beside the executable as `relative` (libmoonshine.so or moonshine/libmoonshine.so).
  void place(const fs::path& library, const fs::path& relative = "libmoonshine.so") const {
    fs::create_directories((dir() / relative).parent_path());
    fs::copy_file(library, dir() / relative, fs::copy_options::overwrite_existing);
  }

 private:
  TempDir folder_;
};

}  // namespace voxmere::testing
