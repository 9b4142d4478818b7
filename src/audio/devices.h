#pragma once
// Audio input devices as the host sees them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/error.h"

namespace voxmere::audio {

struct InputDevice {
  std::string id;
  std::string label;
  bool is_default = false;
};

inline nlohmann::json to_json(const InputDevice& device) {
  return nlohmann::json{{"id", device.id}, {"isDefault", device.is_default}, {"label", device.label}};
}

Result<std::vector<InputDevice>> list_input_devices();

}  // namespace voxmere::audio
