/*
 * Builds the model catalog once from the build settings and answers questions about it: which
 * files make up each model, where its folder is, whether its digests are configured, and how
 * installed it is. spec() indexes a static array by the ModelId's numeric value, and every other
 * function here reads rows through it. An install-status query checks that each file exists and
 * hashes in full every file that has a catalog digest. delete_model removes a model's whole
 * folder.
 */
#include "models/models.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "models/partial_file.h"
#include "orvane/wav.h"
#include "util/settings.h"

namespace voxmere::models {
namespace {

// Every Parakeet file has an empty digest, so it is never hashed; its size still feeds the
// download's progress total and, when a response declares no length, the body limit of twice that
// size.
std::vector<ModelFileSpec> parakeet_files() {
  return {{"encoder-model.int8.onnx", "", 652000000},
          {"decoder_joint-model.int8.onnx", "", 4000000},
          {"nemo128.onnx", "", 2000000},
          {"vocab.txt", "", 100000}};
}

// Each row must sit at the index equal to its id's value, since spec() reads catalog[id]. The
// Moonshine row has an empty repository and a base_url, so file_url joins that base with each file
// name.
std::array<ModelSpec, kModelCount> build_catalog() {
  std::string owner(settings::parakeet_owner());
  return {{
      {"Parakeet TDT v2", "Best for English", owner + "/parakeet-tdt-0.6b-v2-onnx", parakeet_files(), std::nullopt,
       660000000, ModelId::ParakeetV2},
      {"Parakeet TDT v3", "Best for multilingual", owner + "/parakeet-tdt-0.6b-v3-onnx", parakeet_files(),
       std::nullopt, 660000000, ModelId::ParakeetV3},
      {"Moonshine Tiny",
       "Lowest memory \xc2\xb7 Less accurate (English)",
       "",
       {{"encoder_model.ort", std::string(settings::moonshine_encoder_sha256()), 13281600},
        {"decoder_model_merged.ort", std::string(settings::moonshine_decoder_sha256()), 30412256},
        {"tokenizer.bin", std::string(settings::moonshine_tokenizer_sha256()), 249974}},
       std::string(settings::moonshine_host()) + "/model/tiny-en/quantized/tiny-en",
       44000000,
       ModelId::MoonshineTinyEn},
  }};
}

}  // namespace

const ModelSpec& spec(ModelId id) {
  static const std::array<ModelSpec, kModelCount> catalog = build_catalog();
  return catalog[static_cast<std::size_t>(id)];
}

bool digests_configured(const ModelSpec& row) {
  // Only Moonshine Tiny depends on build-time digests; every other model counts as configured
  // whatever its files carry. One empty Moonshine digest makes all_of false, and the model is
  // reported unavailable.
  if (row.id != ModelId::MoonshineTinyEn) return true;
  return std::all_of(row.files.begin(), row.files.end(), [](const ModelFileSpec& f) { return !f.sha256.empty(); });
}

bool digests_configured(ModelId id) { return digests_configured(spec(id)); }

TranscriptionError missing_digests_error(ModelId id) {
  return TranscriptionError::not_loaded(fmt::format(
      "{} cannot be verified: this build has no SHA-256 digests for its files. Build with "
      "VOXMERE_MOONSHINE_ENCODER_SHA256, VOXMERE_MOONSHINE_DECODER_SHA256 and VOXMERE_MOONSHINE_TOKENIZER_SHA256 set "
      "to the digests of the files the download service serves.",
      spec(id).label));
}

std::filesystem::path model_dir_for(const std::filesystem::path& model_dir, ModelId id) {
  return model_dir / std::string(wire_name(id));
}

nlohmann::json to_json(const ModelStatusView& view) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = view.id;
  out["label"] = view.label;
  out["sublabel"] = view.sublabel;
  out["state"] = view.state;
  out["progress"] = view.progress ? nlohmann::json(*view.progress) : nlohmann::json(nullptr);
  out["totalBytes"] = view.total_bytes;
  return out;
}

ModelStatusView installed_status_with_availability(const std::filesystem::path& model_dir, ModelId id,
                                                   bool available) {
  const ModelSpec& row = spec(id);
  // The view starts as "ready" and is downgraded at the first failing check; progress stays null
  // here.
  ModelStatusView view{std::string(wire_name(id)), row.label, row.sublabel, "ready", std::nullopt, row.total_bytes};
  if (!available || !digests_configured(row)) {
    view.state = "unavailable";
    return view;
  }
  auto dir = model_dir_for(model_dir, id);
  for (const auto& file : row.files) {
    auto path = dir / file.name;
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    // A status error such as a permission failure is reported as "not-downloaded", not as an
    // error.
    if (ec || !std::filesystem::exists(st)) {
      view.state = "not-downloaded";
      return view;
    }
    if (!file.sha256.empty()) {
      // Each status query rereads the whole digested file.
      auto digest = compute_sha256(path);
      if (!digest || *digest != file.sha256) {
        view.state = "corrupt";
        return view;
      }
    }
  }
  return view;
}

tl::expected<std::string, std::string> compute_sha256(const std::filesystem::path& path) {
  // A FIFO would block the open and a device would be read without end.
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // A failed status call does not stop the hash; fopen then reports the system's own error text.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return tl::make_unexpected(std::string("not a regular file"));
  }
  orvane::wav::FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return tl::make_unexpected(std::string(std::strerror(errno)));
  download::Sha256Stream digest;
  char buffer[8192];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    digest.update(std::span<const char>(buffer, n));
    // A short read ends the loop. For example, a 10000-byte file is read as 8192 and then 1808
    // bytes. The 1808 bytes are already in the digest, and ferror tells a read error apart from a
    // normal end of file.
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return tl::make_unexpected(std::string(std::strerror(errno)));
      break;
    }
  }
  return digest.finish_hex();
}

Result<void> delete_model(const std::filesystem::path& model_dir, ModelId id) {
  auto dir = model_dir_for(model_dir, id);
  std::error_code ec;
  auto st = std::filesystem::status(dir, ec);
  // Only a folder that is surely absent is nothing to do; a permission or I/O error is an error.
  if (st.type() == std::filesystem::file_type::not_found) return {};
  // A path that exists but is not a directory is refused with not_a_directory rather than removed.
  if (!ec && !std::filesystem::is_directory(st)) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec) std::filesystem::remove_all(dir, ec);
  if (ec) return tl::make_unexpected(TranscriptionError::model(fmt::format("Failed to delete model dir: {}", ec.message())));
  return {};
}

}  // namespace voxmere::models
