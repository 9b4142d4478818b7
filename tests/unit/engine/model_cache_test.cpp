// The model cache on caches of the tests' own: leases, idle eviction with a given "now", the
// interactive model, unloading, and loading (one load per model at a time).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "engine/model_cache.h"
#include "engine/moonshine.h"
#include "models/model_download.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using engine_test::eventually;
using engine_test::fixture_model;
using engine_test::ModelDir;
using voxmere::Result;
using voxmere::TranscriptionError;
using voxmere::engine::CacheEntry;
using voxmere::engine::Instant;
using voxmere::engine::LoadedModel;
using voxmere::engine::LockedCache;
using voxmere::engine::LockedModel;
using voxmere::engine::ModelCache;
using voxmere::engine::ModelRef;
using voxmere::models::ModelId;

// Short names for the two Parakeet ids used throughout.
constexpr ModelId V2 = ModelId::ParakeetV2;
constexpr ModelId V3 = ModelId::ParakeetV3;

// Ignores the directory and id and always loads the fixture model; a load failure becomes a
// not_loaded error.
Result<LoadedModel> load_fixture(const std::filesystem::path&, ModelId) {
  auto model = orvane::onnx::parakeet::ParakeetModel::load(fixture_model());
  if (!model) return tl::make_unexpected(TranscriptionError::not_loaded(model.error().to_string()));
  return LoadedModel(std::make_unique<orvane::onnx::parakeet::ParakeetModel>(std::move(*model)));
}

// EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
// value.
ModelRef fixture_ref() {
  auto loaded = load_fixture({}, V2);
  EXPECT_TRUE(loaded);
  return std::make_shared<LockedModel>(std::move(*loaded));
}

// The ids of the cache entries in entry order.
std::vector<ModelId> ids(const ModelCache& cache) {
  std::vector<ModelId> out;
  for (const auto& e : cache.entries) out.push_back(e.id);
  return out;
}

TEST(ModelCache, IdleEvictionKeepsTheInteractiveAndLeasedModels) {
  struct Row {
    const char* name;
    bool interactive;
    bool leased;
    bool lease_dropped;
    std::chrono::milliseconds idle;
    bool kept;
  };
  // The idle limit is 30 s: 29,999 ms is kept and 30,000 ms evicted; a "now" before the last use
  // (-5 s) also keeps the entry.
  const Row rows[] = {
      {"fresh", false, false, false, 29'999ms, true},
      {"idle 30 s", false, false, false, 30'000ms, false},
      {"idle long", false, false, false, 3600s, false},
      {"interactive", true, false, false, 3600s, true},
      {"leased", false, true, false, 3600s, true},
      {"lease dropped", false, true, true, 3600s, false},
      {"clock behind last use", false, false, false, -5s, true},
  };
  // One loaded model is shared by every row; each row has a fresh cache.
  ModelRef model = fixture_ref();
  for (const Row& row : rows) {
    ModelCache cache;
    const Instant t = Instant::clock::now();
    // The entry's fields are (last use, model, id).
    cache.entries.push_back(CacheEntry{t, model, V2});
    if (row.interactive) cache.interactive = V2;
    voxmere::engine::Lease lease;
    if (row.leased) lease = cache.lease(V2);
    if (row.lease_dropped) lease.reset();
    // This lease is a temporary dropped at once, leaving a dead pair for the eviction round to
    // prune.
    cache.lease(V3);  // a dead lease of another model, dropped at once
    cache.evict_idle(t + row.idle);
    EXPECT_EQ(cache.entries.size(), row.kept ? 1u : 0u) << row.name;
    // Dead lease pairs are pruned by the round; a live one stays.
    EXPECT_EQ(cache.leases.size(), lease ? 1u : 0u) << row.name;
  }
}

TEST(ModelCache, LookupRefreshesLastUseAndReturnsTheFirstEntry) {
  ModelCache cache;
  ModelRef a = fixture_ref();
  ModelRef b = fixture_ref();
  const Instant t = Instant::clock::now();
  cache.entries.push_back(CacheEntry{t, a, V2});
  cache.entries.push_back(CacheEntry{t, b, V2});
  // A missing id gives null; a hit returns the first matching entry, a, and moves its last use to
  // t+20s.
  EXPECT_EQ(cache.lookup(V3, t + 10s), nullptr);
  EXPECT_EQ(cache.lookup(V2, t + 20s), a);
  // At t+40s, a has been idle 20 s and is kept, while b has been idle 40 s and is evicted.
  cache.evict_idle(t + 40s);  // the first entry was used 20 s ago, the second 40 s ago
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.entries[0].loaded, a);
}

TEST(ModelCache, SetInteractiveDropsOtherUnleasedEntriesAtOnce) {
  ModelCache cache;
  const Instant t = Instant::clock::now();
  ModelRef model = fixture_ref();
  cache.entries.push_back(CacheEntry{t, model, V2});
  cache.entries.push_back(CacheEntry{t, model, V3});
  cache.entries.push_back(CacheEntry{t, model, ModelId::MoonshineTinyEn});
  // The Moonshine lease is held until the end of the test, unlike the V3 lease below.
  auto lease = cache.lease(ModelId::MoonshineTinyEn);
  cache.lease(V3);  // dead at once
  // set_interactive drops V3, which has only a dead lease, right away, keeps the leased Moonshine
  // entry, and keeps V2 as the interactive model.
  cache.set_interactive(V2);
  EXPECT_EQ(cache.interactive, V2);
  EXPECT_EQ(ids(cache), (std::vector<ModelId>{V2, ModelId::MoonshineTinyEn}));
  // The live Moonshine pair and the dead V3 pair are both still listed.
  EXPECT_EQ(cache.leases.size(), 2u);  // dead pairs are left to the eviction round
}

TEST(ModelCache, UnloadRefusesALeasedOrReferencedModel) {
  const auto busy = TranscriptionError::busy("Model is in use by a recording or transcription");
  ModelCache cache;
  const Instant t = Instant::clock::now();
  {
    ModelRef model = fixture_ref();
    cache.entries.push_back(CacheEntry{t, model, V2});
    cache.interactive = V2;
    // `model` is a reference besides the cache's, as a running inference would hold.
    auto refused = cache.unload(V2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), busy);
  }
  {
    // Once that reference is gone, a live lease alone still makes unload refuse, leaving the entry
    // and the interactive choice as they were.
    auto lease = cache.lease(V2);
    auto refused = cache.unload(V2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), busy);
    EXPECT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(cache.interactive, V2);
  }
  // With no lease and no outside reference, unload removes the entry and clears the interactive
  // model.
  EXPECT_TRUE(cache.unload(V2));
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(cache.interactive);

  // A model that is not loaded unloads fine and stops being the interactive one; a lease of a
  // model that is not loaded still refuses.
  cache.interactive = V3;
  EXPECT_TRUE(cache.unload(V3));
  EXPECT_FALSE(cache.interactive);
  auto lease = cache.lease(V3);
  EXPECT_FALSE(cache.unload(V3));
}

TEST(ModelCache, MissOnFilesNotReadyFailsAndAddsNothing) {
  ModelDir dir;
  LockedCache cell;
  // An empty model directory fails as not downloaded, and nothing is cached.
  auto loaded = voxmere::engine::load_model_cached(cell, dir.path(), V2, voxmere::engine::load_from_disk);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), TranscriptionError::not_loaded(
                                "Model parakeet-tdt-0.6b-v2 is not ready (state: not-downloaded). Download it first."));
  EXPECT_TRUE(cell.cache.entries.empty());

  // Four empty files are "ready", but the library cannot load them.
  std::filesystem::create_directories(dir.path() / "parakeet-tdt-0.6b-v3");
  // These four names are what counts as ready here; since the files are empty, loading them fails.
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    std::ofstream(dir.path() / "parakeet-tdt-0.6b-v3" / f);
  }
  auto broken = voxmere::engine::load_model_cached(cell, dir.path(), V3, voxmere::engine::load_from_disk);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "notLoaded");
  // The inference error's text is checked only by its prefix.
  EXPECT_TRUE(broken.error().message.starts_with("Failed to load model parakeet-tdt-0.6b-v3: inference error: "))
      << broken.error().message;
  EXPECT_TRUE(cell.cache.entries.empty());

  // Moonshine fails as the runtime that is not there.
  auto moonshine = voxmere::engine::moonshine::MoonshineTranscriber::load_with_partials(dir.path() / "moonshine-tiny-en", false);
  ASSERT_FALSE(moonshine);
  EXPECT_EQ(moonshine.error().code, "notLoaded");
  EXPECT_TRUE(moonshine.error().message.starts_with(
      "Moonshine Tiny is downloaded, but the native Moonshine runtime was not found. Set MOONSHINE_DYLIB_PATH to "
      "libmoonshine.so or place it beside voxmere. Tried: "))
      << moonshine.error().message;
  EXPECT_FALSE(voxmere::engine::moonshine_runtime_available());
}

TEST(ModelCache, HitAfterLoadAndRealModelFromDisk) {
  ModelDir dir;
  dir.install("parakeet-tdt-0.6b-v2");
  LockedCache cell;
  auto first = voxmere::engine::load_model_cached(cell, dir.path(), V2, voxmere::engine::load_from_disk);
  ASSERT_TRUE(first) << first.error().message;
  int calls = 0;
  auto counting = [&](const std::filesystem::path& d, ModelId id) {
    ++calls;
    return load_fixture(d, id);
  };
  // The second call is a hit: the counting loader is never called and the same reference comes
  // back.
  auto second = voxmere::engine::load_model_cached(cell, dir.path(), V2, counting);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(cell.cache.entries.size(), 1u);
}

// A loader that blocks until released, counting its calls.
struct GatedLoader {
  // Blocks every load until release; calls is raised before blocking, so a test can see that a
  // load has begun.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  bool fail = false;

  Result<LoadedModel> operator()(const std::filesystem::path& d, ModelId id) {
    calls.fetch_add(1);
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
    if (fail) return tl::make_unexpected(TranscriptionError::not_loaded("scripted failure"));
    return load_fixture(d, id);
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(ModelCache, ConcurrentLoadsOfOneModelShareOneLoad) {
  for (bool fail : {false, true}) {
    LockedCache cell;
    GatedLoader gated;
    gated.fail = fail;
    voxmere::engine::ModelLoader loader = [&](const std::filesystem::path& d, ModelId id) { return gated(d, id); };
    // Prefilled with errors, each slot overwritten by its own thread.
    std::vector<Result<ModelRef>> results(4, tl::make_unexpected(TranscriptionError{}));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] { results[i] = voxmere::engine::load_model_cached(cell, "/unused", V2, loader); });
    }
    // Four threads ask for V2, yet only one loader call starts.
    ASSERT_TRUE(eventually([&] { return gated.calls.load() == 1; }));
    // Another model loads on its own meanwhile.
    auto other = voxmere::engine::load_model_cached(cell, "/unused", V3, load_fixture);
    ASSERT_TRUE(other);
    // The pause gives the other V2 threads time to queue behind the load in progress before it
    // ends.
    std::this_thread::sleep_for(50ms);
    gated.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(gated.calls.load(), 1);
    for (const auto& r : results) {
      ASSERT_EQ(r.has_value(), !fail);
      if (!fail) {
        EXPECT_EQ(*r, *results[0]);
      } else {
        EXPECT_EQ(r.error().message, "scripted failure");
      }
    }
    // On success V2 joins V3 in the cache; a failed load adds no entry, so only V3 remains.
    EXPECT_EQ(cell.cache.entries.size(), fail ? 1u : 2u);
    // After a failed load the next lookup tries again.
    if (fail) {
      gated.fail = false;
      // The next call after a failure runs the loader again, so the call count reaches 2.
      EXPECT_TRUE(voxmere::engine::load_model_cached(cell, "/unused", V2, loader));
      EXPECT_EQ(gated.calls.load(), 2);
    }
  }
}

// Unloading (and so deleting) a model whose load is in flight is refused: the load would publish a
// model whose files are gone. A load never starts on files that a deletion or download holds.
TEST(ModelCache, LoadInFlightIsBusyForUnloadAndClaimedFilesDoNotLoad) {
  // unload_model works on the global MODEL_CACHE, so this test uses that cache and empties it
  // first.
  auto& cell = voxmere::engine::MODEL_CACHE;
  {
    std::lock_guard lock(cell.mutex);
    cell.cache = {};
  }
  GatedLoader gated;
  voxmere::engine::ModelLoader loader = [&](const std::filesystem::path& d, ModelId id) { return gated(d, id); };
  std::thread load([&] { EXPECT_TRUE(voxmere::engine::load_model_cached(cell, "/unused", V2, loader)); });
  ASSERT_TRUE(eventually([&] { return gated.calls.load() == 1; }));
  // While the V2 load is blocked, unload of V2 is refused as busy with "is loading".
  EXPECT_EQ(voxmere::engine::unload_model(V2),
            tl::make_unexpected(TranscriptionError::busy("Model parakeet-tdt-0.6b-v2 is loading")));
  gated.release();
  load.join();
  // Once the load is done and the loading thread has dropped its reference, unload succeeds.
  EXPECT_TRUE(voxmere::engine::unload_model(V2));

  ModelDir models;
  models.install("parakeet-tdt-0.6b-v2");
  {
    // While a download claim on V2 is held, load_from_disk refuses even though the files are
    // installed.
    voxmere::models::DownloadClaim claim(V2);
    ASSERT_TRUE(claim.held());
    auto refused = voxmere::engine::load_from_disk(models.path(), V2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              TranscriptionError::not_loaded("Model parakeet-tdt-0.6b-v2 is being downloaded or deleted"));
  }
  // After the claim ends, the same files load.
  EXPECT_TRUE(voxmere::engine::load_from_disk(models.path(), V2));
}

}  // namespace
