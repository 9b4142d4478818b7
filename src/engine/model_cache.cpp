/*
 * Keeps the process-wide model cache: loaded entries with their last use, weak records of leases,
 * and the interactive model. load_model_cached returns a cached model or runs the loader outside
 * the cache lock, letting one load per model run while later callers wait on load_finished and
 * share its result. Eviction spares the interactive model and any model under a live lease. Unload
 * also spares a model referenced outside the cache, and unload_model refuses while a load is in
 * flight, so a finishing load cannot republish an unloaded model.
 */
#include "engine/model_cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/moonshine.h"
#include "models/model_download.h"
#include "models/models.h"

namespace voxmere::engine {
namespace {

std::size_t index_of(models::ModelId id) { return static_cast<std::size_t>(id); }

bool live(const std::weak_ptr<const LeaseToken>& token) { return !token.expired(); }

}  // namespace

LockedCache& MODEL_CACHE = *new LockedCache();

// Only a weak reference is recorded, so the lease lives exactly as long as the returned token's
// strong copies; dead records are pruned only by evict_idle.
Lease ModelCache::lease(models::ModelId id) {
  auto token = std::make_shared<const LeaseToken>();
  leases.emplace_back(id, token);
  return token;
}

ModelRef ModelCache::lookup(models::ModelId id, Instant now) {
  for (auto& entry : entries) {
    if (entry.id == id) {
      // Refreshing last_used restarts the entry's idle countdown.
      entry.last_used = now;
      return entry.loaded;
    }
  }
  return nullptr;
}

bool ModelCache::has_live_lease(models::ModelId id) const {
  return std::any_of(leases.begin(), leases.end(),
                     [&](const auto& pair) { return pair.first == id && live(pair.second); });
}

void ModelCache::evict_idle(Instant now) {
  std::erase_if(leases, [](const auto& pair) { return !live(pair.second); });
  std::erase_if(entries, [&](const CacheEntry& entry) {
    if (interactive == entry.id) return false;
    if (has_live_lease(entry.id)) return false;
    // A last use later than `now` counts as zero idle time. Example: last use at 10 s, now 45 s
    // gives 35 s idle, at or past 30 s, so the entry goes; at 35 s it is 25 s and stays.
    auto idle = now > entry.last_used ? now - entry.last_used : Instant::duration::zero();
    return idle >= kIdleLimit;
  });
}

void ModelCache::set_interactive(models::ModelId id) {
  interactive = id;
  // Unlike idle eviction, this drops every other unleased entry at once, however recently it was
  // used.
  std::erase_if(entries, [&](const CacheEntry& entry) { return entry.id != id && !has_live_lease(entry.id); });
}

Result<void> ModelCache::unload(models::ModelId id) {
  bool referenced = std::any_of(entries.begin(), entries.end(), [&](const CacheEntry& entry) {
    // The cache's entry holds one reference itself, so a count above one means a holder outside
    // the cache.
    return entry.id == id && entry.loaded.use_count() > 1;
  });
  if (has_live_lease(id) || referenced) {
    return tl::make_unexpected(TranscriptionError::busy("Model is in use by a recording or transcription"));
  }
  std::erase_if(entries, [&](const CacheEntry& entry) { return entry.id == id; });
  // Clearing the mark lets a later load of this model be evicted for idleness again.
  if (interactive == id) interactive.reset();
  return {};
}

Result<LoadedModel> load_from_disk(const std::filesystem::path& model_dir, models::ModelId id) {
  // Checks run in order: digests configured, no download or deletion in progress, installed state
  // "ready", then the files are read.
  if (!models::digests_configured(id)) return tl::make_unexpected(models::missing_digests_error(id));
  // Files being downloaded or deleted are not a model yet, or no longer one.
  if (models::is_downloading(id)) {
    return tl::make_unexpected(TranscriptionError::not_loaded(
        fmt::format("Model {} is being downloaded or deleted", models::wire_name(id))));
  }
  auto status = models::installed_status_with_availability(model_dir, id, true);
  if (status.state != "ready") {
    return tl::make_unexpected(TranscriptionError::not_loaded(fmt::format(
        "Model {} is not ready (state: {}). Download it first.", models::wire_name(id), status.state)));
  }
  auto dir = models::model_dir_for(model_dir, id);
  // Only MoonshineTinyEn loads as Moonshine; every other id loads as an int8 Parakeet model.
  if (id == models::ModelId::MoonshineTinyEn) {
    auto moonshine = moonshine::MoonshineTranscriber::load_with_partials(dir, false);
    if (!moonshine) return tl::make_unexpected(moonshine.error());
    return LoadedModel(std::move(*moonshine));
  }
  auto parakeet = orvane::onnx::parakeet::ParakeetModel::load(dir, orvane::onnx::session::Quantization::Int8);
  if (!parakeet) {
    return tl::make_unexpected(TranscriptionError::not_loaded(
        fmt::format("Failed to load model {}: {}", models::wire_name(id), parakeet.error().to_string())));
  }
  return LoadedModel(std::make_unique<orvane::onnx::parakeet::ParakeetModel>(std::move(*parakeet)));
}

Result<ModelRef> load_model_cached(const std::filesystem::path& model_dir, models::ModelId id) {
  static const ModelLoader disk_loader = load_from_disk;
  return load_model_cached(MODEL_CACHE, model_dir, id, disk_loader);
}

Result<ModelRef> load_model_cached(LockedCache& cell, const std::filesystem::path& model_dir, models::ModelId id,
                                   const ModelLoader& loader) {
  std::unique_lock lock(cell.mutex);
  if (auto hit = cell.cache.lookup(id, std::chrono::steady_clock::now())) return hit;

  // One load per model at a time: a caller that finds one running waits for it and shares its result.
  auto& slot = cell.loading[index_of(id)];
  // The copy keeps the PendingLoad alive after the loader resets the slot, and the wait tests its
  // result rather than the slot.
  if (auto pending = slot) {
    cell.load_finished.wait(lock, [&] { return pending->result.has_value(); });
    return *pending->result;
  }
  auto pending = std::make_shared<LockedCache::PendingLoad>();
  slot = pending;
  // The load runs unlocked so lookups and loads of other models proceed; the slot makes later
  // callers of this id wait.
  lock.unlock();

  // A placeholder error, since the variable needs a value before the loader's result overwrites
  // it.
  Result<LoadedModel> loaded = tl::make_unexpected(TranscriptionError{});
  // An exception becomes a not_loaded error so the slot is still cleared and waiters still wake.
  try {
    loaded = loader(model_dir, id);
  } catch (const std::exception& e) {
    loaded = tl::make_unexpected(TranscriptionError::not_loaded(
        fmt::format("Failed to load model {}: {}", models::wire_name(id), e.what())));
  }
  ModelRef model;
  if (loaded) model = std::make_shared<LockedModel>(std::move(*loaded));

  lock.lock();
  Result<ModelRef> result = model ? Result<ModelRef>(model) : tl::make_unexpected(loaded.error());
  // Only a success is cached; after a failure the slot is reset and the next caller tries loading
  // again.
  if (model) cell.cache.entries.push_back(CacheEntry{std::chrono::steady_clock::now(), model, id});
  pending->result = result;
  cell.loading[index_of(id)].reset();
  lock.unlock();
  // Notified after unlocking; each waiter re-takes the lock and reads the shared result from its
  // own copy of pending.
  cell.load_finished.notify_all();
  return result;
}

Result<void> load_model(const std::filesystem::path& model_dir, models::ModelId model) {
  // Admitted as background work with no cancel flag, so this blocks until admitted and yields to
  // waiting interactive entrants; the permit holds the gate until return.
  auto permit = MODEL_ADMISSION[index_of(model)].enter_with_policy(false, nullptr, false);
  auto loaded = load_model_cached(model_dir, model);
  if (!loaded) return tl::make_unexpected(loaded.error());
  return {};
}

Result<void> unload_model(models::ModelId model) {
  std::lock_guard lock(MODEL_CACHE.mutex);
  // A load in flight would publish the model after it was unloaded (or its files deleted).
  if (MODEL_CACHE.loading[index_of(model)]) {
    return tl::make_unexpected(TranscriptionError::busy(fmt::format("Model {} is loading", models::wire_name(model))));
  }
  return MODEL_CACHE.cache.unload(model);
}

void set_interactive_model(models::ModelId model) {
  std::lock_guard lock(MODEL_CACHE.mutex);
  MODEL_CACHE.cache.set_interactive(model);
}

}  // namespace voxmere::engine
