// Taking back what a recording wrote, by the record its writers kept: only its own files while they
// are as it left them, transcript.jsonl cut back only while it ends with the recording's last line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "meeting/folder/dir_claim.h"
#include "meeting/transcript/transcript.h"
#include "meeting/transcript/written_files.h"
#include "support/process.h"

namespace voxmere::meeting {
namespace {

namespace fs = std::filesystem;
using Contents = std::map<std::string, std::string>;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | std::ios::out | mode) << bytes;
}

// Every entry under `dir`, folders ending in "/".
Contents contents(const fs::path& dir) {
  Contents out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[name + "/"] = "";
    } else {
      out[name] = read_bytes(e.path());
    }
  }
  return out;
}

// What a recording does to its folder, with the record kept as the service's writers keep it: in
// the folder its claim opened (`claim`, which makes the folder when it is missing).
void record_into(const fs::path& dir, WrittenFiles& written, DirClaim& claim) {
  auto claimed = DirClaim::acquire(dir);
  ASSERT_TRUE(claimed);
  claim = std::move(*claimed);
  ASSERT_TRUE(claim.folder());
  written.in_folder(dir, claim.folder());
  const fs::path spool = dir / "spool" / "me";
  const auto missing = written.missing_folders(spool);
  EXPECT_EQ(missing, (std::vector<fs::path>{spool, dir / "spool"}));
  fs::create_directories(spool);
  written.made_folders(missing);
  write_bytes(spool / "000000.wav", "RIFF-segment");
  written.wrote_file(spool / "000000.wav");
  write_bytes(spool / "000000.wav", "-more", std::ios::app);
  written.wrote_file(spool / "000000.wav");

  const fs::path jsonl = transcript::jsonl_path(dir);
  struct stat st {};
  const bool existed = ::lstat(jsonl.c_str(), &st) == 0;
  const auto fd = transcript::open_jsonl_for_append(dir);
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::fstat(*fd, &st), 0);
  ::close(*fd);
  written.found_transcript(jsonl, st.st_dev, st.st_ino, st.st_size, !existed);
  for (const char* text : {"one", "two"}) {
    std::optional<transcript::AppendedLine> line;
    ASSERT_TRUE(transcript::append_jsonl_chunk(dir, {transcript::Channel::Me, 0, 1, text}, &line));
    ASSERT_TRUE(line.has_value());
    written.appended_transcript(jsonl, *line);
  }
}

TEST(WrittenFiles, TakesBackOnlyWhatTheRecordingLeftAsItLeftIt) {
  const std::string foreign_line = "{\"channel\":\"me\",\"endMs\":1,\"startMs\":0,\"text\":\"user\"}\n";
  struct Case {
    const char* name;
    bool earlier_take;  // the folder already holds a take
    // What happens after the recording's last write, before it is taken back.
    std::function<void(const fs::path&)> meanwhile;
    // The folder afterwards, from the folder as it was before the recording and as the recording left it.
    std::function<Contents(const Contents& before, const Contents& recorded)> expected;
  };
  const auto as_before = [](const Contents& before, const Contents&) { return before; };
  const std::vector<Case> cases = {
      {"into a new folder", false, [](const fs::path&) {}, as_before},
      {"over an earlier take", true, [](const fs::path&) {}, as_before},
      {"the user rewrote transcript.md meanwhile", true,
       [](const fs::path& dir) { write_bytes(dir / "transcript.md", "edited by the user"); },
       [](const Contents& before, const Contents&) {
         Contents out = before;
         out["transcript.md"] = "edited by the user";
         return out;
       }},
      {"a segment grew after the recording's last write", true,
       [](const fs::path& dir) { write_bytes(dir / "spool/me/000000.wav", "!", std::ios::app); },
       [](const Contents& before, const Contents& recorded) {
         Contents out = before;
         out["spool/"] = "";
         out["spool/me/"] = "";
         out["spool/me/000000.wav"] = recorded.at("spool/me/000000.wav") + "!";
         return out;
       }},
      {"a segment replaced by a file of the same size", true,
       [](const fs::path& dir) {
         const std::string same(fs::file_size(dir / "spool/me/000000.wav"), 'u');
         write_bytes(dir / "spool/me/other", same);
         fs::rename(dir / "spool/me/other", dir / "spool/me/000000.wav");
       },
       [](const Contents& before, const Contents& recorded) {
         Contents out = before;
         out["spool/"] = "";
         out["spool/me/"] = "";
         out["spool/me/000000.wav"] = std::string(recorded.at("spool/me/000000.wav").size(), 'u');
         return out;
       }},
      {"a line appended after the recording's", true,
       [&](const fs::path& dir) { write_bytes(dir / "transcript.jsonl", foreign_line, std::ios::app); },
       [&](const Contents& before, const Contents& recorded) {
         Contents out = before;
         out["transcript.jsonl"] = recorded.at("transcript.jsonl") + foreign_line;
         return out;
       }},
      {"transcript.jsonl replaced", true,
       [](const fs::path& dir) {
         write_bytes(dir / "replacement", read_bytes(dir / "transcript.jsonl"));
         fs::rename(dir / "replacement", dir / "transcript.jsonl");
       },
       [](const Contents& before, const Contents& recorded) {
         Contents out = before;
         out["transcript.jsonl"] = recorded.at("transcript.jsonl");
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path dir = tmp / "parent" / "rec";
    if (c.earlier_take) {
      fs::create_directories(dir / "audio");
      write_bytes(dir / "transcript.jsonl", "{\"channel\":\"me\",\"endMs\":5,\"startMs\":1,\"text\":\"earlier\"}\n");
      write_bytes(dir / "transcript.md", "earlier");
      write_bytes(dir / "audio" / "me.wav", "earlier me");
      write_bytes(dir / "notes.txt", "the user's");
    }
    const Contents before = contents(dir);
    WrittenFiles written;
    DirClaim claim;
    record_into(dir, written, claim);
    const Contents recorded = contents(dir);
    c.meanwhile(dir);
    written.take_back();
    EXPECT_EQ(contents(dir), c.expected(before, recorded));
    // The folders made around it (by its claim) go too, once empty.
    claim.release();
    if (!c.earlier_take) {
      EXPECT_FALSE(fs::exists(tmp / "parent"));
    }

    // Nothing is taken twice: what stands now stays through a second cancel.
    fs::create_directories(dir);
    write_bytes(dir / "later.txt", "later");
    const Contents now = contents(tmp.path());
    written.take_back();
    EXPECT_EQ(contents(tmp.path()), now);
  }
}

// The recording's folder renamed away and another folder put at its path, one that looks the same:
// the take-back goes into the folder the recording wrote, wherever it is now, and the folder at the
// path stays byte for byte.
TEST(WrittenFiles, TakesBackInTheFolderItWroteWhereverItsPathPointsNow) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "rec";
  const fs::path moved = tmp / "moved";
  fs::create_directories(dir);
  write_bytes(dir / "transcript.jsonl", "{\"channel\":\"me\",\"endMs\":5,\"startMs\":1,\"text\":\"earlier\"}\n");
  const Contents before = contents(dir);
  WrittenFiles written;
  DirClaim claim;
  record_into(dir, written, claim);
  const Contents recorded = contents(dir);
  fs::rename(dir, moved);
  // At the path now: a copy of the folder as the recording left it, then a link to the copy.
  for (const fs::path& at : {dir, tmp / "copy"}) {
    fs::create_directories(at / "spool" / "me");
    for (const auto& [name, bytes] : recorded) {
      if (name.back() != '/') write_bytes(at / name, bytes);
    }
  }
  const Contents other = contents(dir);
  written.take_back();
  EXPECT_EQ(contents(moved), before);
  EXPECT_EQ(contents(dir), other);

  claim.release();
  WrittenFiles through_link;
  DirClaim second;
  fs::remove_all(dir);
  fs::rename(moved, dir);
  record_into(dir, through_link, second);
  fs::rename(dir, moved);
  fs::create_directory_symlink(tmp / "copy", dir);
  through_link.take_back();
  EXPECT_EQ(contents(moved), before);
  EXPECT_EQ(contents(tmp / "copy"), other);
}

}  // namespace
}  // namespace voxmere::meeting
