// The recording folder's own layer: links below the folder are never gone through, the spool's
// deletion takes only its segments, a claim covers the folder and everything below it, and a
// replaced file keeps its mode.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "meeting/folder/dir_claim.h"
#include "meeting/folder/folder_fd.h"
#include "meeting/spool/deletion.h"
#include "meeting/spool/output.h"
#include "meeting/spool/writer.h"
#include "support/process.h"
#include "util/fd_io.h"

namespace {

using namespace voxmere::meeting;
using transcript::Channel;
namespace fs = std::filesystem;
using voxmere::testing::TempDir;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RecordingFolderLayer, ReplacementKeepsTheModeOfTheFileItReplaces) {
  TempDir dir;
  for (mode_t mode : {0600u, 0640u, 0755u}) {
    SCOPED_TRACE(mode);
    const fs::path file = dir / "transcript.md";
    write(file, "old\n");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_TRUE(voxmere::util::write_file_atomically(file, "new\n").has_value());
    EXPECT_EQ(read(file), "new\n");
    EXPECT_EQ(mode_of(file), mode);
  }
  // A new file gets the usual mode, whatever an earlier name held.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(voxmere::util::write_file_atomically(dir / "fresh.md", "x").has_value());
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "fresh.md"), 0644u);
}

// The spool writer and the channel files never go through a link below the recording folder; the
// folder itself may be reached through one.
TEST(RecordingFolderLayer, WritersRefuseLinksBelowTheFolderAndFollowTheFolderItself) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  write(outside / "keep.txt", "mine\n");
  struct Case {
    const char* link;
    const char* message;
  };
  const Case cases[] = {
      {"spool", "Failed to create spool dir: {}/rec-0/spool is a symbolic link"},
      {"spool/me", "Failed to create spool dir: {}/rec-1/spool/me is a symbolic link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path rec = dir / ("rec-" + std::to_string(n++));
    fs::create_directories((rec / c.link).parent_path());
    fs::create_symlink(outside, rec / c.link);
    auto writer = spool::SpoolWriter::create(rec, Channel::Me);
    ASSERT_FALSE(writer.has_value());
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, dir.path().string());
    EXPECT_EQ(writer.error().message, expected);
  }
  const fs::path rec = dir / "rec-audio";
  fs::create_directories(rec);
  fs::create_symlink(outside, rec / "audio");
  auto joined = spool::concat_segments({}, rec / "audio" / "me.wav");
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message, "Failed to create audio dir: " + (rec / "audio").string() + " is a symbolic link");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // Reached through a link, the folder records as any other.
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "via-link");
  auto writer = spool::SpoolWriter::create(dir / "via-link", Channel::Me);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  std::vector<float> second(16000, 0.25f);
  ASSERT_TRUE(writer->write(second).has_value());
  auto segments = std::move(*writer).finish();
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(fs::file_size(dir / "real" / "spool" / "me" / "000000.wav"), 44u + 32000u);
}

TEST(RecordingFolderLayer, DeletingTheSpoolTakesOnlyItsSegments) {
  TempDir dir;
  const fs::path rec = dir / "rec";
  auto writer = spool::SpoolWriter::create(rec, Channel::Me);
  ASSERT_TRUE(writer.has_value());
  std::vector<float> second(16000, 0.25f);
  ASSERT_TRUE(writer->write(second).has_value());
  ASSERT_TRUE(std::move(*writer).finish().has_value());
  write(rec / "spool" / "printer-queue.txt", "page 1\n");
  // A temporary of a writer that is gone (no process has an id past 4194304).
  write(rec / "spool" / "them" / "000003.wav.tmp-4194305-7", "stale");
  write(dir / "outside" / "000001.wav", "theirs");
  fs::create_symlink(dir / "outside" / "000001.wav", rec / "spool" / "them" / "000001.wav");
  ASSERT_TRUE(spool::delete_spool(rec).has_value());
  std::map<std::string, std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(rec)) {
    left[fs::relative(entry.path(), rec).string()] = entry.is_regular_file() ? read(entry.path()) : "";
  }
  // A link named as a segment goes (never what it points to); the user's file stays with its folder.
  EXPECT_EQ(left, (std::map<std::string, std::string>{{"spool", ""}, {"spool/printer-queue.txt", "page 1\n"}}));
  EXPECT_EQ(read(dir / "outside" / "000001.wav"), "theirs");

  fs::remove(rec / "spool" / "printer-queue.txt");
  ASSERT_TRUE(spool::delete_spool(rec).has_value());
  EXPECT_FALSE(fs::exists(rec / "spool"));
}

TEST(RecordingFolderLayer, AClaimCoversTheFolderAndEverythingBelowIt) {
  TempDir dir;
  const fs::path x = dir / "outer" / "x";
  fs::create_directories(x / "spool" / "me");
  fs::create_symlink(x, dir / "alias");
  auto claim = DirClaim::acquire(x);
  ASSERT_TRUE(claim.has_value());
  struct Case {
    fs::path dir;
    bool busy;
  };
  const Case cases[] = {
      {x, true},
      {x / "spool", true},
      {x / "spool" / "me", true},
      {x / "new" / "folder", true},
      {dir / "outer", true},
      {dir.path(), true},
      {dir / "alias" / "spool", true},
      {dir / "outer" / "x" / ".." / "x" / "spool", true},
      {dir / "outer" / "x-2", false},
      {dir / "outer" / "y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto other = DirClaim::acquire(c.dir);
    EXPECT_EQ(!other.has_value(), c.busy);
    if (!other) {
      EXPECT_EQ(other.error().code, "busy");
      EXPECT_EQ(other.error().message, "Another recording, import or transcription is still writing " + c.dir.string());
    }
  }
  // Nothing refused was made, and a folder made only to be claimed goes with the claim.
  EXPECT_FALSE(fs::exists(x / "new"));
  EXPECT_FALSE(fs::exists(dir / "outer" / "y"));
  EXPECT_FALSE(fs::exists(dir / "outer" / "x-2"));
  claim->release();
  EXPECT_TRUE(DirClaim::acquire(x / "spool").has_value());
}

}  // namespace
