// transcript.jsonl lines written and read back, and transcript.md.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/transcript/transcript.h"
#include "support/common.h"
#include "support/process.h"

namespace {

using namespace voxmere::meeting;
using transcript::Channel;
using transcript::TranscriptChunk;

// Opens in binary mode and truncates, so CR bytes, stray newlines and bytes that are not UTF-8
// reach the file exactly as given; the stream closes at the end of the call, so the bytes are on
// disk before any reader opens the file.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Each case is checked both ways: the chunk must serialize to exactly this line, with keys in the
// order channel, endMs, startMs, text, and the line must parse back to the same chunk.
TEST(TranscriptLine, KeysInByteOrderAndOnlyTheRequiredEscapes) {
  struct Case {
    TranscriptChunk chunk;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{Channel::Me, 1500, 3200, "Hello"}, R"({"channel":"me","endMs":3200,"startMs":1500,"text":"Hello"})"},
      {{Channel::Them, 0, 18446744073709551615ull, ""},
       R"({"channel":"them","endMs":18446744073709551615,"startMs":0,"text":""})"},
      {{Channel::Audio, 1, 2, "q\"b\\s/"}, R"({"channel":"audio","endMs":2,"startMs":1,"text":"q\"b\\s/"})"},
      {{Channel::Me, 0, 0, "\b\t\n\f\r"}, R"({"channel":"me","endMs":0,"startMs":0,"text":"\b\t\n\f\r"})"},
      {{Channel::Me, 0, 0, std::string("\x01\x1f\x0b", 3) + std::string(1, '\0')},
       R"({"channel":"me","endMs":0,"startMs":0,"text":"\u0001\u001f\u000b\u0000"})"},
      // DEL and non-ASCII text go out as they are.
      {{Channel::Me, 0, 0, "\x7f caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xa4"},
       "{\"channel\":\"me\",\"endMs\":0,\"startMs\":0,\"text\":\"\x7f caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xa4\"}"},
      // Ill-formed UTF-8 is replaced, never thrown on.
      {{Channel::Me, 0, 0, "a\xff" "b\xc3"}, "{\"channel\":\"me\",\"endMs\":0,\"startMs\":0,\"text\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"}"},
      {{Channel::Me, 0, 0, "\xed\xa0\x80"},
       "{\"channel\":\"me\",\"endMs\":0,\"startMs\":0,\"text\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcript::jsonl_line(c.chunk), c.line);
    auto back = transcript::parse_jsonl_line(c.line);
    ASSERT_TRUE(back.has_value()) << c.line << ": " << back.error();
    EXPECT_EQ(back->channel, c.chunk.channel);
    EXPECT_EQ(back->start_ms, c.chunk.start_ms);
    EXPECT_EQ(back->end_ms, c.chunk.end_ms);
    // The text is compared with to_valid_utf8 of the input, not the input itself, because the line
    // carries the replaced text.
    EXPECT_EQ(back->text, transcript::to_valid_utf8(c.chunk.text));
  }
}

// The parser skips whitespace around tokens, accepts a null value and ignores unknown keys. A
// "channel" key nested inside the ignored value does not count as the chunk's channel, so only
// top-level keys are matched.
TEST(TranscriptLine, ParseAcceptsAnyKeyOrderAndIgnoresOtherKeys) {
  auto chunk = transcript::parse_jsonl_line(
      R"({ "text" : "hi", "extra": {"a": [1, {"channel": 5}]}, "startMs": 5, "channel": "them", "endMs": 9, "z": null })");
  ASSERT_TRUE(chunk.has_value()) << chunk.error();
  EXPECT_EQ(*chunk, (TranscriptChunk{Channel::Them, 5, 9, "hi"}));
}

// Every line here must be refused. The list covers a missing key, a minus sign, a fraction, an
// exponent, one past the u64 maximum, a channel whose case differs, content after the object, a
// repeated key, wrongly typed values, a top level that is not an object, and an unclosed object.
TEST(TranscriptLine, MalformedLinesAreRefused) {
  const std::vector<std::string> lines = {
      R"({"channel":"me","endMs":1,"startMs":0})",                               // no text
      R"({"channel":"me","endMs":1,"startMs":-1,"text":"x"})",                   // negative
      R"({"channel":"me","endMs":1.5,"startMs":0,"text":"x"})",                  // fractional
      R"({"channel":"me","endMs":1e3,"startMs":0,"text":"x"})",                  // exponent
      R"({"channel":"me","endMs":18446744073709551616,"startMs":0,"text":"x"})",  // beyond u64
      R"({"channel":"Me","endMs":1,"startMs":0,"text":"x"})",                    // unknown channel
      R"({"channel":"me","endMs":1,"startMs":0,"text":"x"} x)",                  // trailing characters
      R"({"channel":"me","endMs":1,"startMs":0,"text":"x"}{})",
      R"({"channel":"me","channel":"me","endMs":1,"startMs":0,"text":"x"})",     // repeated key
      R"({"channel":"me","endMs":1,"startMs":0,"text":5})",
      R"({"channel":"me","endMs":"1","startMs":0,"text":"x"})",
      R"({"channel":["me"],"endMs":1,"startMs":0,"text":"x"})",
      R"([{"channel":"me","endMs":1,"startMs":0,"text":"x"}])",
      R"("text")",
      R"({"channel":"me","endMs":1,"startMs":0,"text":"x")",
  };
  for (const auto& line : lines) {
    auto chunk = transcript::parse_jsonl_line(line);
    EXPECT_FALSE(chunk.has_value()) << line;
    // error() is only read after a failed parse; a line that was wrongly accepted is reported once
    // by the EXPECT above.
    if (!chunk) {
      EXPECT_FALSE(chunk.error().empty()) << line;
    }
  }
}

// read_jsonl_chunks is given the folder, not the file; it finds transcript.jsonl through
// jsonl_path.
TEST(TranscriptFile, ReadBackSkipsBadLinesAndKeepsFileOrder) {
  voxmere::testing::TempDir dir;
  // A missing file is an empty transcript.
  auto none = read_jsonl_chunks(dir.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Files holding only blank lines, spaces or a lone CRLF give no chunks rather than an error.
  for (const std::string text : {"", "\n\n  \n", "\r\n"}) {
    write_file(transcript::jsonl_path(dir.path()), text);
    auto empty = read_jsonl_chunks(dir.path());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }

  // A CRLF ending, a negative start, a blank line, padding with an extra key, a line that is not
  // JSON, and a last line without its line break. Three lines survive, and they stay in file order
  // rather than time order: the "them" chunk at 10 ms comes before the "me" chunk at 1 ms. The
  // text made only of spaces is kept as it is.
  write_file(transcript::jsonl_path(dir.path()),
             "{\"channel\":\"them\",\"endMs\":20,\"startMs\":10,\"text\":\"b\"}\r\n"
             "{\"channel\":\"me\",\"endMs\":1,\"startMs\":-1,\"text\":\"bad\"}\n"
             "\n"
             "  {\"channel\":\"me\",\"endMs\":2,\"startMs\":1,\"text\":\"a\",\"x\":1}  \n"
             "not json\n"
             "{\"channel\":\"audio\",\"endMs\":4,\"startMs\":3,\"text\":\"  \"}");
  auto chunks = read_jsonl_chunks(dir.path());
  ASSERT_TRUE(chunks.has_value());
  const std::vector<TranscriptChunk> expected = {
      {Channel::Them, 10, 20, "b"}, {Channel::Me, 1, 2, "a"}, {Channel::Audio, 3, 4, "  "}};
  EXPECT_EQ(*chunks, expected);
}

// A line that is not UTF-8 costs only itself; a transcript.jsonl that is no regular file, or is far
// larger than any transcript, is refused at once, without blocking and without reading it.
TEST(TranscriptFile, HostileFilesNeverBlockOrFillMemory) {
  namespace fs = std::filesystem;
  voxmere::testing::TempDir dir;
  const fs::path path = transcript::jsonl_path(dir.path());
  {
    // Two lines fail UTF-8 checking, one inside the text value and one as a bare byte. Each is
    // skipped with its own log line, so the expected log is that line twice.
    write_file(path, "{\"channel\":\"me\",\"endMs\":1,\"startMs\":0,\"text\":\"\xff\"}\n"
                     "{\"channel\":\"them\",\"endMs\":9,\"startMs\":5,\"text\":\"kept\"}\n"
                     "\xc3\n");
    test_common::StderrCapture capture;
    auto chunks = read_jsonl_chunks(dir.path());
    const std::string log = capture.text();
    ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
    EXPECT_EQ(*chunks, (std::vector<TranscriptChunk>{{Channel::Them, 5, 9, "kept"}}));
    const std::string skipped = "[speech] skipping malformed transcript.jsonl line in " + path.string() +
                                ": line is not valid UTF-8\n";
    EXPECT_EQ(log, skipped + skipped);
  }
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  // Three cases are not regular files, and the FIFO and the link to /dev/zero would block or never
  // end if read. The last case is a regular file made sparse at 200 << 20 = 209715200 bytes, above
  // the 67108864 (64 MiB) cap, so its size check fails before anything is read.
  const std::vector<Case> cases = {
      {"directory", [&] { fs::create_directory(path); }, "not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"/dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "not a regular file"},
      {"200 MB",
       [&] {
         write_file(path, "{\"channel\":\"me\",\"endMs\":1,\"startMs\":0,\"text\":\"x\"}\n");
         fs::resize_file(path, 200u << 20);  // sparse
       },
       "larger than the 67108864 bytes a transcript may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears whatever the previous case left, the directory case included, so each
    // make() starts from an empty place.
    fs::remove_all(path);
    c.make();
    auto refused = read_jsonl_chunks(dir.path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "audioError");
    EXPECT_EQ(refused.error().message, "Failed to read " + path.string() + ": " + c.reason);
  }
  // Appending to a FIFO nobody reads fails at once instead of waiting in open() for a reader.
  fs::remove_all(path);
  // No process opens this FIFO for reading, so the test passes only if the append's open returns
  // an error instead of waiting.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto appended = transcript::append_jsonl_chunk(dir.path(), {Channel::Me, 0, 1, "x"});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message.rfind("Failed to open " + path.string() + ": ", 0), 0u) << appended.error().message;
}

// Each thread appends 300 lines of over 3000 bytes. A line spliced into another would fail to
// parse and be skipped, so a count below 600 or a changed text shows interleaving.
TEST(TranscriptFile, ConcurrentAppendsNeverInterleaveLines) {
  voxmere::testing::TempDir dir;
  const std::string long_text(3000, 'x');  // larger than any stdio buffer split would keep whole
  constexpr int kLines = 300;
  auto writer = [&](Channel channel) {
    for (int i = 0; i < kLines; ++i) {
      ASSERT_TRUE(transcript::append_jsonl_chunk(dir.path(), {channel, std::uint64_t(i), std::uint64_t(i + 1), long_text}));
    }
  };
  std::thread a(writer, Channel::Me), b(writer, Channel::Them);
  a.join();
  b.join();
  auto chunks = read_jsonl_chunks(dir.path());
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 2u * kLines);
  // The counters check that each thread's lines appear in the order that thread appended them,
  // even though the two threads' lines mix.
  int me = 0, them = 0;
  for (const auto& c : *chunks) {
    EXPECT_EQ(c.text, long_text);
    // Per channel the lines keep their order.
    if (c.channel == Channel::Me) {
      EXPECT_EQ(c.start_ms, std::uint64_t(me++));
    } else {
      EXPECT_EQ(c.start_ms, std::uint64_t(them++));
    }
  }
}

// The folder "gone" was never created, so the append fails when it opens the file, and the message
// names the full transcript path.
TEST(TranscriptFile, AppendFailureNamesThePath) {
  voxmere::testing::TempDir dir;
  auto missing = dir.path() / "gone";
  auto result = transcript::append_jsonl_chunk(missing, {Channel::Me, 0, 1, "x"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "audioError");
  EXPECT_EQ(result.error().message.rfind("Failed to open " + transcript::jsonl_path(missing).string() + ": ", 0), 0u);

  // /dev/full is present only on some systems; without it this part is skipped. The exact message
  // expects the OS error text with its number in parentheses.
  if (std::filesystem::exists("/dev/full")) {
    // A link in the transcript's place is not written through: the append refuses to open it.
    std::filesystem::create_symlink("/dev/full", transcript::jsonl_path(dir.path()));
    auto linked = transcript::append_jsonl_chunk(dir.path(), {Channel::Me, 0, 1, "x"});
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().code, "audioError");
    EXPECT_EQ(linked.error().message, "Failed to open " + transcript::jsonl_path(dir.path()).string() +
                                          ": Too many levels of symbolic links (os error 40)");
    std::filesystem::remove(transcript::jsonl_path(dir.path()));
  }

  // A write that fails: the file may not grow (SIGXFSZ ignored, so the write gives EFBIG).
  struct rlimit old_limit {};
  // The soft file-size limit drops to 0 and SIGXFSZ is ignored, so a write that grows the file
  // fails with EFBIG instead of killing the process.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit no_growth = old_limit;
  no_growth.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &no_growth), 0);
  // Both the limit and the handler are restored before any ASSERT, because a failing ASSERT
  // returns from the test and would leave them in place for later tests.
  auto full = transcript::append_jsonl_chunk(dir.path(), {Channel::Me, 0, 1, "x"});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code, "audioError");
  EXPECT_EQ(full.error().message.rfind("Failed to append to " + transcript::jsonl_path(dir.path()).string() + ": ", 0),
            0u)
      << full.error().message;
}

// Chunks are ordered by start time, and ties keep their input order. Text is trimmed, chunks left
// with nothing but whitespace (here also a non-ASCII space) are dropped, and entries are split by
// a blank line. Hours have no upper bound: 360000000 ms is [100:00:00]. Seconds are truncated, so
// 59999 ms shows [00:00:59].
TEST(TranscriptMarkdown, Rendering) {
  struct Case {
    std::string name;
    std::vector<TranscriptChunk> chunks;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"only blank", {{Channel::Me, 0, 1, " \n\t\xe3\x80\x80"}}, ""},
      {"one", {{Channel::Me, 1000, 2000, "  Hello  "}}, "[00:00:01] Me: Hello\n"},
      {"example",
       {{Channel::Them, 65000, 66000, "Hi"}, {Channel::Me, 1000, 2000, "Hello"}},
       "[00:00:01] Me: Hello\n\n[00:01:05] Them: Hi\n"},
      {"times",
       {{Channel::Me, 3600000, 0, "a"}, {Channel::Me, 999, 0, "b"}, {Channel::Me, 59999, 0, "c"},
        {Channel::Audio, 360000000, 0, "d"}},
       "[00:00:00] Me: b\n\n[00:00:59] Me: c\n\n[01:00:00] Me: a\n\n[100:00:00] Audio: d\n"},
      {"stable",
       {{Channel::Them, 5000, 0, "first"}, {Channel::Me, 5000, 0, "second"}, {Channel::Me, 5000, 0, " "}},
       "[00:00:05] Them: first\n\n[00:00:05] Me: second\n"},
      {"inner lines", {{Channel::Me, 0, 0, "a\n\nb\n\n"}}, "[00:00:00] Me: a\n\nb\n"},
  };
  // The case name is streamed on failure, because the loop has no SCOPED_TRACE.
  for (const auto& c : cases) EXPECT_EQ(transcript::render_markdown(c.chunks), c.text) << c.name;
}

}  // namespace
