#pragma once
// One request line from the host, read into one flat record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "protocol/model_id.h"
#include "protocol/text_delivery.h"

namespace voxmere::request {

enum class PartialMode : std::uint8_t { Calendar = 0 };

struct Request {
  std::string id;
  std::string type;
  std::optional<models::ModelId> model_id;
  std::optional<std::string> device_id;
  std::optional<bool> enabled;
  std::optional<std::uint64_t> max_duration_secs;
  std::optional<std::string> recording_id;
  std::optional<std::string> dir;
  std::optional<bool> keep_audio;
  std::optional<std::string> input_device;
  std::optional<std::string> source_path;
  capture::TextDelivery delivery = capture::TextDelivery::Events;
  std::optional<PartialMode> partial_mode;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> capture_generation;
};

// Reads one line's text. The error text ends with "at line L column C".
tl::expected<Request, std::string> parse_request(std::string_view text);

}  // namespace voxmere::request
