/*
 * Checks the conversion of mono audio at any rate to 16 kHz, both as a whole buffer through
 * resample_to_16k_mono and as a stream through StreamingResampler. The tests cover output lengths,
 * errors and the input cap, and the quality of the signal. Helpers build sines, predict the output
 * length by rounding 16000 / rate * n, fit a sine to measure residual, amplitude and phase, and
 * feed a stream in fixed pieces before a final flush. Streamed output must match the whole-buffer
 * output. For integer ratios, both must match a double-precision windowed-sinc decimator written
 * out in this file.
 */
#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "audio/resample.h"
#include "audio/sinc_converter.h"
#include "audio/streaming.h"

namespace {

using voxmere::audio::resample_to_16k_mono;
using voxmere::audio::streaming::StreamingResampler;

// Sample i lies at time i / rate, so the phase is zero at the first sample; the default amplitude
// of 0.5 gives an RMS of about 0.354.
std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return out;
}

std::size_t expected_length(std::size_t n, std::uint32_t rate) {
  return static_cast<std::size_t>(std::round(16000.0 / rate * static_cast<double>(n)));
}

// Treats its argument as an amplitude ratio, so 0.001 gives -60 dB and 1 gives 0 dB.
double db(double ratio) { return 20.0 * std::log10(ratio); }

// Least-squares fit of a*sin + b*cos at `freq` over [from, to); returns residual RMS / fitted RMS.
struct SineFit {
  double amplitude;
  double phase;  // radians, relative to sin(2 pi f k / 16000)
  double residual_db;
};
// Solves the 2x2 normal equations by Cramer's rule; a is the sine weight and b the cosine weight.
// The time base is fixed at 16000, so y must already be converter output. A pure sine aligned at k
// = 0 gives a phase of 0.
SineFit fit_sine(const std::vector<float>& y, double freq, std::size_t from, std::size_t to) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t k = from; k < to; ++k) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(k) / 16000.0;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s; sc += s * c; cc += c * c; ys += y[k] * s; yc += y[k] * c;
  }
  // Determinant of the normal matrix [[ss, sc], [sc, cc]]; a and b are both divided by it.
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double res = 0, sig = 0;
  for (std::size_t k = from; k < to; ++k) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(k) / 16000.0;
    const double fit = a * std::sin(w) + b * std::cos(w);
    res += (y[k] - fit) * (y[k] - fit);
    sig += fit * fit;
  }
  return {std::hypot(a, b), std::atan2(b, a), db(std::sqrt(res / sig))};
}

// Feeds `input` in pieces of `piece` samples, then flushes with an empty span and true. After
// every feed, fewer than 1024 samples may stay pending, so no piece is held back beyond one block.
std::vector<float> stream_all(std::uint32_t rate, std::span<const float> input, std::size_t piece) {
  auto resampler = StreamingResampler::create(rate);
  EXPECT_TRUE(resampler.has_value());
  std::vector<float> out;
  for (std::size_t pos = 0; pos < input.size(); pos += piece) {
    // The last piece takes only what is left: 45099 samples in pieces of 700 end with a piece of
    // 299.
    auto part = resampler->feed(input.subspan(pos, std::min(piece, input.size() - pos)), false);
    EXPECT_TRUE(part.has_value());
    EXPECT_LT(resampler->pending_samples(), 1024u);
    out.insert(out.end(), part->begin(), part->end());
  }
  auto tail = resampler->feed({}, true);
  EXPECT_TRUE(tail.has_value());
  out.insert(out.end(), tail->begin(), tail->end());
  return out;
}

// At 16 kHz both paths return the input unchanged. The stream returns the first 777 samples at
// once, with nothing held back, and returns the rest on the flush.
TEST(Resample, SixteenKilohertzPassesThroughUnchanged) {
  const auto input = sine(440.0, 16000.0, 5000);
  auto whole = resample_to_16k_mono(input, 16000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, input);

  auto resampler = StreamingResampler::create(16000);
  ASSERT_TRUE(resampler.has_value());
  auto part = resampler->feed(std::span(input).first(777), false);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, std::vector<float>(input.begin(), input.begin() + 777));
  auto flushed = resampler->feed(std::span(input).subspan(777), true);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(*flushed, std::vector<float>(input.begin() + 777, input.end()));
  EXPECT_EQ(resampler->input_samples(), input.size());
}

// Expected lengths by the rounding rule: 48000 samples at 48 kHz give 16000, and 12345 samples at
// 8 kHz give exactly 24690.
TEST(Resample, WholeBufferOutputLengths) {
  struct Case { std::uint32_t rate; std::size_t n; std::size_t expected; };
  const Case cases[] = {
      {48000, 0, 0},         // empty input: nothing to convert
      {44100, 1, 0},         // target rounds to 0
      {48000, 48000, 16000},
      {48000, 20000, 6667},  // two blocks already give more than the target
      {44100, 44100 * 3 + 17, expected_length(44100 * 3 + 17, 44100)},
      {8000, 12345, 24690},
      {22050, 22050, 16000},
      {96000, 100000, expected_length(100000, 96000)},
      {44057, 30000, expected_length(30000, 44057)},  // phases not cached
  };
  // A 300 Hz tone at every rate; only the length is checked here.
  for (const auto& c : cases) {
    const auto input = sine(300.0, c.rate, c.n);
    auto out = resample_to_16k_mono(input, c.rate);
    ASSERT_TRUE(out.has_value()) << c.rate;
    EXPECT_EQ(out->size(), c.expected) << c.rate << " Hz, " << c.n << " samples";
  }
}

// The cap is rate * 7200, which is two hours of input: 48000 * 7200 = 345,600,000.
TEST(Resample, InputCapIsTwoHoursOfOutput) {
  EXPECT_EQ(voxmere::audio::resample_input_cap(48000), 345'600'000u);
  EXPECT_EQ(voxmere::audio::resample_input_cap(44100), 44100u * 7200u);
  EXPECT_EQ(voxmere::audio::resample_input_cap(1), 7200u);

  // At 1 Hz the cap is 7200 samples, small enough to show the cut and its log line.
  std::vector<float> input(7201, 0.25f);
  // Captures stderr so the truncation log line can be compared word for word.
  testing::internal::CaptureStderr();
  auto capped = voxmere::audio::cap_resample_input(input, 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(capped.size(), 7200u);
  EXPECT_EQ(log, "[speech] resample_to_16k_mono: input length 7201 exceeds cap 7200; truncating\n");

  // Input of exactly the cap length is neither cut nor logged.
  testing::internal::CaptureStderr();
  auto uncapped = voxmere::audio::cap_resample_input(std::span(input).first(7200), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(uncapped.size(), 7200u);
}

// A rate of 0 fails with code "audioError" on both paths. rfind(..., 0) == 0 checks that the
// whole-buffer message starts with the prefix, and the streaming message must not contain that
// prefix.
TEST(Resample, ZeroRateIsAnAudioError) {
  const std::vector<float> input(100, 0.1f);
  auto whole = resample_to_16k_mono(input, 0);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().code, "audioError");
  EXPECT_EQ(whole.error().message.rfind("Failed to create resampler: ", 0), 0u) << whole.error().message;

  auto streaming = StreamingResampler::create(0);
  ASSERT_FALSE(streaming.has_value());
  EXPECT_EQ(streaming.error().code, "audioError");
  EXPECT_FALSE(streaming.error().message.empty());
  EXPECT_EQ(streaming.error().message.find("Failed to create resampler"), std::string::npos);
}

// 1500 samples at 48 kHz: one 1024-sample block is converted and 1500 - 1024 = 476 stay pending.
// After the flush the total is 1500 / 3 = 500.
TEST(StreamingResample, KeepsPartialBlockPendingAndFlushesToExactTotal) {
  auto resampler = StreamingResampler::create(48000);
  ASSERT_TRUE(resampler.has_value());
  const auto input = sine(1000.0, 48000.0, 1500);
  auto first = resampler->feed(input, false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(resampler->pending_samples(), 476u);
  EXPECT_GT(first->size(), 0u);
  EXPECT_LE(first->size(), 500u);
  auto flushed = resampler->feed({}, true);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(first->size() + flushed->size(), 500u);
  EXPECT_EQ(resampler->output_samples(), 500u);
}

// 2048 samples are exactly two blocks, so nothing is pending. The flush must still bring the total
// to round(2048 / 3) = round(682.67) = 683, no more.
TEST(StreamingResample, FlushWithNothingPendingStaysWithinTheTotal) {
  auto resampler = StreamingResampler::create(48000);
  ASSERT_TRUE(resampler.has_value());
  const std::vector<float> input(2048, 0.0f);
  auto fed = resampler->feed(input, false);
  ASSERT_TRUE(fed.has_value());
  EXPECT_EQ(resampler->pending_samples(), 0u);
  auto flushed = resampler->feed({}, true);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(fed->size() + flushed->size(), 683u);  // 2048 / 3 rounded

  // A stream that never received anything flushes to nothing.
  auto empty = StreamingResampler::create(44100);
  ASSERT_TRUE(empty.has_value());
  auto none = empty->feed({}, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The sizes cover empty input, a single sample, one sample under a block, exactly one block, and
// just over two seconds. The seeded piece sizes, from 1 to 3000, make the run repeatable.
TEST(StreamingResample, TotalAfterFlushMatchesDurationForEveryRate) {
  std::mt19937 rng(7);
  for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{rate * 2 + 333}}) {
      const auto input = sine(500.0, rate, n);
      auto resampler = StreamingResampler::create(rate);
      ASSERT_TRUE(resampler.has_value());
      std::size_t total = 0, pos = 0;
      while (pos < n) {
        // Clamps the random size to what is left of the input. When n is 0 the loop is skipped and
        // only the flush runs.
        const std::size_t piece = std::min<std::size_t>(n - pos, std::uniform_int_distribution<std::size_t>(1, 3000)(rng));
        auto part = resampler->feed(std::span(input).subspan(pos, piece), false);
        ASSERT_TRUE(part.has_value());
        ASSERT_LT(resampler->pending_samples(), 1024u);
        total += part->size();
        pos += piece;
      }
      auto flushed = resampler->feed({}, true);
      ASSERT_TRUE(flushed.has_value());
      total += flushed->size();
      EXPECT_EQ(total, expected_length(n, rate)) << rate << " Hz, " << n << " samples";
    }
  }
}

// The 1e-6 tolerance allows for a different summation order, not for different filter values.
TEST(StreamingResample, MatchesWholeBufferConversion) {
  // Same filter and alignment: the block size changes when output appears, not its values (beyond
  // the rounding of a different summation order).
  const auto input = sine(1234.0, 44100.0, 44100 + 999);
  auto whole = resample_to_16k_mono(input, 44100);
  ASSERT_TRUE(whole.has_value());
  const auto streamed = stream_all(44100, input, 700);
  ASSERT_EQ(streamed.size(), whole->size());
  for (std::size_t i = 0; i < streamed.size(); ++i) ASSERT_NEAR(streamed[i], (*whole)[i], 1e-6) << i;

  // An integer ratio, in 10 ms pieces as capture delivers them.
  const auto input48 = sine(1234.0, 48000.0, 48000 + 999);
  auto whole48 = resample_to_16k_mono(input48, 48000);
  ASSERT_TRUE(whole48.has_value());
  const auto streamed48 = stream_all(48000, input48, 480);
  ASSERT_EQ(streamed48.size(), whole48->size());
  for (std::size_t i = 0; i < streamed48.size(); ++i) ASSERT_NEAR(streamed48[i], (*whole48)[i], 1e-6) << i;
}

// Output k of an integer ratio D is the windowed sinc around input D * k, evaluated directly here in
// double precision (silence outside the input). Covers the block seams of both callers.
std::vector<double> direct_decimation(std::span<const float> x, std::uint32_t rate) {
  // Here the rate must be a whole multiple of 16000: 48 kHz gives a factor of 3. The cutoff goes
  // through float, so it is 0.95f / factor, for example about 0.3167 at 48 kHz.
  const int factor = static_cast<int>(rate / 16000);
  const double cutoff = static_cast<double>(0.95f) / factor;
  // A sinc at the cutoff times the square of a 4-term Blackman-Harris window; t runs from 0 to 2
  // pi as d runs from -128 to 128, so the 257 taps sit under the window.
  auto h = [&](int d) {
    const double t = 2.0 * std::numbers::pi * (d + 128) / 256.0;
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    const double a = std::numbers::pi * cutoff * d;
    return cutoff * (d == 0 ? 1.0 : std::sin(a) / a) * w * w;
  };
  std::vector<double> taps(257);
  double gain = 0;
  // The gain is the sum of the taps; dividing each output by it gives unit gain at DC.
  for (int d = -128; d <= 128; ++d) gain += taps[static_cast<std::size_t>(d + 128)] = h(d);
  // Output k is centred on input k * factor. Inputs outside [0, size) count as silence.
  std::vector<double> y(expected_length(x.size(), rate));
  for (std::size_t k = 0; k < y.size(); ++k) {
    double sum = 0;
    for (int d = -128; d <= 128; ++d) {
      const auto i = static_cast<std::int64_t>(k) * factor + d;
      if (i >= 0 && i < static_cast<std::int64_t>(x.size())) {
        sum += taps[static_cast<std::size_t>(d + 128)] * x[static_cast<std::size_t>(i)];
      }
    }
    y[k] = sum / gain;
  }
  return y;
}

// Factors 2 to 6 on about 2.5 s of noise, both whole and streamed in 10 ms pieces (rate / 100),
// each within 2e-6 of the direct filter.
TEST(ResampleQuality, IntegerRatiosMatchTheDirectFilter) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (const std::uint32_t rate : {32000u, 48000u, 64000u, 80000u, 96000u}) {
    std::vector<float> input(40000 + 77);
    for (auto& v : input) v = noise(rng);
    const auto expected = direct_decimation(input, rate);
    auto whole = resample_to_16k_mono(input, rate);
    ASSERT_TRUE(whole.has_value());
    const auto streamed = stream_all(rate, input, rate / 100);
    ASSERT_EQ(whole->size(), expected.size()) << rate;
    ASSERT_EQ(streamed.size(), expected.size()) << rate;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      ASSERT_NEAR((*whole)[k], expected[k], 2e-6) << rate << " Hz, output " << k;
      ASSERT_NEAR(streamed[k], expected[k], 2e-6) << rate << " Hz, output " << k;
    }
  }
}

// One second of input must give exactly 16000 outputs. The fit skips 400 samples (25 ms) at each
// end, where the filter reaches past the input.
TEST(ResampleQuality, SineComesOutCleanAndTimeAligned) {
  struct Case { std::uint32_t rate; double freq; };
  const Case cases[] = {{48000, 1000.0}, {44100, 1000.0}, {8000, 1000.0}, {96000, 3000.0}, {22050, 5000.0}, {44057, 1000.0}};
  for (const auto& c : cases) {
    const auto input = sine(c.freq, c.rate, c.rate);  // one second
    auto out = resample_to_16k_mono(input, c.rate);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 16000u);
    // Limits: residual below -70 dB, amplitude within 0.1% of 0.5, phase within a 0.05-sample
    // shift. At 1 kHz that is 2 pi * 1000 * 0.05 / 16000, about 0.0196 rad.
    const auto fit = fit_sine(*out, c.freq, 400, 16000 - 400);
    EXPECT_LT(fit.residual_db, -70.0) << c.rate << " Hz";
    EXPECT_NEAR(fit.amplitude, 0.5, 0.5 * 0.001) << c.rate << " Hz";
    // The converter compensates its own delay: output k belongs to input time k / 16000.
    EXPECT_NEAR(fit.phase, 0.0, 2.0 * std::numbers::pi * c.freq * 0.05 / 16000.0) << c.rate << " Hz";
  }
}

// Away from the edges, the remaining RMS must be 70 dB below that of the full-scale input sine,
// whose RMS is sqrt(0.5).
TEST(ResampleQuality, ToneAboveNewNyquistIsRemoved) {
  // 12 kHz at 48 kHz would fold to 4 kHz.
  const auto input = sine(12000.0, 48000.0, 48000, 1.0);
  auto out = resample_to_16k_mono(input, 48000);
  ASSERT_TRUE(out.has_value());
  double energy = 0;
  for (std::size_t k = 400; k < out->size() - 400; ++k) energy += (*out)[k] * (*out)[k];
  const double rms = std::sqrt(energy / static_cast<double>(out->size() - 800));
  EXPECT_LT(db(rms / std::sqrt(0.5)), -70.0);

  // Streaming removes it as well.
  const auto streamed = stream_all(48000, input, 480);
  energy = 0;
  for (std::size_t k = 400; k < streamed.size() - 400; ++k) energy += streamed[k] * streamed[k];
  EXPECT_LT(db(std::sqrt(energy / static_cast<double>(streamed.size() - 800)) / std::sqrt(0.5)), -70.0);
}

// The converter is set up for 1024-frame blocks, so a 1000-frame block is refused with that
// message and `out` stays empty.
TEST(SincConverter, RefusesBlocksOfTheWrongSize) {
  auto conv = voxmere::audio::SincConverter::create(voxmere::audio::standard_sinc_settings(48000, 1024));
  ASSERT_TRUE(conv.has_value());
  std::vector<float> block(1000), out;
  auto r = conv->process(block, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "expected 1024 input frames, got 1000");
  EXPECT_TRUE(out.empty());
}

}  // namespace
