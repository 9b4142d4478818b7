#pragma once
// Audio for the generated Parakeet-shaped test models: each 1280-sample frame scripts which tokens
// the decoder-joint emits on it (see scripts/fixtures/make_parakeet_fixture.py).

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace parakeet_script {

inline constexpr std::size_t FRAME = 1280;

// One scripted emission: a token and, optionally, another id whose logit ties with it.
struct Emit {
  int token;
  int tie = -1;
};

// Audio whose encoder frames script the decoder-joint.
class Script {
 public:
  explicit Script(std::size_t frames) : samples_(frames * FRAME, 0.0f) {}
  Script& at(std::size_t frame, std::initializer_list<Emit> emits) {
    float* f = samples_.data() + frame * FRAME;
    f[0] = static_cast<float>(emits.size());
    std::size_t k = 0;
    for (const Emit& e : emits) {
      f[1 + k] = static_cast<float>(e.token);
      f[17 + k] = e.tie >= 0 ? static_cast<float>(e.tie + 1) : 0.0f;
      ++k;
    }
    f[33] = static_cast<float>(frame + 1);
    return *this;
  }
  Script& tokens(std::size_t frame, std::initializer_list<int> ids) {
    float* f = samples_.data() + frame * FRAME;
    f[0] = static_cast<float>(ids.size());
    std::size_t k = 0;
    for (int id : ids) f[1 + k++] = static_cast<float>(id);
    f[33] = static_cast<float>(frame + 1);
    return *this;
  }
  // Declares `count` emissions; only the first 16 have ids in the script.
  Script& count(std::size_t frame, int count) {
    samples_[frame * FRAME] = static_cast<float>(count);
    return *this;
  }
  const std::vector<float>& samples() const { return samples_; }

 private:
  std::vector<float> samples_;
};

}  // namespace parakeet_script
