#include "protocol/request.h"

#include <gtest/gtest.h>

namespace voxmere::request {
namespace {

// One refusal case: the input line and a piece of text that its error message must contain.
struct Unreadable {
  const char* line;
  const char* message_part;
};

class UnreadableLine : public ::testing::TestWithParam<Unreadable> {};

// A case passes only if parsing fails, the error contains the expected piece, and the error also
// gives a position; the input or the full error is streamed out when an expectation fails.
TEST_P(UnreadableLine, IsRefusedWithItsReason) {
  auto result = parse_request(GetParam().line);
  ASSERT_FALSE(result.has_value()) << GetParam().line;
  EXPECT_NE(result.error().find(GetParam().message_part), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("at line 1 column "), std::string::npos) << result.error();
}

// Cases by rule. Repeating a known field is refused. An empty object reports `id` before `type`.
// Null is refused for `delivery`, although null counts as absent for other fields.
// 18446744073709551616 is one past the largest u64, which is accepted in ReadsEveryField, so it is
// reported as floating point. The array form needs more than one element and refuses 16, since 15
// fields exist. In `{"x":1e400,"id":"1","type":"x",}` the closing brace after the trailing comma
// is character 32, so the too-large number still counts its five characters as written.
INSTANTIATE_TEST_SUITE_P(
    Rules, UnreadableLine,
    ::testing::Values(
        Unreadable{R"({"id":"1","type":"get-state","id":"1"})", "duplicate field `id`"},
        Unreadable{R"({"id":"1","type":"x","enabled":true,"enabled":true})", "duplicate field `enabled`"},
        Unreadable{R"({"type":"get-state"})", "missing field `id`"},
        Unreadable{R"({"id":"1"})", "missing field `type`"},
        Unreadable{R"({})", "missing field `id`"},
        Unreadable{R"({"id":5,"type":"get-state"})", "invalid type: integer `5`, expected a string"},
        Unreadable{R"({"id":null,"type":"get-state"})", "expected a string"},
        Unreadable{R"({"id":"1","type":true})", "expected a string"},
        Unreadable{R"({"id":"1","type":"x","maxDurationSecs":30.0})", "floating point"},
        Unreadable{R"({"id":"1","type":"x","maxDurationSecs":-1})", "expected u64"},
        Unreadable{R"({"id":"1","type":"x","maxDurationSecs":1e2})", "floating point"},
        Unreadable{R"({"id":"1","type":"x","maxDurationSecs":"30"})", "expected u64"},
        Unreadable{R"({"id":"1","type":"x","captureGeneration":18446744073709551616})", "floating point"},
        Unreadable{R"({"id":"1","type":"x","delivery":null})", "null"},
        Unreadable{R"({"id":"1","type":"x","delivery":"Events"})", "unknown variant `Events`"},
        Unreadable{R"({"id":"1","type":"x","modelId":"Parakeet-TDT-0.6b-v2"})", "unknown variant"},
        Unreadable{R"({"id":"1","type":"x","partialMode":"live"})", "unknown variant `live`"},
        Unreadable{R"({"id":"1","type":"x","partialMode":{"calendar":1}})", "unit variant"},
        Unreadable{R"({"id":"1","type":"x","enabled":"yes"})", "expected a boolean"},
        Unreadable{R"({"id":"1","type":"x","enabled":1})", "expected a boolean"},
        Unreadable{R"({"id":"1","type":"x"} x)", "trailing characters"},
        Unreadable{R"({"id":"1","type":"x"}{})", "trailing characters"},
        Unreadable{R"("just a string")", "expected struct Request"},
        Unreadable{R"(["1"])", "invalid length 1"},
        Unreadable{R"(["1","x",null,null,null,null,null,null,null,null,null,"events",null,null,null,null])",
                   "invalid length 16"},
        Unreadable{R"({"id":"1","type":"x")", "at line 1"},
        // A number a double cannot hold gets its field's own refusal, with the number as written.
        Unreadable{R"({"id":"1","type":"x","maxDurationSecs":1e400})", "invalid type: floating point `1e400`, expected u64"},
        Unreadable{R"({"id":-1e400,"type":"x"})", "invalid type: floating point `-1e400`, expected a string"},
        Unreadable{R"({"id":"1","type":"x","enabled":1E+9999})", "floating point `1E+9999`, expected a boolean"},
        Unreadable{R"(["1","x",null,null,null,1e400])", "floating point `1e400`, expected u64"},
        Unreadable{R"({"id":"1","type":"x","modelId":[1e400]})", "invalid type: sequence"},
        // The stand-in keeps every later column: the error after it is reported where it is.
        Unreadable{R"({"x":1e400,"id":"1","type":"x",})", "at line 1 column 32"},
        // What is not one JSON number stays unreadable, out of range or not.
        Unreadable{R"({"id":"1","type":"x","x":01e400})", "at line 1"},
        Unreadable{R"({"id":"1","type":"x","x":1.e400})", "at line 1"},
        Unreadable{R"({"id":"1","type":"x","x":1e400x})", "at line 1"},
        Unreadable{R"(["1","x",{"parakeet-tdt-0.6b":null}])", "unknown variant"},
        Unreadable{R"(["1","x",null,{"a":null}])", "invalid type: map, expected a string"},
        Unreadable{R"(["1","x",null,null,null,null,null,null,null,null,null,"events",null,null,null,{"calendar":null}])",
                   "invalid length 16"}));

// An empty `id` is accepted. `delivery` is the one field with a default (Events); every optional
// field stays empty when it is not given.
TEST(RequestReader, MinimalRequestHasDefaults) {
  auto r = parse_request(R"({"id":"","type":"get-state"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "");
  EXPECT_EQ(r->type, "get-state");
  EXPECT_EQ(r->delivery, capture::TextDelivery::Events);
  EXPECT_FALSE(r->model_id || r->device_id || r->enabled || r->max_duration_secs || r->recording_id || r->dir ||
               r->keep_audio || r->input_device || r->source_path || r->partial_mode || r->session_id ||
               r->capture_generation);
}

// Sets all 15 fields once, in the same order the array form uses. The `\"` escape in `id` must
// come back as a quote, and `maxDurationSecs` takes the largest u64 exactly.
TEST(RequestReader, ReadsEveryField) {
  auto r = parse_request(
      R"({"id":"a\"b","type":"t","modelId":"parakeet-tdt-0.6b-v3","deviceId":"mic","enabled":false,)"
      R"("maxDurationSecs":18446744073709551615,"recordingId":"r","dir":"/d","keepAudio":true,"inputDevice":"in",)"
      R"("sourcePath":"/s.mp3","delivery":"response","partialMode":"calendar","sessionId":"s","captureGeneration":7})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "a\"b");
  EXPECT_EQ(r->model_id, models::ModelId::ParakeetV3);
  EXPECT_EQ(r->device_id, "mic");
  EXPECT_EQ(r->enabled, false);
  EXPECT_EQ(r->max_duration_secs, 18446744073709551615ull);
  EXPECT_EQ(r->recording_id, "r");
  EXPECT_EQ(r->dir, "/d");
  EXPECT_EQ(r->keep_audio, true);
  EXPECT_EQ(r->input_device, "in");
  EXPECT_EQ(r->source_path, "/s.mp3");
  EXPECT_EQ(r->delivery, capture::TextDelivery::Response);
  EXPECT_EQ(r->partial_mode, PartialMode::Calendar);
  EXPECT_EQ(r->session_id, "s");
  EXPECT_EQ(r->capture_generation, 7u);
}

// Each junk value goes under an unknown key and is followed by a known field, so parsing has to
// get past the junk and pick up `maxDurationSecs` afterwards. The 400 nines overflow a double,
// `-1e-400` underflows, and the cases cover nesting in arrays and objects.
TEST(RequestReader, NumbersADoubleCannotHoldAreSkippedInUnknownKeys) {
  const std::string digits(400, '9');
  for (std::string junk : {std::string("1e400"), std::string("-1e400"), digits, "-" + digits, std::string("[1E+9999]"),
                           std::string("{\"a\":[1e400,-1e-400]}"), std::string("-1e-400")}) {
    SCOPED_TRACE(junk);
    auto r = parse_request(R"({"id":"b","type":"get-state","junk":)" + junk + R"(,"maxDurationSecs":7,"x":"1e400"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, "b");
    EXPECT_EQ(r->max_duration_secs, 7u);
  }
  // A string that spells such a number is only text.
  auto text = parse_request(R"({"id":"1e400","type":"a\"1e400"})");
  // The same spelling inside a string, even after an escaped quote, is read as ordinary text and
  // not as a number.
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->id, "1e400");
  EXPECT_EQ(text->type, "a\"1e400");
}

// Enumerations in their `{"variant":null}` form are accepted at their positions in the array form.
// The 15-element line sets every position, and the 13-element line stops after `partialMode`.
TEST(RequestReader, EveryCombinationOfTheFormsIsRead) {
  // Each enumeration in its object form inside the array form.
  auto model = parse_request(R"(["c","set-selected-model",{"parakeet-tdt-0.6b-v2":null}])");
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->model_id, models::ModelId::ParakeetV2);
  auto all = parse_request(
      R"(["c","t",{"moonshine-tiny-en":null},"d",false,5,"r","/x",true,"i","/s",{"response":null},)"
      R"({"calendar":null},"s",9])");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->model_id, models::ModelId::MoonshineTinyEn);
  EXPECT_EQ(all->delivery, capture::TextDelivery::Response);
  EXPECT_EQ(all->partial_mode, PartialMode::Calendar);
  EXPECT_EQ(all->session_id, "s");
  EXPECT_EQ(all->capture_generation, 9u);
  // Plain texts in the array form, and both forms mixed in the object form.
  auto plain = parse_request(R"(["c","t","parakeet-tdt-0.6b-v3",null,null,null,null,null,null,null,null,"response","calendar"])");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->model_id, models::ModelId::ParakeetV3);
  EXPECT_EQ(plain->delivery, capture::TextDelivery::Response);
  EXPECT_EQ(plain->partial_mode, PartialMode::Calendar);
  auto mixed = parse_request(R"({"id":"c","type":"t","modelId":{"parakeet-tdt-0.6b-v3":null},"delivery":"response"})");
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->model_id, models::ModelId::ParakeetV3);
  EXPECT_EQ(mixed->delivery, capture::TextDelivery::Response);
}

// The unknown key `x` appears twice without a refusal, unlike a repeated known field. A null
// `sessionId` is read as absent.
TEST(RequestReader, AcceptedForms) {
  // Unknown keys of any shape and depth are skipped, even twice; null means absent.
  auto r = parse_request(
      R"({"x":[1,{"a":[{"b":null}]},"s"],"id":"1","x":{"deep":[[[[]]]]},"type":"t","sessionId":null,)"
      R"("partialMode":{"calendar":null},"modelId":{"moonshine-tiny-en":null},"delivery":{"response":null},)"
      R"("maxDurationSecs":30})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->session_id);
  EXPECT_EQ(r->partial_mode, PartialMode::Calendar);
  EXPECT_EQ(r->model_id, models::ModelId::MoonshineTinyEn);
  EXPECT_EQ(r->delivery, capture::TextDelivery::Response);
  EXPECT_EQ(r->max_duration_secs, 30u);

  // A five-element array sets only the first five fields. The null at index 2 leaves `model_id`
  // empty, and `delivery` keeps its Events default.
  auto array = parse_request(R"(["7","cancel",null,"dev",true])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->id, "7");
  EXPECT_EQ(array->type, "cancel");
  EXPECT_EQ(array->device_id, "dev");
  EXPECT_EQ(array->enabled, true);
  EXPECT_EQ(array->delivery, capture::TextDelivery::Events);
}

// 200000 nested brackets under an unknown key must be skipped with no error and without
// overflowing the stack.
TEST(RequestReader, DeepUnknownValueDoesNotExhaustTheStack) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto r = parse_request(R"({"id":"1","type":"t","junk":)" + deep + "}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->type, "t");
}

}  // namespace
}  // namespace voxmere::request
