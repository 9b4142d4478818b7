// The header we build against (C API 23) and the library we ship (1.24.3) must work together.
#include <onnxruntime_c_api.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// GetApi returns null when the loaded library cannot serve the requested API version; the test
// asserts it is not null.
const OrtApi* api() { return OrtGetApiBase()->GetApi(ORT_API_VERSION); }

TEST(OrtPairing, LibraryServesHeaderApiVersion) {
  ASSERT_EQ(ORT_API_VERSION, 23);
  const OrtApi* ort = api();
  ASSERT_NE(ort, nullptr);
  std::string version = OrtGetApiBase()->GetVersionString();
  // rfind(prefix, 0) is a starts-with test: it returns 0 only when the version string begins with
  // "1.24".
  EXPECT_EQ(version.rfind("1.24", 0), 0u) << version;

  OrtEnv* env = nullptr;
  OrtStatus* status = ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "pairing", &env);
  ASSERT_EQ(status, nullptr) << ort->GetErrorMessage(status);
  OrtSessionOptions* options = nullptr;
  ASSERT_EQ(ort->CreateSessionOptions(&options), nullptr);
  // Calling a function from the header's API table checks the library serves it; a null status
  // means success.
  status = ort->SessionOptionsSetEpSelectionPolicy(options, OrtExecutionProviderDevicePolicy_PREFER_CPU);
  EXPECT_EQ(status, nullptr) << (status ? ort->GetErrorMessage(status) : "");
  // A non-null status belongs to the caller and is released here.
  if (status) ort->ReleaseStatus(status);
  ort->ReleaseSessionOptions(options);
  ort->ReleaseEnv(env);
}

}  // namespace
