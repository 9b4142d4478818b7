/*
 * Fakes for the voice-activity tests. fixture() and read_spans load fixture files. ScriptedVad
 * stands in for a detector: each is_speech call takes one step of its script, and it logs frames,
 * resets and drains into a Log owned by the caller. steps() expands run lengths into such a
 * script. RecordingModel stands in for a speech model: it records every call and answers with
 * queued or generated results.
 */
#pragma once
// Test helpers of the voice-activity tests: fixture files, a scripted detector and a recording
// speech model.

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvane/speech_model.h"
#include "orvane/vad/vad.h"

#include "support/common.h"

namespace orvane_vad_test {

inline std::string fixture(const std::string& name) { return std::string(VOXMERE_VAD_FIXTURE_DIR) + "/" + name; }

using test_common::read_f32;

struct Span {
  double start;
  double end;
};

// Reads numbers two at a time until extraction fails; a trailing unpaired number is dropped.
inline std::vector<Span> read_spans(const std::string& path) {
  std::ifstream in(path);
  std::vector<Span> spans;
  double a, b;
  while (in >> a >> b) spans.push_back({a, b});
  return spans;
}

// One scripted answer of the fake detector.
enum class Step { Silence, Speech, Fail };

// Answers from a script (silence once the script runs out) and records every frame it was given.
// Its prefill, when set, is returned by drain_prefill() once per onset.
class ScriptedVad final : public orvane::vad::Vad {
 public:
  struct Log {
    std::vector<std::vector<float>> frames;
    int resets = 0;
    int drains = 0;
  };

  // log may be null, in which case nothing is recorded; when it is set, it must outlive the
  // detector.
  ScriptedVad(std::vector<Step> script, Log* log, std::size_t frame = 480, std::vector<float> prefill = {})
      : script_(script.begin(), script.end()), log_(log), frame_(frame), prefill_(std::move(prefill)) {}

  std::size_t frame_size() const override { return frame_; }
  orvane::error::Result<bool> is_speech(std::span<const float> frame) override {
    // The frame is logged before its step is taken, so frames answered with Fail are recorded too.
    if (log_) log_->frames.emplace_back(frame.begin(), frame.end());
    Step s = Step::Silence;
    if (!script_.empty()) {
      s = script_.front();
      script_.pop_front();
    }
    if (s == Step::Fail) return orvane::error::fail(orvane::error::TranscribeError::inference("scripted failure"));
    return s == Step::Speech;
  }
  std::vector<float> drain_prefill() override {
    if (log_) ++log_->drains;
    // Returns the same prefill on every call without emptying it.
    return prefill_;
  }
  void reset() override {
    if (log_) ++log_->resets;
  }

 private:
  std::deque<Step> script_;
  Log* log_;
  std::size_t frame_;
  std::vector<float> prefill_;
};

// Expands (step, count) runs: {{Silence, 2}, {Speech, 1}} gives Silence, Silence, Speech.
inline std::vector<Step> steps(std::initializer_list<std::pair<Step, int>> runs) {
  std::vector<Step> out;
  for (auto [s, n] : runs) out.insert(out.end(), static_cast<std::size_t>(n), s);
  return out;
}

// Records each call's samples and parameters and returns scripted results (then a default one).
class RecordingModel final : public orvane::SpeechModel {
 public:
  struct Call {
    std::vector<float> samples;
    orvane::TranscribeParams params;
  };

  orvane::ModelCapabilities capabilities() const override { return {}; }
  std::uint32_t default_leading_silence_ms() const override { return leading_default; }

  orvane::TranscribeResult transcribe_raw(std::span<const float> samples,
                                          const orvane::TranscribeParams& params) const override {
    // The lock guards calls, fail_next and scripted against calls from several threads.
    std::lock_guard lock(mutex_);
    calls.push_back({std::vector<float>(samples.begin(), samples.end()), params});
    // Precedence: a pending failure, then queued results, then respond, then a fixed "chunk"
    // segment from 0 to 0.5 s. The call is recorded in each case.
    if (fail_next) {
      fail_next = false;
      return orvane::error::fail(orvane::error::TranscribeError::inference("model failed"));
    }
    if (!scripted.empty()) {
      auto r = scripted.front();
      scripted.pop_front();
      return r;
    }
    if (respond) return respond(samples);
    return orvane::TranscriptionResult{"chunk", std::vector<orvane::TranscriptionSegment>{{"chunk", 0.0f, 0.5f}}};
  }

  std::uint32_t leading_default = 0;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls;
  mutable std::deque<orvane::TranscriptionResult> scripted;
  // Applies to one call only and is cleared when used.
  mutable bool fail_next = false;
  std::function<orvane::TranscriptionResult(std::span<const float>)> respond;
};

}  // namespace orvane_vad_test
