// The catalog's Moonshine digests: without them the build cannot check the files, so the model is
// not offered at all, and the refusal names the build settings that supply them.
#include <gtest/gtest.h>

#include "models/models.h"

namespace {

using voxmere::models::ModelId;

TEST(MoonshineCatalog, ARowWithoutEveryDigestIsNotOffered) {
  // The test build supplies the digests of the tests' Moonshine-shaped files.
  EXPECT_TRUE(voxmere::models::digests_configured(ModelId::MoonshineTinyEn));
  for (std::size_t i = 0; i < 3; ++i) {
    auto row = voxmere::models::spec(ModelId::MoonshineTinyEn);
    row.files[i].sha256.clear();
    EXPECT_FALSE(voxmere::models::digests_configured(row)) << i;
  }
  // Parakeet files carry no digests and need none.
  EXPECT_TRUE(voxmere::models::digests_configured(ModelId::ParakeetV2));

  auto refusal = voxmere::models::missing_digests_error(ModelId::MoonshineTinyEn);
  EXPECT_EQ(refusal.code, "notLoaded");
  EXPECT_TRUE(refusal.message.starts_with("Moonshine Tiny cannot be verified: ")) << refusal.message;
  for (const char* setting : {"VOXMERE_MOONSHINE_ENCODER_SHA256", "VOXMERE_MOONSHINE_DECODER_SHA256",
                              "VOXMERE_MOONSHINE_TOKENIZER_SHA256"}) {
    EXPECT_NE(refusal.message.find(setting), std::string::npos) << setting;
  }
}

}  // namespace
