// transcript.jsonl lines, their reading back, and transcript.md.
#include "meeting/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meeting/folder_fd.h"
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
  // field_ holds which top-level key's value comes next: None between members, Other for an
  // unknown key whose value, nested or not, is accepted and skipped.
  enum class Field { None, Channel, EndMs, StartMs, Text, Other };

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("a boolean"); }
  // Only at the top level do startMs and endMs take a number; a negative one is refused, since
  // both are unsigned.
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
  // A float is refused for the time fields even when whole, so 1000.0 fails while 1000 passes.
  bool number_float(number_float_t v, const string_t&) override {
    if (depth_ == 1 && (field_ == Field::StartMs || field_ == Field::EndMs)) {
      return fail(fmt::format("invalid type: floating point `{}`, expected u64", v));
    }
    return value("a float");
  }
  // channel must be one of the names channel_from_name knows; text is moved into the chunk
  // unchanged.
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
  // Depth 0 is the line's own object; inside it a nested object is allowed only as the value of an
  // unknown key, where it is skipped.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_ != Field::Other) return fail(type_error("a map"));
    ++depth_;
    return true;
  }
  // Keys inside nested values are ignored; the four known keys get slots 0 to 3, the order kNames
  // uses in end_object.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (k == "channel") return take_key(Field::Channel, 0, "channel");
    if (k == "endMs") return take_key(Field::EndMs, 1, "endMs");
    if (k == "startMs") return take_key(Field::StartMs, 2, "startMs");
    if (k == "text") return take_key(Field::Text, 3, "text");
    field_ = Field::Other;
    return true;
  }
  // Leaving a nested value back at depth 1 ends that member; leaving the top object checks all
  // four keys, so a line without text fails with "missing field `text`".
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
  // A line that is an array fails at once; a nested array is skipped like a nested object.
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
  // Syntax errors from the parser keep only the first message, as fail does, and stop the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  // A recorded error wins; without one, a parse that never closed the top object, such as that of
  // an empty line, still fails.
  tl::expected<TranscriptChunk, std::string> result() {
    if (!error_.empty()) return tl::make_unexpected(error_);
    if (!complete_) return tl::make_unexpected(std::string("expected a transcript chunk"));
    return std::move(chunk_);
  }

 private:
  std::string type_error(std::string_view what) const {
    switch (field_) {
      case Field::Channel: return fmt::format("invalid type: {}, expected a channel name", what);
      case Field::Text: return fmt::format("invalid type: {}, expected a string", what);
      default: return fmt::format("invalid type: {}, expected u64", what);
    }
  }
  // Checks a scalar against the awaited field: at depth 0 a bare value such as 42 is no chunk, a
  // known field of the wrong type fails, and an unknown key's value is skipped; deeper values
  // pass.
  bool value(std::string_view what) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected a transcript chunk", what));
    if (depth_ == 1 && field_ != Field::Other && field_ != Field::None) return fail(type_error(what));
    if (depth_ == 1) field_ = Field::None;
    return true;
  }
  bool set_number(std::uint64_t v) {
    (field_ == Field::StartMs ? chunk_.start_ms : chunk_.end_ms) = v;
    return done_field();
  }
  bool done_field() {
    field_ = Field::None;
    return true;
  }
  // A second channel, endMs, startMs or text key fails the line instead of overwriting the first.
  bool take_key(Field f, int index, const char* name) {
    if (seen_[index]) return fail(fmt::format("duplicate field `{}`", name));
    seen_[index] = true;
    field_ = f;
    return true;
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  TranscriptChunk chunk_;
  std::string error_;
  int depth_ = 0;
  Field field_ = Field::None;
  bool seen_[4] = {false, false, false, false};
  bool complete_ = false;
};

}  // namespace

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
    // A one-byte step on a byte of 0x80 or above is an invalid byte and becomes U+FFFD; longer
    // steps and ASCII bytes are copied, so a lone 0xFF between two letters becomes one U+FFFD
    // between them.
    const std::size_t n = orvane::text::decode_at(text, i, code);
    if (n == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Keys are written in the order channel, endMs, startMs, text, with no spaces and no newline;
// invalid UTF-8 text is replaced first, since append_escaped copies high bytes as they are.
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
  // The final true asks for strict parsing, so anything but white space after the object fails the
  // line.
  const bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &sax, nlohmann::json::input_format_t::json, true);
  auto result = sax.result();
  // A parse that stopped without the SAX recording a reason could still leave a complete chunk;
  // such a line is rejected all the same.
  if (!ok && result) return tl::make_unexpected(std::string("invalid transcript line"));
  return result;
}

// Drops chunks that are blank after trimming, orders the rest by start (the stable sort keeps file
// order for equal starts) and stamps each with its start: 3723500 ms gives hours 1, minutes 123 /
// 60 = 2, seconds 3, so [01:02:03].
std::string render_markdown(std::span<const TranscriptChunk> chunks) {
  std::vector<const TranscriptChunk*> kept;
  for (const auto& c : chunks) {
    if (!trim_white_space(c.text).empty()) kept.push_back(&c);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const TranscriptChunk* a, const TranscriptChunk* b) { return a->start_ms < b->start_ms; });
  std::string out;
  for (const TranscriptChunk* c : kept) {
    const std::uint64_t hours = c->start_ms / 3600000;
    const std::uint64_t minutes = (c->start_ms / 1000 % 3600) / 60;
    const std::uint64_t seconds = c->start_ms / 1000 % 60;
    out += fmt::format("[{:02}:{:02}:{:02}] {}: {}\n\n", hours, minutes, seconds, channel_label(c->channel),
                       trim_white_space(c->text));
  }
  // Entries end in a blank line; the trailing newlines are cut back to one so the text ends with a
  // single newline, and no kept chunks give an empty string.
  if (out.empty()) return out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

// Returns the open descriptor, which the caller must close, or the errno of the folder or file
// that failed.
tl::expected<int, int> open_jsonl_for_append(const std::filesystem::path& dir) {
  auto folder = FolderFd::open(dir);
  if (!folder) return tl::make_unexpected(folder.error().error);
  auto fd = folder->open_append(std::string(kJsonlFile));
  if (!fd) return tl::make_unexpected(fd.error().error);
  return *fd;
}

Result<void> append_jsonl_chunk(const std::filesystem::path& dir, const TranscriptChunk& chunk,
                                std::optional<AppendedLine>* appended) {
  const std::filesystem::path path = jsonl_path(dir);
  const std::string line = jsonl_line(chunk) + "\n";
  const auto opened = open_jsonl_for_append(dir);
  if (!opened) {
    return tl::make_unexpected(
        TranscriptionError::audio(fmt::format("Failed to open {}: {}", path.string(), os_error_text(opened.error()))));
  }
  const int fd = *opened;
  // One write for the whole line; only a short write (a full disk) sends the rest after it, so the
  // line is completed rather than left open for the next one to run into.
  std::size_t written = 0;
  int error = util::write_all(fd, line.data(), line.size(), &written, util::kFileStallLimit);
  // Records the device, inode and byte range of what was written: position 1080 after 80 bytes
  // gives the range 1000 to 1080, and after a short write the range covers only the bytes written.
  if (appended && written > 0) {
    // Opened for appending, the position is just past this line.
    struct stat st {};
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    // A position below the bytes written, or a file that is not regular, leaves *appended unset.
    if (end >= static_cast<off_t>(written) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      *appended = AppendedLine{st.st_dev, st.st_ino, end - static_cast<off_t>(written), end};
    }
  }
  // A close failure matters only when the write succeeded, and EINTR from close is not taken as a
  // failure.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    return tl::make_unexpected(
        TranscriptionError::audio(fmt::format("Failed to append to {}: {}", path.string(), os_error_text(error))));
  }
  return {};
}

}  // namespace voxmere::meeting::transcript

namespace voxmere::meeting {

Result<std::vector<transcript::TranscriptChunk>> read_jsonl_chunks(const std::filesystem::path& dir) {
  const std::filesystem::path path = transcript::jsonl_path(dir);
  const auto read_error = [&](const std::string& text) {
    return tl::make_unexpected(TranscriptionError::audio(fmt::format("Failed to read {}: {}", path.string(), text)));
  };
  // Only a regular file is read, and it is opened without blocking: a FIFO in its place would hold
  // open() until a writer came, a device such as /dev/zero never ends.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A missing transcript is no error: it reads as no chunks.
    if (errno == ENOENT) return std::vector<transcript::TranscriptChunk>{};
    return read_error(util::os_error_text(errno));
  }
  const util::UniqueFd closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return read_error(util::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return read_error("not a regular file");
  // The size is checked before any read, so an oversized file is refused without reading it.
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

  std::vector<transcript::TranscriptChunk> chunks;
  std::size_t pos = 0;
  // Splits at each newline; a last line without one is still read, and a trailing carriage return
  // is cut so CRLF lines parse.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not UTF-8 cannot be a chunk; it costs only itself.
    if (!orvane::text::is_valid_utf8(line)) {
      log_speech("skipping malformed transcript.jsonl line in {}: {}", path.string(), "line is not valid UTF-8");
      continue;
    }
    // Lines blank after trimming are skipped silently; a line that fails to parse is logged and
    // skipped, and the others still load.
    line = orvane::transcriber::merge::trim_white_space(line);
    if (line.empty()) continue;
    auto chunk = transcript::parse_jsonl_line(line);
    if (!chunk) {
      log_speech("skipping malformed transcript.jsonl line in {}: {}", path.string(), chunk.error());
      continue;
    }
    chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

}  // namespace voxmere::meeting
