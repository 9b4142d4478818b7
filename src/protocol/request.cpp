#include "protocol/request.h"

#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <locale.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace voxmere::request {
namespace {

// Iterator over the line that counts how far the JSON lexer has read, so errors found by the
// record reader can name a column too.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Only the advancing begin iterator gets a counter; parse_request builds the end iterator with a
  // null one, so the count reflects reading alone.
  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  // Each step forward adds one to the shared count, so after the lexer has pulled the five
  // characters of {"id" the count is 5, and that is the column fail() reports.
  CountingIterator& operator++() {
    ++at_;
    if (consumed_) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality looks only at the position, so the counting begin iterator meets the non-counting end
  // iterator once the whole line is read.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// The order is used twice: it indexes kKeys and seen, and in the array form an element's position
// picks its field. Element 0 is id, 1 is type, 2 is modelId, and so on up to captureGeneration at
// 14, so kFieldCount (15) is the array form's greatest length.
enum Field : int {
  kId, kType, kModelId, kDeviceId, kEnabled, kMaxDurationSecs, kRecordingId, kDir, kKeepAudio,
  kInputDevice, kSourcePath, kDelivery, kPartialMode, kSessionId, kCaptureGeneration, kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kKeys{
    "id", "type", "modelId", "deviceId", "enabled", "maxDurationSecs", "recordingId", "dir", "keepAudio",
    "inputDevice", "sourcePath", "delivery", "partialMode", "sessionId", "captureGeneration"};

// How a field's value is checked: Text takes strings, Bool booleans, U64 non-negative integers,
// and the last three are enums matched by name.
enum class Kind { Text, Bool, U64, ModelId, Delivery, PartialMode };

// Every field not listed falls to Text: id, type, deviceId, recordingId, dir, inputDevice,
// sourcePath and sessionId.
Kind kind_of(int field) {
  switch (field) {
    case kEnabled:
    case kKeepAudio: return Kind::Bool;
    case kMaxDurationSecs:
    case kCaptureGeneration: return Kind::U64;
    case kModelId: return Kind::ModelId;
    case kDelivery: return Kind::Delivery;
    case kPartialMode: return Kind::PartialMode;
    default: return Kind::Text;
  }
}

// The wording after "expected" in type errors; all three enum kinds share "variant identifier".
const char* expected_text(Kind kind) {
  switch (kind) {
    case Kind::Text: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::U64: return "u64";
    default: return "variant identifier";
  }
}

// The modelId spellings as quoted in the unknown-variant message; whether a name is accepted is
// decided by models::from_wire_name, not by this text.
constexpr const char* kModelVariants =
    "`parakeet-tdt-0.6b-v2`, `parakeet-tdt-0.6b-v3`, `moonshine-tiny-en`";

// A JSON value seen by the reader, described for messages.
struct Scalar {
  // Only the member that matches type carries meaning; the others keep their zero defaults.
  enum class Type { Null, Bool, Signed, Unsigned, Float, String };
  explicit Scalar(Type t) : type(t) {}
  Type type;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;  // a string's text; a number's token when a double cannot hold it
};

std::string describe(const Scalar& v) {
  switch (v.type) {
    case Scalar::Type::Null: return "null";
    case Scalar::Type::Bool: return fmt::format("boolean `{}`", v.b);
    case Scalar::Type::Signed: return fmt::format("integer `{}`", v.i);
    case Scalar::Type::Unsigned: return fmt::format("integer `{}`", v.u);
    case Scalar::Type::Float:
      return v.s.empty() ? fmt::format("floating point `{}`", v.f) : fmt::format("floating point `{}`", v.s);
    case Scalar::Type::String: return fmt::format("string \"{}\"", v.s);
  }
  return "value";
}

// The JSON reader refuses a number that a double cannot hold (1e400, a 400-digit integer) as a
// parse error and stops. Such a number is a valid JSON value, so each one is found first, in text
// order, and handed to the reader as a harmless number of the same length ("0e000"), which keeps
// every later column where it was; the reader then treats that value as the out-of-range number it
// stands for. The scan follows the JSON grammar, so it cuts tokens exactly as the reader does on
// every stretch that the reader accepts.
struct Overflows {
  std::string text;                     // the line as the reader gets it
  std::vector<std::size_t> ordinals;    // which numbers (0 = the first in the line) overflowed
  std::vector<std::string> tokens;      // their text as written
  std::vector<bool> negative;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at `at`, or 0 when none starts there.
std::size_t number_length(std::string_view t, std::size_t at) {
  std::size_t i = at;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !digit(t[i])) return 0;
  // A leading zero ends the integer part, so "012" measures 1 here; the JSON grammar allows no
  // digits after a leading zero.
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && digit(t[i])) ++i;
  }
  // A '.' counts only when a digit follows, and an 'e' only when digits follow its optional sign:
  // "12.5e+3" measures 7, while "1." and "1e" measure 1.
  if (i + 1 < t.size() && t[i] == '.' && digit(t[i + 1])) {
    i += 2;
    while (i < t.size() && digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    if (j < t.size() && digit(t[j])) {
      while (j < t.size() && digit(t[j])) ++j;
      i = j;
    }
  }
  return i - at;
}

bool overflows_double(const std::string& token) {
  // strtod_l runs under a fixed C locale, so '.' is the decimal point whatever locale the process
  // uses. Only infinity counts as overflow, so a tiny value such as 1e-400 is not flagged.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  double value = ::strtod_l(token.c_str(), nullptr, c_locale);
  return std::isinf(value);
}

// Walks the line once, tracking only whether it is inside a string, so digits inside strings are
// never taken as numbers. ordinal counts every number outside strings, in the order the reader
// will report them.
Overflows find_overflows(std::string_view line) {
  Overflows out;
  out.text.assign(line);
  std::size_t ordinal = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if (in_string) {
      // A backslash and the character after it are skipped together, so an escaped quote does not
      // end the string.
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    // Only '-' or a digit can start a number; any other byte outside a string is stepped over one
    // at a time.
    std::size_t n = (c == '-' || digit(c)) ? number_length(line, i) : 0;
    if (n == 0) {
      ++i;
      continue;
    }
    std::string token(line.substr(i, n));
    if (overflows_double(token)) {
      // Every such token has at least five characters (1e309), room for "0e" and digits.
      std::string stand_in = "0e" + std::string(n - 2, '0');
      // Example: "-1e309" (6 characters) becomes "0e0000". Its ordinal, token and negative=true
      // are recorded, and every later offset in text stays where it was.
      out.text.replace(i, n, stand_in);
      out.ordinals.push_back(ordinal);
      out.tokens.push_back(token);
      out.negative.push_back(token[0] == '-');
    }
    // Every number advances the ordinal, overflowing or not, so ordinals match the reader's count
    // of all numbers.
    ++ordinal;
    i += n;
  }
  return out;
}

// A SAX handler that fills request as the parser's events arrive and stops the parse at the first
// error by returning false. mode_ says what the next event may be: Top before anything, Object
// between fields, ObjectValue after a known key, SkipValue after an unknown key, Array inside the
// array form and EnumObject inside an enum's object form. skip_depth_ counts nesting within a
// skipped value.
class RequestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Both arguments must outlive the reader: consumed is the counter the begin iterator advances,
  // and overflows was built from the same line.
  RequestReader(const std::size_t* consumed, const Overflows& overflows) : consumed_(consumed), overflows_(overflows) {}

  // Outcome.
  Request request;
  std::string error;       // empty while fine
  bool finished = false;   // the top-level value has been read completely
  // The fields given so far, used to refuse duplicates and, in the object form, a missing id or
  // type.
  bool seen[kFieldCount] = {};

  bool null() override { return scalar(Scalar(Scalar::Type::Null)); }
  bool boolean(bool v) override {
    Scalar s(Scalar::Type::Bool);
    s.b = v;
    return scalar(std::move(s));
  }
  bool number_integer(number_integer_t v) override {
    // Every number callback counts itself before anything else, even inside a skipped value, so
    // numbers_ stays aligned with find_overflows' ordinals.
    ++numbers_;
    Scalar s(Scalar::Type::Signed);
    s.i = v;
    return scalar(std::move(s));
  }
  bool number_unsigned(number_unsigned_t v) override {
    ++numbers_;
    Scalar s(Scalar::Type::Unsigned);
    s.u = v;
    return scalar(std::move(s));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Scalar s(Scalar::Type::Float);
    s.f = v;
    const std::size_t ordinal = numbers_++;
    if (next_overflow_ < overflows_.ordinals.size() && overflows_.ordinals[next_overflow_] == ordinal) {
      s.f = overflows_.negative[next_overflow_] ? -HUGE_VAL : HUGE_VAL;
      s.s = overflows_.tokens[next_overflow_];
      ++next_overflow_;
    }
    return scalar(std::move(s));
  }
  bool string(string_t& v) override {
    Scalar s(Scalar::Type::String);
    s.s = std::move(v);
    return scalar(std::move(s));
  }
  // Only binary input formats produce this event; it is refused if it comes.
  bool binary(binary_t&) override { return fail("invalid type: byte array"); }

  bool start_object(std::size_t) override {
    // Inside a skipped value, every nested object only deepens skip_depth_.
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (mode_) {
      case Mode::Top:
        mode_ = Mode::Object;
        return true;
      // In the array form, an object is accepted only as an enum's one-key form at that position.
      case Mode::Array:
        if (!begin_array_element()) return false;
        if (is_enum(current_)) {
          enum_stage_ = EnumStage::WantKey;
          mode_ = Mode::EnumObject;
          return true;
        }
        return fail(fmt::format("invalid type: map, expected {}", expected_text(kind_of(current_))));
      case Mode::ObjectValue:
      case Mode::ArrayElement:
        if (is_enum(current_)) {
          enum_stage_ = EnumStage::WantKey;
          mode_ = Mode::EnumObject;
          return true;
        }
        return fail(fmt::format("invalid type: map, expected {}", expected_text(kind_of(current_))));
      // An object as the value of an unknown key starts skipping at depth 1; its matching
      // end_object returns the reader to Object mode.
      case Mode::SkipValue:
        skip_depth_ = 1;
        return true;
      default:
        return fail("invalid type: map");
    }
  }

  // In an enum object the key is the variant name. A second key arrives while the stage is
  // WantUnit or Done and is refused.
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (mode_ == Mode::EnumObject) {
      if (enum_stage_ != EnumStage::WantKey) return fail("invalid type: map, expected unit variant");
      if (!set_enum_from_text(current_, k)) return false;
      enum_stage_ = EnumStage::WantUnit;
      return true;
    }
    if (mode_ != Mode::Object) return fail("unexpected key");
    // Lookup is an exact, case-sensitive match. An unknown key is no error: its value is read and
    // thrown away.
    current_ = -1;
    for (int f = 0; f < kFieldCount; ++f) {
      if (kKeys[f] == k) current_ = f;
    }
    if (current_ < 0) {
      mode_ = Mode::SkipValue;
      return true;
    }
    // A repeated known key fails at the repeat, e.g. {"id":"1","id":"2"} gives duplicate field
    // `id`. Unknown keys are never tracked, so they may repeat.
    if (seen[current_]) return fail(fmt::format("duplicate field `{}`", kKeys[current_]));
    seen[current_] = true;
    mode_ = Mode::ObjectValue;
    return true;
  }

  bool end_object() override {
    if (skip_depth_ > 0) return end_skipped();
    if (mode_ == Mode::EnumObject) {
      // {"modelId":{}} ends here with the stage still WantKey and is refused. A completed variant
      // returns the reader to the enclosing object or array.
      if (enum_stage_ != EnumStage::Done) return fail("invalid value: empty map, expected enum");
      return value_done();
    }
    // Closing the top-level object is the point where the required fields are checked.
    if (mode_ != Mode::Object) return fail("unexpected end of object");
    return finish();
  }

  bool start_array(std::size_t) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (mode_) {
      case Mode::Top:
        mode_ = Mode::Array;
        array_index_ = 0;
        return true;
      case Mode::SkipValue:
        skip_depth_ = 1;
        return true;
      // A nested array is never a field value. The position is claimed first so the message can
      // name its expected kind.
      case Mode::Array:
        if (!begin_array_element()) return false;
        return fail(fmt::format("invalid type: sequence, expected {}", expected_text(kind_of(current_))));
      case Mode::ObjectValue:
      case Mode::ArrayElement:
        return fail(fmt::format("invalid type: sequence, expected {}", expected_text(kind_of(current_))));
      default:
        return fail("invalid type: sequence");
    }
  }

  bool end_array() override {
    if (skip_depth_ > 0) return end_skipped();
    if (mode_ != Mode::Array) return fail("unexpected end of array");
    // The array form must reach at least id and type: ["1"] ends with array_index_ 1 and gives
    // invalid length 1. Later positions may be left off.
    if (array_index_ < 2) {
      return fail(fmt::format("invalid length {}, expected struct Request with 15 elements", array_index_));
    }
    return finish();
  }

  // The library calls this for syntax errors, not after another callback has returned false; only
  // the first message is kept.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) {
      // With strict parsing, anything after a complete top-level value is an error, reported at
      // the library's position.
      if (finished) {
        error = fmt::format("trailing characters at line 1 column {}", position);
      } else {
        std::string what = ex.what();
        // Keep the lexer's explanation, without the library's own prefix.
        auto at = what.find(": ");
        // A message is trimmed only when it starts with the library's bracketed tag, and then up
        // to its first ": ".
        if (what.rfind("[json.exception", 0) == 0 && at != std::string::npos) what = what.substr(at + 2);
        error = fmt::format("{} at line 1 column {}", what, position);
      }
    }
    return false;
  }

 private:
  enum class Mode { Top, Object, ObjectValue, SkipValue, Array, ArrayElement, EnumObject, Done };
  enum class EnumStage { WantKey, WantUnit, Done };

  static bool is_enum(int field) {
    Kind k = kind_of(field);
    return k == Kind::ModelId || k == Kind::Delivery || k == Kind::PartialMode;
  }

  // Records only the first failure, at the count of characters read so far, and returns false so
  // the parse stops.
  bool fail(std::string message) {
    if (error.empty()) error = fmt::format("{} at line 1 column {}", message, *consumed_);
    return false;
  }

  // Closing the outermost skipped container ends the skipped value, as a scalar would.
  bool end_skipped() {
    if (--skip_depth_ == 0) return value_done();
    return true;
  }

  // After a field's value (or a skipped value) is complete.
  bool value_done() {
    // array_mode_ stays true once the array form has begun, so a finished enum object inside it
    // counts as an element and moves array_index_ on.
    if (mode_ == Mode::ArrayElement || array_mode_) {
      mode_ = Mode::Array;
      ++array_index_;
    } else {
      mode_ = Mode::Object;
    }
    return true;
  }

  bool finish() {
    // Only the object form checks id and type here. The array form has already required two
    // elements, and assign refuses a non-string in either position.
    if (mode_ == Mode::Object) {
      if (!seen[kId]) return fail("missing field `id`");
      if (!seen[kType]) return fail("missing field `type`");
    }
    mode_ = Mode::Done;
    finished = true;
    return true;
  }

  bool scalar(Scalar v) {
    if (skip_depth_ > 0) return true;
    switch (mode_) {
      case Mode::Top:
        return fail(fmt::format("invalid type: {}, expected struct Request", describe(v)));
      case Mode::SkipValue:
        return value_done();
      case Mode::ObjectValue:
        if (!assign(current_, v)) return false;
        return value_done();
      case Mode::Array:
        if (!begin_array_element()) return false;
        if (!assign(current_, v)) return false;
        return value_done();
      case Mode::EnumObject:
        // Inside the enum object the single value must be null, as in
        // {"delivery":{"events":null}}; any other value is refused.
        if (enum_stage_ != EnumStage::WantUnit) return fail("invalid type: map, expected enum");
        if (v.type != Scalar::Type::Null) {
          return fail(fmt::format("invalid type: {}, expected unit variant", describe(v)));
        }
        enum_stage_ = EnumStage::Done;
        return true;
      default:
        return fail("unexpected value");
    }
  }

  // The next element of the array form is the field of its position.
  bool begin_array_element() {
    // A sixteenth element has no field. At index 15 the message reads invalid length 16, expected
    // fewer elements in array.
    if (array_index_ >= kFieldCount) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", array_index_ + 1));
    }
    current_ = array_index_;
    seen[current_] = true;
    array_mode_ = true;
    return true;
  }

  // Shared by the string and object forms of an enum, so both accept and refuse the same names;
  // partialMode knows only "calendar".
  bool set_enum_from_text(int field, const std::string& text) {
    switch (kind_of(field)) {
      case Kind::ModelId:
        if (auto id = models::from_wire_name(text)) {
          request.model_id = *id;
          return true;
        }
        return fail(fmt::format("unknown variant `{}`, expected one of {}", text, kModelVariants));
      case Kind::Delivery:
        if (text == "events") {
          request.delivery = capture::TextDelivery::Events;
          return true;
        }
        if (text == "response") {
          request.delivery = capture::TextDelivery::Response;
          return true;
        }
        return fail(fmt::format("unknown variant `{}`, expected `events` or `response`", text));
      case Kind::PartialMode:
        if (text == "calendar") {
          request.partial_mode = PartialMode::Calendar;
          return true;
        }
        return fail(fmt::format("unknown variant `{}`, expected `calendar`", text));
      default:
        return fail("unexpected enum");
    }
  }

  // The six optional text fields. assign handles id and type before calling this, and every other
  // Text field is listed here, so the null return is never dereferenced.
  std::optional<std::string>* text_slot(int field) {
    switch (field) {
      case kDeviceId: return &request.device_id;
      case kRecordingId: return &request.recording_id;
      case kDir: return &request.dir;
      case kInputDevice: return &request.input_device;
      case kSourcePath: return &request.source_path;
      case kSessionId: return &request.session_id;
      default: return nullptr;
    }
  }

  // For every optional field except delivery, null leaves the field absent; id and type require
  // strings.
  bool assign(int field, Scalar& v) {
    Kind kind = kind_of(field);
    bool is_null = v.type == Scalar::Type::Null;
    auto wrong = [&] { return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected_text(kind))); };
    switch (kind) {
      case Kind::Text:
        if (field == kId || field == kType) {
          if (v.type != Scalar::Type::String) return wrong();
          (field == kId ? request.id : request.type) = std::move(v.s);
          return true;
        }
        if (is_null) return true;
        if (v.type != Scalar::Type::String) return wrong();
        *text_slot(field) = std::move(v.s);
        return true;
      case Kind::Bool:
        if (is_null) return true;
        if (v.type != Scalar::Type::Bool) return wrong();
        (field == kEnabled ? request.enabled : request.keep_audio) = v.b;
        return true;
      case Kind::U64:
        if (is_null) return true;
        if (v.type == Scalar::Type::Signed) {
          if (v.i >= 0) {
            v.u = static_cast<std::uint64_t>(v.i);
          } else {
            return fail(fmt::format("invalid value: integer `{}`, expected u64", v.i));
          }
        } else if (v.type != Scalar::Type::Unsigned) {
          return wrong();
        }
        (field == kMaxDurationSecs ? request.max_duration_secs : request.capture_generation) = v.u;
        return true;
      case Kind::ModelId:
      case Kind::PartialMode:
        if (is_null) return true;
        if (v.type != Scalar::Type::String) return wrong();
        return set_enum_from_text(field, v.s);
      case Kind::Delivery:
        // Absent means "events"; null is not absent here.
        if (v.type != Scalar::Type::String) return wrong();
        return set_enum_from_text(field, v.s);
    }
    return wrong();
  }

  const std::size_t* consumed_;
  const Overflows& overflows_;
  std::size_t numbers_ = 0;        // numbers the reader has handed over so far
  std::size_t next_overflow_ = 0;  // the next entry of overflows_ to meet
  Mode mode_ = Mode::Top;
  int current_ = -1;
  int skip_depth_ = 0;
  int array_index_ = 0;
  bool array_mode_ = false;
  EnumStage enum_stage_ = EnumStage::WantKey;
};

}  // namespace

tl::expected<Request, std::string> parse_request(std::string_view text) {
  std::size_t consumed = 0;
  const Overflows overflows = find_overflows(text);
  RequestReader reader(&consumed, overflows);
  const std::string& line = overflows.text;
  CountingIterator first(line.data(), &consumed);
  CountingIterator last(line.data() + line.size(), nullptr);
  bool ok = false;
  try {
    // Passing true makes the parse strict, so trailing text is reported instead of ignored.
    ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return tl::make_unexpected(fmt::format("{} at line 1 column {}", e.what(), consumed));
  }
  // A parse that stopped without a recorded message, or ended before the top-level value closed,
  // is reported as an early end at the current column.
  if (!ok || !reader.finished) {
    if (reader.error.empty()) return tl::make_unexpected(fmt::format("EOF while parsing at line 1 column {}", consumed));
    return tl::make_unexpected(reader.error);
  }
  return std::move(reader.request);
}

}  // namespace voxmere::request
