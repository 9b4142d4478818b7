// transcript.jsonl appends after the user's own bytes and through a full disk, and the rewrite that
// adds chunks while keeping the user's lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/folder/folder_fd.h"
#include "meeting/transcript/transcript.h"
#include "meeting/transcript/transcript_append.h"
#include "util/fd_io.h"
#include "meeting/transcript/written_files.h"
#include "support/common.h"
#include "support/process.h"
#include "support/tmpfs.h"

namespace {

namespace fs = std::filesystem;
using namespace voxmere::meeting;
using transcript::Channel;
using transcript::TranscriptChunk;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string line_of(const TranscriptChunk& chunk) { return transcript::jsonl_line(chunk) + "\n"; }

// transcript.jsonl as the start finds it, noted as the start notes it.
void note_found(const fs::path& dir, WrittenFiles& written) {
  auto folder = FolderFd::open(dir);
  ASSERT_TRUE(folder);
  written.in_folder(dir, std::make_shared<const FolderFd>(std::move(*folder)));
  const fs::path jsonl = transcript::jsonl_path(dir);
  struct stat st {};
  const bool existed = ::lstat(jsonl.c_str(), &st) == 0;
  const auto fd = transcript::open_jsonl_for_append(dir);
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::fstat(*fd, &st), 0);
  ::close(*fd);
  written.found_transcript(jsonl, st.st_dev, st.st_ino, st.st_size, !existed);
}

// A file that does not end its last line gets the line break before the next line, and a cancel
// takes back exactly what the recording added, that line break included.
TEST(TranscriptAppend, StartsOnALineOfItsOwnAndIsTakenBackWhole) {
  const TranscriptChunk chunk{Channel::Me, 10, 20, "new"};
  struct Case {
    const char* name;
    std::string user;       // the file before the recording (none: no file)
    bool exists;
    std::string separator;  // what goes before the recording's first line
  };
  const std::vector<Case> cases = {
      {"no file", "", false, ""},
      {"an empty file", "", true, ""},
      {"a last line ended", "# notes\n", true, ""},
      {"a last line not ended", "# notes\n{\"channel\":\"me\",\"endMs\":1,\"startMs\":0,\"text\":\"mine\"}", true, "\n"},
      {"a last line ended by CR alone", "# notes\r", true, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voxmere::testing::TempDir dir;
    const fs::path jsonl = transcript::jsonl_path(dir.path());
    if (c.exists) write_bytes(jsonl, c.user);
    WrittenFiles written;
    note_found(dir.path(), written);
    auto folder = FolderFd::open(dir.path());
    ASSERT_TRUE(folder);
    for (int i = 0; i < 2; ++i) {
      std::optional<transcript::AppendedLine> line;
      ASSERT_TRUE(transcript::append_jsonl_chunk(*folder, chunk, &line));
      ASSERT_TRUE(line.has_value());
      // The range noted is what the append added: the line break before the first line included.
      const std::size_t added = line_of(chunk).size() + (i == 0 ? c.separator.size() : 0);
      EXPECT_EQ(static_cast<std::size_t>(line->end - line->start), added);
      written.appended_transcript(jsonl, *line);
    }
    EXPECT_EQ(read_bytes(jsonl), c.user + c.separator + line_of(chunk) + line_of(chunk));
    auto chunks = read_jsonl_chunks(*folder);
    ASSERT_TRUE(chunks);
    EXPECT_EQ(chunks->back(), chunk);
    EXPECT_EQ(chunks->at(chunks->size() - 2), chunk);

    written.take_back();
    if (c.exists) {
      EXPECT_EQ(read_bytes(jsonl), c.user);
    } else {
      EXPECT_FALSE(fs::exists(jsonl));
    }
  }
}

// Fills the file system under `dir` to its last page with a file of its own; freed by removing it.
fs::path fill_up(const fs::path& dir) {
  const fs::path filler = dir / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
  return filler;
}

// A disk that is full for a while: the lines wait in order and go out with the first append that
// succeeds; a write that got only part of a line into the file is cut back, so no line is in the
// file twice or in part, and the record of what the recording wrote stays exact for a cancel.
TEST(TranscriptAppend, LinesHeldWhileTheDiskIsFullAreWrittenInOrderOnce) {
  voxmere::testing::TmpfsMount disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no right to mount a tmpfs here";
  const fs::path dir = disk.path();
  const fs::path jsonl = transcript::jsonl_path(dir);
  // The user's file ends inside its last page and without a final line break, so the first line
  // the full disk refuses goes in part into that page before the write fails.
  const std::string user = "# notes" + std::string(4000, '.');
  write_bytes(jsonl, user);
  auto written = std::make_shared<WrittenFiles>();
  note_found(dir, *written);
  auto folder = std::make_shared<const FolderFd>(*FolderFd::open(dir));
  transcript::TranscriptAppender appender(dir, folder, written);

  std::vector<TranscriptChunk> chunks;
  for (int i = 0; i < 6; ++i) {
    chunks.push_back({i % 2 ? Channel::Them : Channel::Me, std::uint64_t(i * 1000), std::uint64_t(i * 1000 + 900),
                      "line " + std::to_string(i) + " " + std::string(150, 'w')});
  }
  const fs::path filler = fill_up(dir);
  test_common::StderrCapture capture;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(appender.append(chunks[i])) << i;
    // Nothing of a held line is in the file: not its line break, not its first bytes.
    EXPECT_EQ(read_bytes(jsonl), user) << i;
  }
  EXPECT_EQ(appender.held(), std::vector<TranscriptChunk>(chunks.begin(), chunks.begin() + 4));
  // A flush that still finds the disk full keeps them.
  auto flushed = appender.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message.rfind("Failed to append to " + jsonl.string() + ": No space left on device", 0), 0u)
      << flushed.error().message;
  EXPECT_EQ(read_bytes(jsonl), user);

  fs::remove(filler);
  ASSERT_TRUE(appender.append(chunks[4]));
  ASSERT_TRUE(appender.append(chunks[5]));
  EXPECT_TRUE(appender.held().empty());
  std::string expected = user + "\n";
  for (const auto& chunk : chunks) expected += line_of(chunk);
  EXPECT_EQ(read_bytes(jsonl), expected);
  // Logged once when the holding began and once when it ended.
  const std::string log = capture.text();
  auto back = read_jsonl_chunks(*folder);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, chunks);
  EXPECT_EQ(log, "[speech] holding transcript lines for " + jsonl.string() +
                     " until it takes them: No space left on device (os error 28)\n"
                     "[speech] transcript lines held for " + jsonl.string() + " are written\n");

  written->take_back();
  EXPECT_EQ(read_bytes(jsonl), user);
}

// What the stop renders while the disk is still full: the file's chunks, then the held ones; with the
// recording's fence raised (a cancel) nothing more is written.
TEST(TranscriptAppend, ReadBackAddsTheLinesStillHeld) {
  voxmere::testing::TmpfsMount disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no right to mount a tmpfs here";
  const fs::path dir = disk.path();
  transcript::TranscriptAppender appender(dir, nullptr, nullptr);
  const TranscriptChunk before{Channel::Me, 0, 5, "before"};
  const TranscriptChunk during{Channel::Them, 6, 9, "during"};
  ASSERT_TRUE(appender.append(before));
  const fs::path filler = fill_up(dir);
  // The file's last page still has room: take it too, so the next line finds no space at all.
  {
    const int fd = ::open(transcript::jsonl_path(dir).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string rest(4096 - line_of(before).size() - 1, ' ');
    ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
  const std::string on_disk = read_bytes(transcript::jsonl_path(dir));
  ASSERT_TRUE(appender.append(during));
  EXPECT_EQ(read_bytes(transcript::jsonl_path(dir)), on_disk);

  auto fence = std::make_shared<RecordingFence>();
  auto chunks = appender.read_back(fence);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(*chunks, (std::vector<TranscriptChunk>{before, during}));
  EXPECT_EQ(read_bytes(transcript::jsonl_path(dir)), on_disk);

  fs::remove(filler);
  ASSERT_TRUE(fence->raise());
  chunks = appender.read_back(fence);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(*chunks, (std::vector<TranscriptChunk>{before, during}));
  EXPECT_EQ(read_bytes(transcript::jsonl_path(dir)), on_disk);

  chunks = appender.read_back(nullptr);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(*chunks, (std::vector<TranscriptChunk>{before, during}));
  EXPECT_EQ(read_bytes(transcript::jsonl_path(dir)), on_disk + line_of(during));
  EXPECT_TRUE(appender.held().empty());
}

// An error that does not pass (the file is a folder now) fails the append at once and holds nothing.
TEST(TranscriptAppend, AnErrorThatDoesNotPassFailsTheAppend) {
  voxmere::testing::TempDir dir;
  fs::create_directory(transcript::jsonl_path(dir.path()));
  transcript::TranscriptAppender appender(dir.path(), nullptr, nullptr);
  auto failed = appender.append({Channel::Me, 0, 1, "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "audioError");
  EXPECT_EQ(failed.error().message.rfind("Failed to open " + transcript::jsonl_path(dir.path()).string() + ": ", 0), 0u)
      << failed.error().message;
  EXPECT_TRUE(appender.held().empty());
  EXPECT_FALSE(voxmere::util::os_error_may_pass(EISDIR));
  EXPECT_TRUE(voxmere::util::os_error_may_pass(ENOSPC));
  EXPECT_TRUE(voxmere::util::os_error_may_pass(EDQUOT));
}

// The rewrite after a deferred pass: the user's lines stay where they are, byte for byte; chunk lines
// keep their bytes and are sorted between them; the new chunks join the last run.
TEST(TranscriptMerge, KeepsTheUsersLinesInPlace) {
  const std::string a = R"({"channel":"me","endMs":1500,"startMs":1000,"text":"a"})";
  const std::string b_extra = R"({"startMs":500,"text":"b","channel":"them","endMs":900,"speaker":"Ann"})";
  const std::string c = R"({"channel":"me","endMs":3100,"startMs":3000,"text":"c"})";
  const std::string d_crlf = R"({"channel":"them","endMs":2100,"startMs":2000,"text":"d"})" "\r";
  const TranscriptChunk fresh_early{Channel::Me, 1000, 1200, "fresh at a"};
  const TranscriptChunk fresh_late{Channel::Them, 2500, 2600, "fresh"};
  const std::string fe = transcript::jsonl_line(fresh_early);
  const std::string fl = transcript::jsonl_line(fresh_late);
  struct Case {
    const char* name;
    std::string existing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no user lines: one sorted run", a + "\n" + b_extra + "\n" + c + "\n",
       b_extra + "\n" + a + "\n" + fe + "\n" + fl + "\n" + c + "\n"},
      {"nothing yet", "", fe + "\n" + fl + "\n"},
      {"a note on top", "# notes\n" + c + "\n" + a + "\n", "# notes\n" + a + "\n" + fe + "\n" + fl + "\n" + c + "\n"},
      {"notes between runs stay where they are",
       "# take one\n" + c + "\n" + b_extra + "\n\nnot a chunk {\n" + d_crlf + "\n" + a + "\n",
       "# take one\n" + b_extra + "\n" + c + "\n\nnot a chunk {\n" + a + "\n" + fe + "\n" + d_crlf + "\n" + fl + "\n"},
      {"a note last, without its line break", a + "\n# the end", a + "\n# the end\n" + fe + "\n" + fl + "\n"},
      {"a chunk last, without its line break", c + "\n" + a, a + "\n" + fe + "\n" + fl + "\n" + c + "\n"},
      {"a line that is not UTF-8 is the user's", "\xff\xfe\n" + c + "\n", "\xff\xfe\n" + fe + "\n" + fl + "\n" + c + "\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto merged = transcript::merge_jsonl(k.existing, {fresh_early, fresh_late});
    EXPECT_EQ(merged.jsonl, k.expected);
    // The chunks are those of the new text, in its order.
    EXPECT_EQ(merged.chunks, parse_jsonl_text(merged.jsonl, "transcript.jsonl"));
  }
}

}  // namespace
