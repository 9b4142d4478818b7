// Installation state of catalog models judged from the files on disk, the file digest, deletion and the
// command-line spellings of model ids.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures/https_server.h"
#include "models/models.h"
#include "protocol/model_id.h"

namespace voxmere::testing {
namespace {

using models::ModelId;
namespace fs = std::filesystem;

std::string state_of(const fs::path& model_dir, ModelId id, bool available = true) {
  return models::installed_status_with_availability(model_dir, id, available).state;
}

TEST(ModelStatus, MoonshineFilesAreJudgedInOrderByTheirDigests) {
  if (!VOXMERE_TEST_SETTINGS_ON) GTEST_SKIP() << "needs the build with VOXMERE_TEST_SETTINGS=ON";
  TempDir model_dir;
  const auto& row = models::spec(ModelId::MoonshineTinyEn);
  fs::path dir = models::model_dir_for(model_dir.path(), ModelId::MoonshineTinyEn);
  std::vector<std::string> good;
  for (std::size_t i = 0; i < row.files.size(); ++i) {
    good.push_back(pattern_bytes(row.files[i].size, static_cast<std::uint32_t>(i + 1)));
    write_file(dir / row.files[i].name, good[i]);
  }
  EXPECT_EQ(state_of(model_dir.path(), ModelId::MoonshineTinyEn), "ready");
  // Complete and correct files do not matter while the runtime is missing.
  EXPECT_EQ(state_of(model_dir.path(), ModelId::MoonshineTinyEn, false), "unavailable");

  std::string changed = good[0];
  changed[changed.size() / 2] ^= 0x01;
  write_file(dir / row.files[0].name, changed);
  EXPECT_EQ(state_of(model_dir.path(), ModelId::MoonshineTinyEn), "corrupt");
  // The first failing file decides: a corrupt first file and a missing last one read "corrupt".
  fs::remove(dir / row.files[2].name);
  EXPECT_EQ(state_of(model_dir.path(), ModelId::MoonshineTinyEn), "corrupt");
  write_file(dir / row.files[0].name, good[0]);
  EXPECT_EQ(state_of(model_dir.path(), ModelId::MoonshineTinyEn), "not-downloaded");
  // A partial file under its own name is never taken for the real one.
  write_file(dir / (row.files[2].name + ".partial"), good[2]);
  EXPECT_EQ(state_of(model_dir.path(), ModelId::MoonshineTinyEn), "not-downloaded");
  // An unreadable digest input (a directory under the file's name) is corrupt, not ready.
  fs::create_directories(dir / row.files[2].name);
  EXPECT_EQ(state_of(model_dir.path(), ModelId::MoonshineTinyEn), "corrupt");
}

TEST(ModelStatus, ParakeetFilesCountByPresenceAlone) {
  TempDir model_dir;
  const auto& row = models::spec(ModelId::ParakeetV3);
  fs::path dir = models::model_dir_for(model_dir.path(), ModelId::ParakeetV3);
  EXPECT_EQ(state_of(model_dir.path(), ModelId::ParakeetV3), "not-downloaded");
  for (const auto& file : row.files) write_file(dir / file.name, "");
  EXPECT_EQ(state_of(model_dir.path(), ModelId::ParakeetV3), "ready");
  EXPECT_EQ(state_of(model_dir.path(), ModelId::ParakeetV2), "not-downloaded");
  fs::remove(dir / row.files.back().name);
  EXPECT_EQ(state_of(model_dir.path(), ModelId::ParakeetV3), "not-downloaded");

  auto view = models::to_json(models::installed_status_with_availability(model_dir.path(), ModelId::ParakeetV3, true));
  EXPECT_EQ(view.dump(),
            R"({"id":"parakeet-tdt-0.6b-v3","label":"Parakeet TDT v3","progress":null,"state":"not-downloaded",)"
            R"("sublabel":"Best for multilingual","totalBytes":660000000})");
}

TEST(ModelStatus, DigestOfAFileAndItsFailure) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  EXPECT_EQ(models::compute_sha256(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // More than one 8192-byte buffer.
  write_file(dir / "big", std::string(20000, 'a'));
  EXPECT_EQ(models::compute_sha256(dir / "big").value().size(), 64u);
  EXPECT_FALSE(models::compute_sha256(dir / "missing"));
}

TEST(ModelStatus, DeletionRemovesTheDirectoryAndIgnoresAMissingOne) {
  TempDir model_dir;
  EXPECT_TRUE(models::delete_model(model_dir.path(), ModelId::ParakeetV2));
  fs::path dir = models::model_dir_for(model_dir.path(), ModelId::ParakeetV2);
  write_file(dir / "sub" / "vocab.txt", "x");
  write_file(models::model_dir_for(model_dir.path(), ModelId::ParakeetV3) / "vocab.txt", "y");
  EXPECT_TRUE(models::delete_model(model_dir.path(), ModelId::ParakeetV2));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(models::model_dir_for(model_dir.path(), ModelId::ParakeetV3) / "vocab.txt"));

  // A plain file where the model's directory belongs is not a model directory: it is left alone.
  write_file(models::model_dir_for(model_dir.path(), ModelId::MoonshineTinyEn), "not a directory");
  auto refused = models::delete_model(model_dir.path(), ModelId::MoonshineTinyEn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "modelError");
  EXPECT_EQ(refused.error().message.rfind("Failed to delete model dir: ", 0), 0u) << refused.error().message;
  EXPECT_TRUE(fs::is_regular_file(models::model_dir_for(model_dir.path(), ModelId::MoonshineTinyEn)));
}

// A folder that cannot be looked at is not "absent": the deletion fails instead of reporting success.
TEST(ModelStatus, DeletionOfAFolderThatCannotBeReadIsAnError) {
  TempDir model_dir;
  fs::path loop = models::model_dir_for(model_dir.path(), ModelId::ParakeetV2);
  fs::create_directory_symlink(loop.filename(), loop);  // resolving it fails with ELOOP
  auto looped = models::delete_model(model_dir.path(), ModelId::ParakeetV2);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message.rfind("Failed to delete model dir: ", 0), 0u) << looped.error().message;

  if (geteuid() == 0) return;  // permissions do not stop the super-user
  fs::path parent = model_dir / "locked";
  write_file(models::model_dir_for(parent, ModelId::ParakeetV3) / "vocab.txt", "y");
  fs::permissions(parent, fs::perms::owner_read);
  auto locked = models::delete_model(parent, ModelId::ParakeetV3);
  fs::permissions(parent, fs::perms::owner_all);
  EXPECT_FALSE(locked);
  EXPECT_TRUE(fs::exists(models::model_dir_for(parent, ModelId::ParakeetV3) / "vocab.txt"));
}

TEST(ModelIdText, CommandLineSpellings) {
  struct Row {
    const char* text;
    ModelId id;
  };
  for (Row row : {Row{"parakeet-tdt-0.6b-v2", ModelId::ParakeetV2}, Row{"ParakeetV2", ModelId::ParakeetV2},
                  Row{"parakeet-tdt-0.6b-v3", ModelId::ParakeetV3}, Row{"ParakeetV3", ModelId::ParakeetV3},
                  Row{"moonshine-tiny-en", ModelId::MoonshineTinyEn}, Row{"MoonshineTinyEn", ModelId::MoonshineTinyEn}}) {
    EXPECT_EQ(models::parse_cli(row.text).value(), row.id) << row.text;
  }
  for (const char* text : {"parakeet", "parakeetv3", "Parakeet-tdt-0.6b-v2", ""}) {
    EXPECT_EQ(models::parse_cli(text).error(),
              fmt::format("Unknown model id: {}. Expected parakeet-tdt-0.6b-v2, parakeet-tdt-0.6b-v3, or "
                          "moonshine-tiny-en",
                          text));
  }
  EXPECT_FALSE(models::from_wire_name("ParakeetV2"));
  EXPECT_FALSE(models::from_wire_name("MOONSHINE-TINY-EN"));
}

}  // namespace
}  // namespace voxmere::testing
