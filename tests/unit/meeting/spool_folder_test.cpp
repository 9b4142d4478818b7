// A spool writer made from the recording folder as it was opened writes into that folder, whatever
// its path names meanwhile: the folder moved away and a link put in its place send no segment
// elsewhere.
#include <filesystem>

#include <gtest/gtest.h>

#include "meeting/folder/folder_fd.h"
#include "meeting/spool/writer.h"
#include "support/process.h"

namespace {

using namespace voxmere::meeting;
using transcript::Channel;
namespace fs = std::filesystem;

TEST(SpoolWriterFolder, SegmentsGoIntoTheOpenFolderAfterItsPathMoved) {
  voxmere::testing::TempDir dir;
  const fs::path rec = dir / "rec";
  fs::create_directories(rec);
  fs::create_directories(dir / "other");
  auto folder = FolderFd::open(rec);
  ASSERT_TRUE(folder.has_value());
  fs::rename(rec, dir / "moved");
  fs::create_directory_symlink(dir / "other", rec);

  auto writer = spool::SpoolWriter::create(*folder, rec, Channel::Them);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  // The folders it made, named by the recording's path.
  EXPECT_EQ(writer->made_folders(), (std::vector<fs::path>{rec / "spool", rec / "spool" / "them"}));
  ASSERT_TRUE(writer->write(std::vector<float>(1600, 0.25f)));
  auto segments = std::move(*writer).finish();
  ASSERT_TRUE(segments.has_value()) << segments.error().message;
  EXPECT_EQ(*segments, std::vector<fs::path>{rec / "spool" / "them" / "000000.wav"});
  EXPECT_EQ(fs::file_size(dir / "moved" / "spool" / "them" / "000000.wav"), 44u + 3200u);
  EXPECT_TRUE(fs::is_empty(dir / "other"));

  // A spool folder that is already there is not counted as made.
  auto again = spool::SpoolWriter::create(*folder, rec, Channel::Them);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->made_folders().empty());
}

}  // namespace
