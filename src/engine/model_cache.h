#pragma once
// The process-wide cache of loaded models, the leases that keep a model in it, idle eviction, and the
// model handle through which every user runs a cached model.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/admission.h"
#include "orvane/onnx/parakeet.h"
#include "orvane/speech_model.h"
#include "protocol/error.h"
#include "protocol/model_id.h"

namespace voxmere::engine {

using Instant = std::chrono::steady_clock::time_point;

// Models unused for this long are evicted unless they are the dictation model or under lease.
inline constexpr std::chrono::seconds kIdleLimit{30};
inline constexpr std::chrono::seconds kEvictionPeriod{1};

// A loaded model of any family, held through the library's speech-model interface.
using LoadedModel = std::unique_ptr<orvane::SpeechModel>;

// A loaded model with the lock its user holds for a whole inference.
struct LockedModel {
  explicit LockedModel(LoadedModel loaded) : model(std::move(loaded)) {}
  std::mutex mutex;
  LoadedModel model;
};

using ModelRef = std::shared_ptr<LockedModel>;

// The loaded model as its concrete family, or null when it is of another: for the operations that
// only one family has (Moonshine streams, Parakeet previews).
template <typename Model>
Model* model_as(LockedModel& locked) {
  return dynamic_cast<Model*>(locked.model.get());
}
template <typename Model>
const Model* model_as(const LockedModel& locked) {
  return dynamic_cast<const Model*>(locked.model.get());
}

// A lease is live while any strong reference to its token exists; the cache keeps a weak one.
struct LeaseToken {};
using Lease = std::shared_ptr<const LeaseToken>;

struct CacheEntry {
  Instant last_used;
  ModelRef loaded;
  models::ModelId id;
};

// Reads a model from the model directory; replaceable so that tests can control loading.
using ModelLoader = std::function<Result<LoadedModel>(const std::filesystem::path& model_dir, models::ModelId id)>;

class ModelCache {
 public:
  std::vector<CacheEntry> entries;
  std::vector<std::pair<models::ModelId, std::weak_ptr<const LeaseToken>>> leases;
  std::optional<models::ModelId> interactive;

  Lease lease(models::ModelId id);
  // The first entry of `id`, its last use set to `now`; none on a miss.
  ModelRef lookup(models::ModelId id, Instant now);
  bool has_live_lease(models::ModelId id) const;
  // One eviction round: prunes dead leases, drops entries idle for kIdleLimit that are neither the
  // interactive model nor leased.
  void evict_idle(Instant now);
  // Marks the dictation model and drops every other entry without a live lease at once.
  void set_interactive(models::ModelId id);
  // Removes the model unless a live lease or any reference outside the cache uses it.
  Result<void> unload(models::ModelId id);
};

// The cache with its mutex, and the loads in flight (one per model: a second caller waits for it).
struct LockedCache {
  struct PendingLoad {
    std::optional<Result<ModelRef>> result;  // set when the load has finished
  };

  std::mutex mutex;
  ModelCache cache;
  std::condition_variable load_finished;
  std::array<std::shared_ptr<PendingLoad>, models::kModelCount> loading;
};

// Created on first use; never destroyed.
extern LockedCache& MODEL_CACHE;

// The loader used by the service: installation state (ready only), then the model files.
Result<LoadedModel> load_from_disk(const std::filesystem::path& model_dir, models::ModelId id);

// A hit refreshes the entry's last use; a miss loads (or joins the load already running) and inserts.
Result<ModelRef> load_model_cached(const std::filesystem::path& model_dir, models::ModelId id);
Result<ModelRef> load_model_cached(LockedCache& cell, const std::filesystem::path& model_dir, models::ModelId id,
                                   const ModelLoader& loader);

// A leased handle on a cached model; runs it under the admission gates. Copies share the lease and
// the cancel flag.
class SharedModelHandle final : public orvane::SpeechModel {
 public:
  // Takes a lease under the cache lock; does not load. Class Deferred, no cancel flag.
  static SharedModelHandle create(const std::filesystem::path& model_dir, models::ModelId model_id);

  std::filesystem::path model_dir;
  Lease lease;
  std::shared_ptr<std::atomic<bool>> cancel;
  models::ModelId model_id;
  AdmissionClass admission = AdmissionClass::Deferred;

  orvane::ModelCapabilities capabilities() const override;
  std::uint32_t default_leading_silence_ms() const override;
  orvane::TranscribeResult transcribe_raw(std::span<const float> samples,
                                          const orvane::TranscribeParams& params) const override;

 private:
  SharedModelHandle(std::filesystem::path dir, Lease token, models::ModelId id)
      : model_dir(std::move(dir)), lease(std::move(token)), model_id(id) {}
};

// Interactive inputs shorter than this (0.1 s) are not run at all.
inline constexpr std::size_t kMinInteractiveSamples = 1600;

}  // namespace voxmere::engine
