#pragma once
// The model catalog: which files make up each model, where they live, how installed they are.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/error.h"
#include "protocol/model_id.h"

namespace voxmere::models {

struct ModelFileSpec {
  std::string name;
  std::string sha256;  // empty: no integrity check
  std::uint64_t size = 0;
};

struct ModelSpec {
  std::string label;
  std::string sublabel;
  std::string repository;  // owner/name; empty when base_url is set
  std::vector<ModelFileSpec> files;
  std::optional<std::string> base_url;
  std::uint64_t total_bytes = 0;
  ModelId id;
};

// The catalog row of a model (built once from the build settings).
const ModelSpec& spec(ModelId id);

// Whether the build supplies every digest the row's files need. Moonshine Tiny's files are checked
// by content, so without its digests (empty settings) the model is reported "unavailable" and every
// download, selection and load is refused with `missing_digests_error`.
bool digests_configured(const ModelSpec& row);
bool digests_configured(ModelId id);
TranscriptionError missing_digests_error(ModelId id);

std::filesystem::path model_dir_for(const std::filesystem::path& model_dir, ModelId id);

struct ModelStatusView {
  std::string id;
  std::string label;
  std::string sublabel;
  std::string state;  // "unavailable", "not-downloaded", "corrupt" or "ready"
  std::optional<float> progress;
  std::uint64_t total_bytes = 0;
};

nlohmann::json to_json(const ModelStatusView& view);

ModelStatusView installed_status_with_availability(const std::filesystem::path& model_dir, ModelId id, bool available);

// Lowercase hex SHA-256 of the file's whole content; the error is the system's text.
tl::expected<std::string, std::string> compute_sha256(const std::filesystem::path& path);

Result<void> delete_model(const std::filesystem::path& model_dir, ModelId id);

}  // namespace voxmere::models
