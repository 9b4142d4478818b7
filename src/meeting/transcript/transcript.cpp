// transcript.jsonl lines, their reading back, and transcript.md.
#include "meeting/transcript/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meeting/folder/folder_fd.h"
#include "orvane/text/utf8.h"
#include "orvane/transcriber/merge.h"
#include "util/fd_io.h"
#include "util/log.h"

namespace voxmere::meeting::transcript {
namespace {

using orvane::transcriber::merge::trim_white_space;

using util::os_error_text;

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Reads one line as exactly one object with the four keys, each once; nested values of other keys
// are skipped.
class ChunkSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Which top-level value comes next. None is the state between members. Other follows an unknown
  // key, so that key's value, scalar or nested, is accepted and skipped.
  enum class Field { None, Channel, EndMs, StartMs, Text, Other };

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("a boolean"); }
  // A negative startMs or endMs arrives here and is refused as not a u64. An integer anywhere else
  // goes through value(), like any other unwanted scalar.
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && (field_ == Field::StartMs || field_ == Field::EndMs)) {
      if (v < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64", v));
      return set_number(static_cast<std::uint64_t>(v));
    }
    return value("an integer");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && (field_ == Field::StartMs || field_ == Field::EndMs)) return set_number(v);
    return value("an integer");
  }
  // Timestamps must be integers: even a whole float such as 1.0 or 1e3 is refused.
  bool number_float(number_float_t v, const string_t&) override {
    if (depth_ == 1 && (field_ == Field::StartMs || field_ == Field::EndMs)) {
      return fail(fmt::format("invalid type: floating point `{}`, expected u64", v));
    }
    return value("a float");
  }
  // A channel must be one of the three names channel_from_name accepts. The text is moved out of
  // the parser's string rather than copied.
  bool string(string_t& s) override {
    if (depth_ == 1 && field_ == Field::Channel) {
      auto c = channel_from_name(s);
      if (!c) return fail(fmt::format("unknown variant `{}`, expected one of `me`, `them`, `audio`", s));
      chunk_.channel = *c;
      return done_field();
    }
    if (depth_ == 1 && field_ == Field::Text) {
      chunk_.text = std::move(s);
      return done_field();
    }
    return value("a string");
  }
  bool binary(binary_t&) override { return value("binary"); }
  // The first object opened is the chunk itself. A nested object is accepted only as the value of
  // an unknown key, or deeper inside one. As the value of a known key it is a type error naming
  // what that key expected.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_ != Field::Other) return fail(type_error("a map"));
    ++depth_;
    return true;
  }
  // Keys inside nested values do not matter. At the top level, each known key is recorded once and
  // selects the field its value fills. Any other key marks its value to be skipped.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (k == "channel") return take_key(Field::Channel, 0, "channel");
    if (k == "endMs") return take_key(Field::EndMs, 1, "endMs");
    if (k == "startMs") return take_key(Field::StartMs, 2, "startMs");
    if (k == "text") return take_key(Field::Text, 3, "text");
    field_ = Field::Other;
    return true;
  }
  // Closing a container that sat at depth 1 ends an unknown key's value. Closing the top object
  // checks all four keys and reports the first missing one in the order channel, endMs, startMs,
  // text.
  bool end_object() override {
    --depth_;
    if (depth_ == 1) field_ = Field::None;
    if (depth_ == 0) {
      static constexpr const char* kNames[] = {"channel", "endMs", "startMs", "text"};
      for (int i = 0; i < 4; ++i) {
        if (!seen_[i]) return fail(fmt::format("missing field `{}`", kNames[i]));
      }
      complete_ = true;
    }
    return true;
  }
  // A top-level array is refused. An array is otherwise handled like a nested object: it is
  // skipped under an unknown key and is a type error under a known one.
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("invalid type: sequence, expected a transcript chunk");
    if (depth_ == 1 && field_ != Field::Other) return fail(type_error("a sequence"));
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) field_ = Field::None;
    return true;
  }
  // A syntax error from the library keeps its message only when no semantic error was recorded
  // first.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  // A recorded error wins. Otherwise the chunk is returned only if the top object closed with all
  // four keys present.
  tl::expected<TranscriptChunk, std::string> result() {
    if (!error_.empty()) return tl::make_unexpected(error_);
    if (!complete_) return tl::make_unexpected(std::string("expected a transcript chunk"));
    return std::move(chunk_);
  }

 private:
  // Names what the current key expected. StartMs and EndMs share the default case, and so does
  // None, which value() never passes here.
  std::string type_error(std::string_view what) const {
    switch (field_) {
      case Field::Channel: return fmt::format("invalid type: {}, expected a channel name", what);
      case Field::Text: return fmt::format("invalid type: {}, expected a string", what);
      default: return fmt::format("invalid type: {}, expected u64", what);
    }
  }
  // Handles every scalar that fills no field. At the top level the line is not an object. As the
  // value of a known key it is the wrong type. As the value of an unknown key it is skipped and
  // field_ returns to None. Deeper inside a skipped value it is ignored.
  bool value(std::string_view what) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected a transcript chunk", what));
    if (depth_ == 1 && field_ != Field::Other && field_ != Field::None) return fail(type_error(what));
    if (depth_ == 1) field_ = Field::None;
    return true;
  }
  // Both callers check that field_ is StartMs or EndMs, so the else branch means EndMs.
  bool set_number(std::uint64_t v) {
    (field_ == Field::StartMs ? chunk_.start_ms : chunk_.end_ms) = v;
    return done_field();
  }
  bool done_field() {
    field_ = Field::None;
    return true;
  }
  // `index` is the key's slot in seen_, matching the kNames order in end_object.
  bool take_key(Field f, int index, const char* name) {
    if (seen_[index]) return fail(fmt::format("duplicate field `{}`", name));
    seen_[index] = true;
    field_ = f;
    return true;
  }
  // Only the first failure is kept. Returning false stops the parse.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  TranscriptChunk chunk_;
  std::string error_;
  // 0 before the top object, 1 inside it, and one more for each container nested in an unknown
  // key's value.
  int depth_ = 0;
  Field field_ = Field::None;
  // One flag per key, in the order channel, endMs, startMs, text. A second sighting of a key is an
  // error.
  bool seen_[4] = {false, false, false, false};
  // Set only when the top object closed with all four keys seen.
  bool complete_ = false;
};

}  // namespace

// The return after the switch is reached only for a value outside the three enumerators.
std::string_view channel_name(Channel channel) {
  switch (channel) {
    case Channel::Me: return "me";
    case Channel::Them: return "them";
    case Channel::Audio: return "audio";
  }
  return "me";
}

std::string_view channel_label(Channel channel) {
  switch (channel) {
    case Channel::Me: return "Me";
    case Channel::Them: return "Them";
    case Channel::Audio: return "Audio";
  }
  return "Me";
}

// The match is exact and case-sensitive, on the names channel_name gives: "Me" is not accepted.
std::optional<Channel> channel_from_name(std::string_view name) {
  if (name == "me") return Channel::Me;
  if (name == "them") return Channel::Them;
  if (name == "audio") return Channel::Audio;
  return std::nullopt;
}

// Each byte that does not start a well-formed sequence becomes one U+FFFD.
std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t n = orvane::text::decode_at(text, i, code);
    // A length of 1 on a byte of 0x80 or above marks a byte that starts no well-formed sequence.
    // An ASCII byte also has length 1 but is copied. For example, "a\xC3" gives "a" followed by
    // the three bytes of U+FFFD.
    if (n == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The keys come in a fixed alphabetical order with no spaces, as in
// {"channel":"them","endMs":4200,"startMs":1500,"text":"hi"}. Invalid UTF-8 in the text is
// repaired first, so every line written parses back.
std::string jsonl_line(const TranscriptChunk& chunk) {
  std::string out;
  out.reserve(chunk.text.size() + 64);
  out += "{\"channel\":\"";
  out += channel_name(chunk.channel);
  out += "\",\"endMs\":";
  out += std::to_string(chunk.end_ms);
  out += ",\"startMs\":";
  out += std::to_string(chunk.start_ms);
  out += ",\"text\":";
  if (orvane::text::is_valid_utf8(chunk.text)) {
    append_escaped(out, chunk.text);
  } else {
    append_escaped(out, to_valid_utf8(chunk.text));
  }
  out += '}';
  return out;
}

tl::expected<TranscriptChunk, std::string> parse_jsonl_line(std::string_view line) {
  ChunkSax sax;
  // Strict parsing: anything after the object, or an empty line, is an error.
  const bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &sax, nlohmann::json::input_format_t::json, true);
  auto result = sax.result();
  // A failed parse never yields a chunk, even when the handler recorded no error and saw a
  // complete object.
  if (!ok && result) return tl::make_unexpected(std::string("invalid transcript line"));
  return result;
}

// Chunks whose text is only white space are dropped. The rest are sorted by start_ms, keeping
// input order among equal starts. Each becomes "[HH:MM:SS] Label: text" followed by a blank line.
std::string render_markdown(std::span<const TranscriptChunk> chunks) {
  std::vector<const TranscriptChunk*> kept;
  for (const auto& c : chunks) {
    if (!trim_white_space(c.text).empty()) kept.push_back(&c);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const TranscriptChunk* a, const TranscriptChunk* b) { return a->start_ms < b->start_ms; });
  std::string out;
  for (const TranscriptChunk* c : kept) {
    // For example, start_ms 3723500 gives hours 1, minutes (3723 % 3600) / 60 = 2 and seconds 3723
    // % 60 = 3, so the entry reads [01:02:03]. Hours are not wrapped: 100 hours prints as 100.
    const std::uint64_t hours = c->start_ms / 3600000;
    const std::uint64_t minutes = (c->start_ms / 1000 % 3600) / 60;
    const std::uint64_t seconds = c->start_ms / 1000 % 60;
    out += fmt::format("[{:02}:{:02}:{:02}] {}: {}\n\n", hours, minutes, seconds, channel_label(c->channel),
                       trim_white_space(c->text));
  }
  // No entries give an empty string. Otherwise the final blank line is cut back to a single "\n".
  if (out.empty()) return out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

tl::expected<int, int> open_jsonl_for_append(const FolderFd& folder) {
  // The file is named relative to the folder's descriptor, and the errno comes back in the error's
  // `error` member.
  auto fd = folder.open_append(std::string(kJsonlFile));
  if (!fd) return tl::make_unexpected(fd.error().error);
  return *fd;
}

tl::expected<int, int> open_jsonl_for_append(const std::filesystem::path& dir) {
  auto folder = FolderFd::open(dir);
  if (!folder) return tl::make_unexpected(folder.error().error);
  return open_jsonl_for_append(*folder);
}

namespace {

// Whether the regular file open as `fd` (for writing only) ends in something other than "\n". It is
// read through a descriptor of its own, checked to be the same file; a file that cannot be read
// counts as ending its line (nothing can be known, and nothing is added).
bool ends_inside_a_line(const FolderFd& folder, const struct stat& file) {
  // An empty file has no line to be inside.
  if (file.st_size == 0) return false;
  int fd;
  do {
    // A read-only descriptor of its own is needed, since the append descriptor cannot be read
    // from.
    fd = ::openat(folder.fd(), std::string(kJsonlFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const util::UniqueFd closer(fd);
  struct stat st {};
  // If the name now leads to another file, or to an empty one, nothing is known and no separator
  // is added.
  if (::fstat(fd, &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino || st.st_size == 0) return false;
  char last = '\n';
  ssize_t n;
  do {
    // pread takes the last byte without moving any file offset.
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

}  // namespace

// Appends `lines`, made of whole "\n"-ended lines, in one write. `unfinished` and `done` describe
// an earlier attempt at the same lines that got `done` bytes in at that range. The result carries
// the open and write errnos, the range written, and `written`, the count of bytes of `lines` now
// in the file.
LinesAppend append_jsonl_lines(const FolderFd& folder, std::string_view lines,
                               const std::optional<AppendedLine>& unfinished, std::size_t done) {
  LinesAppend out;
  const auto opened = open_jsonl_for_append(folder);
  if (!opened) {
    out.open_error = opened.error();
    return out;
  }
  const util::UniqueFd fd(*opened);
  struct stat before {};
  const bool regular = ::fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode);
  // Where the lines start: after a line break of their own when the file ends inside a line, unless
  // that line is the rest of an earlier append's, which goes on where it stopped.
  bool separate = false;
  // For example, an earlier attempt put 30 of 80 bytes at offsets 500 to 530. If the same device
  // and inode still has size 530, the write resumes at byte 30 with no separator.
  const bool continues = regular && done > 0 && done < lines.size() && unfinished &&
                         unfinished->device == before.st_dev && unfinished->inode == before.st_ino &&
                         unfinished->end == before.st_size;
  // Otherwise, a partial line left at the end gets a "\n" first, so that the new lines do not run
  // into it.
  if (regular && !continues) separate = ends_inside_a_line(folder, before);
  const std::size_t skipped = continues ? done : 0;
  std::string bytes;
  std::string_view data = lines.substr(skipped);
  if (separate) {
    bytes.reserve(lines.size() + 1);
    bytes.push_back('\n');
    bytes.append(data);
    data = bytes;
  }
  std::size_t written = 0;
  out.write_error = util::write_all(fd.get(), data.data(), data.size(), &written, util::kFileStallLimit);
  struct stat after {};
  // With the file opened for appending, the offset after the write is just past the bytes this
  // write placed.
  const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);  // opened for appending: just past these bytes
  const bool placed = written > 0 && end >= static_cast<off_t>(written) && ::fstat(fd.get(), &after) == 0 &&
                      S_ISREG(after.st_mode);
  if (placed) out.range = AppendedLine{after.st_dev, after.st_ino, end - static_cast<off_t>(written), end};
  // The write is cut back only when the file still ends where it ended, so bytes appended later by
  // another writer are never removed. After the cut, only `skipped` bytes count as written.
  if (out.write_error != 0 && placed && after.st_size == end) {
    // A short write (the disk filled mid-line) would leave half a line for the next one to run
    // into: cut it off again, while the file still ends with it.
    int cut;
    do {
      cut = ::ftruncate(fd.get(), out.range->start);
    } while (cut != 0 && errno == EINTR);
    if (cut == 0) {
      out.range.reset();
      written = 0;
    }
  }
  const std::size_t separator = separate ? 1 : 0;
  // The separator is not part of `lines`. For example, 81 bytes written with a separator count as
  // 80, and 1 such byte counts as 0.
  out.written = skipped + (written > separator ? written - separator : 0);
  return out;
}

namespace {

Result<void> append_line_result(const std::filesystem::path& path, const LinesAppend& done,
                                std::optional<AppendedLine>* appended) {
  // The range is handed back even when an error follows, so a caller can resume with it.
  if (appended && done.range) *appended = done.range;
  if (done.open_error != 0) {
    return tl::make_unexpected(TranscriptionError::audio(
        fmt::format("Failed to open {}: {}", path.string(), os_error_text(done.open_error))));
  }
  if (done.write_error != 0) {
    return tl::make_unexpected(TranscriptionError::audio(
        fmt::format("Failed to append to {}: {}", path.string(), os_error_text(done.write_error))));
  }
  return {};
}

}  // namespace

Result<void> append_jsonl_chunk(const FolderFd& folder, const TranscriptChunk& chunk,
                                std::optional<AppendedLine>* appended) {
  // The whole line and its "\n" go through one append, so the earlier-attempt arguments keep their
  // defaults.
  const LinesAppend done = append_jsonl_lines(folder, jsonl_line(chunk) + "\n");
  return append_line_result(folder.path() / kJsonlFile, done, appended);
}

Result<void> append_jsonl_chunk(const std::filesystem::path& dir, const TranscriptChunk& chunk,
                                std::optional<AppendedLine>* appended) {
  auto folder = FolderFd::open(dir);
  // A folder that cannot be opened is reported against the file's path, with the same message as a
  // failed file open.
  if (!folder) {
    return tl::make_unexpected(TranscriptionError::audio(
        fmt::format("Failed to open {}: {}", jsonl_path(dir).string(), os_error_text(folder.error().error))));
  }
  return append_jsonl_chunk(*folder, chunk, appended);
}

namespace {

// One line of a transcript text: its bytes without the "\n", and its chunk when it reads as one.
struct TextLine {
  std::string_view bytes;
  std::optional<TranscriptChunk> chunk;
};

// A null `log_path` means skipped lines are not logged, which is how merge_jsonl calls this.
std::optional<TranscriptChunk> line_chunk(std::string_view line, const std::filesystem::path* log_path) {
  // A CRLF line ending is accepted by dropping its "\r" before any check.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A line that is not UTF-8 cannot be a chunk; it costs only itself.
  if (!orvane::text::is_valid_utf8(line)) {
    if (log_path) {
      log_speech("skipping malformed transcript.jsonl line in {}: {}", log_path->string(), "line is not valid UTF-8");
    }
    return std::nullopt;
  }
  line = trim_white_space(line);
  // A blank line is no chunk and is skipped without logging.
  if (line.empty()) return std::nullopt;
  auto chunk = parse_jsonl_line(line);
  if (!chunk) {
    if (log_path) log_speech("skipping malformed transcript.jsonl line in {}: {}", log_path->string(), chunk.error());
    return std::nullopt;
  }
  return std::move(*chunk);
}

// The lines of `text`: split at "\n", a last line without one included.
std::vector<TextLine> split_lines(std::string_view text, const std::filesystem::path* log_path) {
  std::vector<TextLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    lines.push_back({line, line_chunk(line, log_path)});
  }
  return lines;
}

}  // namespace

// Rewrites the jsonl text with fresh chunks added. Lines that are not chunks, malformed or blank,
// stay where they are with their bytes unchanged. They split the chunk lines into runs, and each
// run is stable-sorted by start time. `chunks` lists every chunk in output order, and every output
// line ends in "\n".
MergedTranscript merge_jsonl(std::string_view existing, std::vector<TranscriptChunk> fresh) {
  std::vector<TextLine> lines = split_lines(existing, nullptr);
  // The fresh lines, kept alive here for the views the runs hold.
  std::vector<std::string> fresh_text;
  fresh_text.reserve(fresh.size());
  for (const TranscriptChunk& chunk : fresh) fresh_text.push_back(jsonl_line(chunk));
  // Fresh chunks join the last run only when the text ends in a chunk line. With "A\nbad\nB" they
  // sort in among B. With "A\nbad" they form a run of their own after "bad".
  const bool last_is_chunk = !lines.empty() && lines.back().chunk;
  std::vector<TextLine> tail;
  // These views point into fresh_text, which was reserved in full, so it never reallocates under
  // them.
  for (std::size_t i = 0; i < fresh.size(); ++i) tail.push_back({fresh_text[i], std::move(fresh[i])});
  if (last_is_chunk) {
    lines.insert(lines.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  }

  MergedTranscript out;
  auto emit_run = [&](std::vector<TextLine>::iterator from, std::vector<TextLine>::iterator to) {
    // The runs given here hold only chunk lines, so `chunk` is always set.
    std::stable_sort(from, to, [](const TextLine& a, const TextLine& b) { return a.chunk->start_ms < b.chunk->start_ms; });
    for (auto at = from; at != to; ++at) {
      out.jsonl.append(at->bytes);
      out.jsonl.push_back('\n');
      out.chunks.push_back(*at->chunk);
    }
  };
  auto run_start = lines.begin();
  for (auto at = lines.begin(); at != lines.end(); ++at) {
    if (at->chunk) continue;
    emit_run(run_start, at);
    // A non-chunk line closes the run before it and is copied as it stands.
    out.jsonl.append(at->bytes);
    out.jsonl.push_back('\n');
    run_start = at + 1;
  }
  emit_run(run_start, lines.end());
  if (!last_is_chunk) emit_run(tail.begin(), tail.end());
  return out;
}

}  // namespace voxmere::meeting::transcript

namespace voxmere::meeting {

namespace {

using ReadText = Result<std::optional<std::string>>;

// The text of the transcript open as `fd` (or the errno of its opening): only a regular file, of at
// most kMaxJsonlBytes. A missing file is none.
ReadText read_open_jsonl(int fd, int open_error, const std::filesystem::path& path) {
  // Takes ownership of `fd`. A negative `fd` means the open failed with `open_error`: ENOENT gives
  // no text, and any other errno is an error.
  const auto read_error = [&](const std::string& text) -> ReadText {
    return tl::make_unexpected(TranscriptionError::audio(fmt::format("Failed to read {}: {}", path.string(), text)));
  };
  if (fd < 0) {
    if (open_error == ENOENT) return std::optional<std::string>{};
    return read_error(util::os_error_text(open_error));
  }
  const util::UniqueFd closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return read_error(util::os_error_text(errno));
  // A FIFO, a device or a folder is refused before any read.
  if (!S_ISREG(info.st_mode)) return read_error("not a regular file");
  // The size is checked before reserving, so a huge file never claims memory.
  if (info.st_size > static_cast<off_t>(transcript::kMaxJsonlBytes)) {
    return read_error(fmt::format("larger than the {} bytes a transcript may hold", transcript::kMaxJsonlBytes));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(util::os_error_text(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (text.size() + static_cast<std::size_t>(n) > transcript::kMaxJsonlBytes) {
      return read_error(fmt::format("larger than the {} bytes a transcript may hold", transcript::kMaxJsonlBytes));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// An error passes through, a missing file is an empty transcript, and any text is parsed line by
// line.
Result<std::vector<transcript::TranscriptChunk>> chunks_of(ReadText text, const std::filesystem::path& path) {
  if (!text) return tl::make_unexpected(std::move(text.error()));
  if (!*text) return std::vector<transcript::TranscriptChunk>{};
  return parse_jsonl_text(**text, path);
}

}  // namespace

// Malformed lines are logged with `path` and dropped. Chunks keep file order.
std::vector<transcript::TranscriptChunk> parse_jsonl_text(std::string_view text, const std::filesystem::path& path) {
  std::vector<transcript::TranscriptChunk> chunks;
  for (auto& line : transcript::split_lines(text, &path)) {
    if (line.chunk) chunks.push_back(std::move(*line.chunk));
  }
  return chunks;
}

Result<std::optional<std::string>> read_jsonl_text(const FolderFd& folder) {
  // Opened without blocking (a FIFO in its place would hold open() until a writer came) and never
  // through a link.
  int fd;
  do {
    fd = ::openat(folder.fd(), std::string(transcript::kJsonlFile).c_str(),
                  O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  const std::filesystem::path path = folder.path() / transcript::kJsonlFile;
  // A link in its place is no regular file, as a FIFO or a folder there is not.
  if (fd < 0 && errno == ELOOP) {
    return tl::make_unexpected(TranscriptionError::audio(fmt::format("Failed to read {}: not a regular file", path.string())));
  }
  return read_open_jsonl(fd, fd < 0 ? errno : 0, path);
}

Result<std::vector<transcript::TranscriptChunk>> read_jsonl_chunks(const FolderFd& folder) {
  return chunks_of(read_jsonl_text(folder), folder.path() / transcript::kJsonlFile);
}

// Unlike the FolderFd overload, the full path is opened directly and a link is followed. What it
// leads to must still be a regular file within the size bound.
Result<std::vector<transcript::TranscriptChunk>> read_jsonl_chunks(const std::filesystem::path& dir) {
  const std::filesystem::path path = transcript::jsonl_path(dir);
  // Only a regular file is read, and it is opened without blocking: a FIFO in its place would hold
  // open() until a writer came, a device such as /dev/zero never ends.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return chunks_of(read_open_jsonl(fd, fd < 0 ? errno : 0, path), path);
}

}  // namespace voxmere::meeting
