// A stand-in for the Moonshine runtime, built only for the tests and benchmarks: a shared library
// exporting the nine entry points of the runtime's C interface, with deterministic text made from
// the audio it receives.
//
// Text: the audio of a stream is cut into windows of 8000 samples from its start; each full window
// becomes one word chosen by its loudness (RMS below 0.005 is silence and gives no word, below 0.1
// "quiet", below 0.3 "steady", else "loud"). Four windows make a line; a line's text starts with a
// space, and a line without words has a null text. Before the stream is stopped, a transcriber loaded
// with incomplete lines decoded also reports the unfinished last line (flag 0) with the words of its
// full windows; one loaded without them reports only the finished lines. Stopping turns the trailing
// part window into a word and finishes every line.
//
// Controls, read from the environment at every call (they belong to the stand-in alone):
//   MOONSHINE_STANDIN_TRACE  a file to which every call appends one line with its arguments and result
//   MOONSHINE_STANDIN_FAIL   comma-separated failures to inject:
//     load=N create=N start=N add=N stop=N transcribe=N free_stream=N
//                       the entry point returns code N (load and create return it instead of an id)
//     no_error_text     moonshine_error_to_string returns null
//     null_transcript   moonshine_transcribe_stream succeeds but leaves the transcript null
//     null_lines        ... returns a transcript of one line with a null lines pointer
//     unfinished_final  the last line stays unfinished after the stream is stopped
// Build variants: STANDIN_WITHOUT_TRANSCRIBE_STREAM leaves out moonshine_transcribe_stream;
// STANDIN_LOAD_FAILS makes every load fail with code -3.
#include <sys/stat.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/moonshine_abi.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::size_t kWindow = 8000;
constexpr std::size_t kWindowsPerLine = 4;
constexpr std::int32_t kInvalidArgument = -1;
constexpr std::int32_t kMissingFiles = -2;

struct Faults {
  std::map<std::string, std::int32_t> codes;
  bool no_error_text = false;
  bool null_transcript = false;
  bool null_lines = false;
  bool unfinished_final = false;

  std::optional<std::int32_t> code(const std::string& entry) const {
    auto it = codes.find(entry);
    if (it == codes.end()) return std::nullopt;
    return it->second;
  }
};

Faults faults() {
  Faults out;
  const char* text = std::getenv("MOONSHINE_STANDIN_FAIL");
  if (!text) return out;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto eq = item.find('=');
    if (eq != std::string::npos) {
      out.codes[item.substr(0, eq)] = static_cast<std::int32_t>(std::strtol(item.c_str() + eq + 1, nullptr, 10));
    } else if (item == "no_error_text") {
      out.no_error_text = true;
    } else if (item == "null_transcript") {
      out.null_transcript = true;
    } else if (item == "null_lines") {
      out.null_lines = true;
    } else if (item == "unfinished_final") {
      out.unfinished_final = true;
    }
  }
  return out;
}

void trace(const std::string& line) {
  const char* path = std::getenv("MOONSHINE_STANDIN_TRACE");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

const char* word_for(double sum_squares, std::size_t count) {
  if (count == 0) return nullptr;
  const double rms = std::sqrt(sum_squares / static_cast<double>(count));
  if (rms < 0.005) return nullptr;
  if (rms < 0.1) return "quiet";
  if (rms < 0.3) return "steady";
  return "loud";
}

struct Window {
  const char* word;  // null for silence
  std::size_t samples;
};

struct Stream {
  bool started = false;
  bool stopped = false;
  std::vector<Window> windows;  // full windows (and, once stopped, the trailing part window)
  double open_sum = 0.0;        // the window being filled
  std::size_t open_count = 0;

  // The last transcript handed out; valid until the next read or until the stream is freed.
  std::vector<std::string> texts;
  std::vector<moonshine_transcript_line_t> lines;
  moonshine_transcript_t transcript{};

  void add(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      open_sum += static_cast<double>(samples[i]) * samples[i];
      if (++open_count == kWindow) close_window();
    }
  }
  void close_window() {
    windows.push_back({word_for(open_sum, open_count), open_count});
    open_sum = 0.0;
    open_count = 0;
  }

  moonshine_transcript_t* read(bool partials, const Faults& f) {
    texts.clear();
    lines.clear();
    const std::size_t line_count = (windows.size() + kWindowsPerLine - 1) / kWindowsPerLine;
    texts.reserve(line_count);
    std::size_t first_sample = 0;
    for (std::size_t l = 0; l < line_count; ++l) {
      const std::size_t begin = l * kWindowsPerLine;
      const std::size_t end = std::min(begin + kWindowsPerLine, windows.size());
      const bool complete = stopped || end - begin == kWindowsPerLine;
      if (!complete && !partials) break;
      std::string text;
      std::size_t samples = 0;
      for (std::size_t w = begin; w < end; ++w) {
        samples += windows[w].samples;
        if (windows[w].word) (text += ' ') += windows[w].word;
      }
      texts.push_back(text);
      moonshine_transcript_line_t line{};
      line.start_time = static_cast<float>(first_sample) / 16000.0f;
      line.duration = static_cast<float>(samples) / 16000.0f;
      line.is_complete = complete ? 1 : 0;
      lines.push_back(line);
      first_sample += samples;
    }
    for (std::size_t l = 0; l < lines.size(); ++l) lines[l].text = texts[l].empty() ? nullptr : texts[l].c_str();
    if (stopped && f.unfinished_final) {
      if (lines.empty()) lines.push_back(moonshine_transcript_line_t{});
      lines.back().is_complete = 0;
    }
    if (f.null_transcript) return nullptr;
    transcript.lines = f.null_lines ? nullptr : lines.data();
    transcript.line_count = f.null_lines ? 1 : lines.size();
    return &transcript;
  }

  std::string joined_text() const {
    std::string out;
    for (const auto& t : texts) out += t;
    return out;
  }
};

struct Transcriber {
  bool partials = false;
  std::int32_t next_stream = 1;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;
};

std::mutex state_mutex;
// A plain static: the library is unloaded after use, and a heap table whose only pointer goes with
// it would be reported as leaked.
std::map<std::int32_t, Transcriber>& transcribers() {
  static std::map<std::int32_t, Transcriber> all;
  return all;
}
[[maybe_unused]] std::int32_t next_transcriber = 1;

Transcriber* find_transcriber(std::int32_t handle) {
  auto it = transcribers().find(handle);
  return it == transcribers().end() ? nullptr : &it->second;
}

Stream* find_stream(std::int32_t handle, std::int32_t stream) {
  Transcriber* t = find_transcriber(handle);
  if (!t) return nullptr;
  auto it = t->streams.find(stream);
  return it == t->streams.end() ? nullptr : it->second.get();
}

[[maybe_unused]] bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

STANDIN_EXPORT std::int32_t moonshine_load_transcriber_from_files(const char* model_dir, std::uint32_t model_arch,
                                                                  const moonshine_option_t* options,
                                                                  std::uint64_t options_count, std::int32_t version) {
  std::lock_guard lock(state_mutex);
  std::string listed;
  for (std::uint64_t i = 0; options && i < options_count; ++i) {
    if (i) listed += ',';
    listed += std::string(options[i].name ? options[i].name : "(null)") + "=" +
              (options[i].value ? options[i].value : "(null)");
  }
  std::int32_t result;
  bool partials = false;
  const bool options_ok = options && options_count == 2 && std::strcmp(options[0].name, "return_audio_data") == 0 &&
                          std::strcmp(options[0].value, "false") == 0 &&
                          std::strcmp(options[1].name, "decode_incomplete_lines") == 0 &&
                          (std::strcmp(options[1].value, "true") == 0 || std::strcmp(options[1].value, "false") == 0);
  if (options_ok) partials = std::strcmp(options[1].value, "true") == 0;
#ifdef STANDIN_LOAD_FAILS
  (void)partials;
  result = -3;
#else
  std::string dir = model_dir ? model_dir : "";
  if (auto code = faults().code("load")) {
    result = *code;
  } else if (!model_dir || model_arch != kMoonshineModelArch || version != kMoonshineVersion || !options_ok) {
    result = kInvalidArgument;
  } else if (!is_file(dir + "/encoder_model.ort") || !is_file(dir + "/decoder_model_merged.ort") ||
             !is_file(dir + "/tokenizer.bin")) {
    result = kMissingFiles;
  } else {
    result = next_transcriber++;
    transcribers()[result].partials = partials;
  }
#endif
  trace(format("load dir=%s arch=%u options=%s version=%d -> %s%d", model_dir ? model_dir : "(null)", model_arch,
               listed.c_str(), version, result >= 0 ? "t=" : "", result));
  return result;
}

// Returns nothing, as the runtime's own; the trace still tells a known handle (0) from an unknown one.
STANDIN_EXPORT void moonshine_free_transcriber(std::int32_t handle) {
  std::lock_guard lock(state_mutex);
  const std::int32_t known = transcribers().erase(handle) ? 0 : kInvalidArgument;
  trace(format("free_transcriber t=%d -> %d", handle, known));
}

STANDIN_EXPORT const char* moonshine_error_to_string(std::int32_t code) {
  if (faults().no_error_text) return nullptr;
  thread_local char text[64];
  std::snprintf(text, sizeof text, "stand-in failure %d", code);
  return text;
}

STANDIN_EXPORT std::int32_t moonshine_create_stream(std::int32_t handle, std::uint32_t flags) {
  std::lock_guard lock(state_mutex);
  std::int32_t result;
  Transcriber* t = find_transcriber(handle);
  if (auto code = faults().code("create")) {
    result = *code;
  } else if (!t || flags != kMoonshineNoFlags) {
    result = kInvalidArgument;
  } else {
    result = t->next_stream++;
    t->streams[result] = std::make_unique<Stream>();
  }
  trace(format("create_stream t=%d flags=%u -> %s%d", handle, flags, result >= 0 ? "s=" : "", result));
  return result;
}

STANDIN_EXPORT std::int32_t moonshine_free_stream(std::int32_t handle, std::int32_t stream) {
  std::lock_guard lock(state_mutex);
  Transcriber* t = find_transcriber(handle);
  std::int32_t result = t && t->streams.erase(stream) ? 0 : kInvalidArgument;
  if (auto code = faults().code("free_stream")) result = *code;
  trace(format("free_stream t=%d s=%d -> %d", handle, stream, result));
  return result;
}

STANDIN_EXPORT std::int32_t moonshine_start_stream(std::int32_t handle, std::int32_t stream) {
  std::lock_guard lock(state_mutex);
  std::int32_t result = 0;
  Stream* s = find_stream(handle, stream);
  if (auto code = faults().code("start")) {
    result = *code;
  } else if (!s || s->started) {
    result = kInvalidArgument;
  } else {
    s->started = true;
  }
  trace(format("start_stream t=%d s=%d -> %d", handle, stream, result));
  return result;
}

STANDIN_EXPORT std::int32_t moonshine_stop_stream(std::int32_t handle, std::int32_t stream) {
  std::lock_guard lock(state_mutex);
  std::int32_t result = 0;
  Stream* s = find_stream(handle, stream);
  if (auto code = faults().code("stop")) {
    result = *code;
  } else if (!s || !s->started || s->stopped) {
    result = kInvalidArgument;
  } else {
    if (s->open_count > 0) s->close_window();
    s->stopped = true;
  }
  trace(format("stop_stream t=%d s=%d -> %d", handle, stream, result));
  return result;
}

STANDIN_EXPORT std::int32_t moonshine_transcribe_add_audio_to_stream(std::int32_t handle, std::int32_t stream,
                                                                     const float* samples, std::uint64_t count,
                                                                     std::int32_t sample_rate, std::uint32_t flags) {
  std::lock_guard lock(state_mutex);
  std::int32_t result = 0;
  Stream* s = find_stream(handle, stream);
  if (auto code = faults().code("add")) {
    result = *code;
  } else if (!s || !s->started || s->stopped || (count > 0 && !samples) || sample_rate != kMoonshineSampleRate ||
             flags != kMoonshineNoFlags) {
    result = kInvalidArgument;
  } else {
    s->add(samples, count);
  }
  trace(format("add_audio t=%d s=%d count=%llu rate=%d flags=%u -> %d", handle, stream,
               static_cast<unsigned long long>(count), sample_rate, flags, result));
  return result;
}

#ifndef STANDIN_WITHOUT_TRANSCRIBE_STREAM
STANDIN_EXPORT std::int32_t moonshine_transcribe_stream(std::int32_t handle, std::int32_t stream, std::uint32_t flags,
                                                        moonshine_transcript_t** transcript) {
  std::lock_guard lock(state_mutex);
  std::int32_t result = 0;
  const Faults f = faults();
  Stream* s = find_stream(handle, stream);
  Transcriber* t = find_transcriber(handle);
  std::string text;
  std::size_t lines = 0;
  if (auto code = f.code("transcribe")) {
    result = *code;
  } else if (!s || !s->started || !transcript || flags != kMoonshineNoFlags) {
    result = kInvalidArgument;
  } else {
    *transcript = s->read(t->partials, f);
    text = s->joined_text();
    lines = s->lines.size();
  }
  trace(format("transcribe_stream t=%d s=%d flags=%u -> %d lines=%zu text=\"%s\"", handle, stream, flags, result, lines,
               text.c_str()));
  return result;
}
#endif

// Every entry point has exactly the type the binding calls it through.
#define STANDIN_MATCHES(name) static_assert(std::is_same_v<decltype(&name), name##_fn>, #name)
STANDIN_MATCHES(moonshine_load_transcriber_from_files);
STANDIN_MATCHES(moonshine_free_transcriber);
STANDIN_MATCHES(moonshine_error_to_string);
STANDIN_MATCHES(moonshine_create_stream);
STANDIN_MATCHES(moonshine_free_stream);
STANDIN_MATCHES(moonshine_start_stream);
STANDIN_MATCHES(moonshine_stop_stream);
STANDIN_MATCHES(moonshine_transcribe_add_audio_to_stream);
#ifndef STANDIN_WITHOUT_TRANSCRIBE_STREAM
STANDIN_MATCHES(moonshine_transcribe_stream);
#endif
