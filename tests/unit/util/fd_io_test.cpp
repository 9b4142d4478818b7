// The one atomic write: the target shows the old file or the whole new one, never a part, and no
// temporary file outlives a write that did not complete.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"
#include "util/fd_io.h"

namespace voxmere::util {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicFile, ReplacesWholeOrLeavesTheOldFile) {
  testing::TempDir dir;
  const fs::path target = dir / "transcript.md";
  ASSERT_TRUE(write_file_atomically(target, "old\n"));
  EXPECT_EQ(read_text(target), "old\n");
  {
    // Written but never committed: the target is untouched and the temporary goes.
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->write("half"), 0);
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  EXPECT_EQ(read_text(target), "old\n");
  EXPECT_EQ(entries(dir.path()), 1u);
  ASSERT_TRUE(write_file_atomically(target, "new\n"));
  EXPECT_EQ(read_text(target), "new\n");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A rename that cannot happen (a folder holds the name) reports its own errno and leaves nothing.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  auto refused = write_file_atomically(blocked, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EISDIR);
  EXPECT_EQ(os_error_text(refused.error()), "Is a directory (os error 21)");
  EXPECT_EQ(entries(dir.path()), 2u);
  // A folder that does not exist: the temporary cannot be created.
  auto missing = write_file_atomically(dir / "gone" / "x", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace voxmere::util
