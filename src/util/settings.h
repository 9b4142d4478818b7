#pragma once
// Settings supplied with the build (CMake cache variables, see cmake/settings.cmake).

#include <string_view>

namespace voxmere::util::settings {

std::string_view model_host_base();
std::string_view parakeet_owner();
std::string_view vad_owner();
std::string_view vad_sha256();
std::string_view moonshine_host();
std::string_view moonshine_encoder_sha256();
std::string_view moonshine_decoder_sha256();
std::string_view moonshine_tokenizer_sha256();
std::string_view extra_ca_file();

}  // namespace voxmere::util::settings

namespace voxmere {
// The short name the service's modules use.
namespace settings = util::settings;
}  // namespace voxmere
