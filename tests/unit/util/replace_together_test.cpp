// Files replaced together: none of the targets changes until every new file is whole, and dropping
// them before the commit leaves the targets and no temporary. A write to a descriptor that takes no
// data gives up within its bound.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "util/fd_io.h"

namespace voxmere::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CommitTogether, TargetsChangeOnlyWhenAllAreWholeAndDroppedOnesLeaveNothing) {
  testing::TempDir dir;
  for (const char* name : {"a", "b"}) std::ofstream(dir / name) << "old " << name;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    std::vector<AtomicFile> staged;
    for (const char* name : {"a", "b"}) {
      auto file = AtomicFile::create(dir / name);
      ASSERT_TRUE(file.has_value());
      ASSERT_EQ(file->write(std::string("new ") + name), 0);
      ASSERT_TRUE(file->seal().has_value());
      ASSERT_TRUE(fs::exists(file->temp_path()));
      staged.push_back(std::move(*file));
    }
    // Sealed, every new file is on disk and no target has changed.
    EXPECT_EQ(read_text(dir / "a"), "old a");
    EXPECT_EQ(read_text(dir / "b"), "old b");
    if (commit) {
      ASSERT_TRUE(commit_together(staged).has_value());
      EXPECT_EQ(read_text(dir / "a"), "new a");
      EXPECT_EQ(read_text(dir / "b"), "new b");
    } else {
      staged.clear();
      EXPECT_EQ(read_text(dir / "a"), "old a");
      EXPECT_EQ(read_text(dir / "b"), "old b");
    }
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(WriteAll, AFullPipeIsGivenUpOnWithinTheBoundAndWaitedForWithout) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  std::vector<char> fill(1 << 20, 'x');
  std::size_t room = 0;
  // Nobody reads: the pipe fills and the rest is given up on.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(write_all(ends[1], fill.data(), fill.size(), &room, 200ms), EAGAIN);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_GT(room, 0u);
  EXPECT_LT(room, fill.size());

  // Without a bound the write waits for a reader that comes later, and completes.
  std::size_t drained = 0;
  // The pipe is still full, so the write first waits for it.
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    while (drained < room + fill.size()) {
      const ssize_t n = ::read(ends[0], buffer.data(), buffer.size());
      if (n > 0) drained += static_cast<std::size_t>(n);
    }
  });
  std::size_t written = 0;
  EXPECT_EQ(write_all(ends[1], fill.data(), fill.size(), &written), 0);
  EXPECT_EQ(written, fill.size());
  reader.join();
  EXPECT_EQ(drained, room + fill.size());
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace voxmere::util
