#include "audio/sinc_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <mutex>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

namespace voxmere::audio {
namespace {

// Phases of a fixed ratio are cached when there are at most this many (4 MB of coefficients at 256
// taps); rarer ratios compute their coefficients per output instead.
constexpr uint64_t kMaxCachedPhases = 4096;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Four-term Blackman-Harris window over u in [0, 1].
double blackman_harris(double u) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double t = 2.0 * std::numbers::pi * u;
  return a0 - a1 * std::cos(t) + a2 * std::cos(2.0 * t) - a3 * std::cos(3.0 * t);
}

// Kernel value at x input samples from the output time (unnormalised); zero outside the window.
double kernel_value(double x, double cutoff, double taps) {
  const double half = taps / 2.0;
  if (x < -half || x > half) return 0.0;
  const double w = blackman_harris((x + half) / taps);
  return cutoff * sinc(cutoff * x) * w * w;
}

using v8sf = float __attribute__((vector_size(32)));
// Unaligned view of eight floats (vector types alias their element type).
using v8sf_u = float __attribute__((vector_size(32), aligned(4)));

#define VOXMERE_LOAD8(p) (*reinterpret_cast<const v8sf_u*>(p))

__attribute__((always_inline)) inline float hsum(const v8sf& in) {
  v8sf v = in;
  const v8sf hi = __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3);
  v += hi;
  const v8sf s2 = __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5);
  v += s2;
  return v[0] + v[1];
}

// The inner loops: one output, or four outputs at once (four input positions, each with its own
// coefficients, which may be the same array). Two accumulators per output keep the multiply-adds
// independent so they pipeline.
// Not under ThreadSanitizer: the load-time resolver would run before its runtime is set up and crash.
#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define VOXMERE_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VOXMERE_SIMD_CLONES
#endif

VOXMERE_SIMD_CLONES
float dot(const float* x, const float* c, std::size_t n) {
  v8sf acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 += VOXMERE_LOAD8(x + i) * VOXMERE_LOAD8(c + i);
    acc1 += VOXMERE_LOAD8(x + i + 8) * VOXMERE_LOAD8(c + i + 8);
    acc2 += VOXMERE_LOAD8(x + i + 16) * VOXMERE_LOAD8(c + i + 16);
    acc3 += VOXMERE_LOAD8(x + i + 24) * VOXMERE_LOAD8(c + i + 24);
  }
  float sum = hsum((acc0 + acc1) + (acc2 + acc3));
  for (; i < n; ++i) sum += x[i] * c[i];
  return sum;
}

using v16sf = float __attribute__((vector_size(64)));
using v16sf_u = float __attribute__((vector_size(64), aligned(4)));
#define VOXMERE_LOAD16(p) (*reinterpret_cast<const v16sf_u*>(p))

__attribute__((always_inline)) inline float hsum16(const v16sf& v) {
  const v8sf lo = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  const v8sf hi = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  return hsum(lo + hi);
}

// n must be a multiple of 32.
VOXMERE_SIMD_CLONES
void dot4(const float* const x[4], const float* const c[4], std::size_t n, float* out) {
  v16sf a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
  const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
  const float *c0 = c[0], *c1 = c[1], *c2 = c[2], *c3 = c[3];
  for (std::size_t i = 0; i < n; i += 32) {
    a0 += VOXMERE_LOAD16(x0 + i) * VOXMERE_LOAD16(c0 + i);
    a1 += VOXMERE_LOAD16(x1 + i) * VOXMERE_LOAD16(c1 + i);
    a2 += VOXMERE_LOAD16(x2 + i) * VOXMERE_LOAD16(c2 + i);
    a3 += VOXMERE_LOAD16(x3 + i) * VOXMERE_LOAD16(c3 + i);
    b0 += VOXMERE_LOAD16(x0 + i + 16) * VOXMERE_LOAD16(c0 + i + 16);
    b1 += VOXMERE_LOAD16(x1 + i + 16) * VOXMERE_LOAD16(c1 + i + 16);
    b2 += VOXMERE_LOAD16(x2 + i + 16) * VOXMERE_LOAD16(c2 + i + 16);
    b3 += VOXMERE_LOAD16(x3 + i + 16) * VOXMERE_LOAD16(c3 + i + 16);
  }
  out[0] = hsum16(a0 + b0);
  out[1] = hsum16(a1 + b1);
  out[2] = hsum16(a2 + b2);
  out[3] = hsum16(a3 + b3);
}

// Eight outputs sharing one coefficient array (integer ratios have a single phase): each coefficient
// load serves eight multiply-adds. n: multiple of 16.
VOXMERE_SIMD_CLONES
void dot8_shared(const float* const x[8], const float* c, std::size_t n, float* out) {
  v16sf a[8] = {};
  for (std::size_t i = 0; i < n; i += 16) {
    const v16sf cv = VOXMERE_LOAD16(c + i);
    for (int j = 0; j < 8; ++j) a[j] += VOXMERE_LOAD16(x[j] + i) * cv;
  }
  for (int j = 0; j < 8; ++j) out[j] = hsum16(a[j]);
}

// Integer ratios D with 256 taps: every output uses the same coefficients, and output k's window starts
// D * k samples into the input. The coefficients stay in sixteen registers for the whole run. Outputs
// k and k + 16 lie exactly D vectors apart, so eight outputs of one residue class modulo 16 share
// their input loads: at ratio 3, 37 loads serve 128 multiply-adds (two loads each before).
constexpr std::size_t kDecimationTaps = 256;

// Adds neighbouring halves of a's and b's partial sums: level 0 halves 16 -> 8 per input, 1: 8 -> 4,
// 2: 4 -> 2. The result holds a's partial sums first, then b's. (Out parameter: a 64-byte vector
// return value would change the ABI of the baseline build.)
template <int Level>
__attribute__((always_inline)) inline void pair_sum(const v16sf& a, const v16sf& b, v16sf& out) {
  if constexpr (Level == 0) {
    out = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +
          __builtin_shufflevector(a, b, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  } else if constexpr (Level == 1) {
    out = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +
          __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  } else {
    out = __builtin_shufflevector(a, b, 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29) +
          __builtin_shufflevector(a, b, 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31);
  }
}

// Outputs dst[q + 16 * r] for q < 16, r < R; output k reads x[D * k ...].
template <int D, int R, bool Pin>
__attribute__((always_inline)) inline void decimate_group(const float* x, const v16sf (&c)[16], float* dst) {
  for (int q = 0; q < 16; ++q) {
    const float* p = x + D * q;
    v16sf acc[R] = {};
#pragma GCC unroll 128
    for (int m = 0; m < 16 + D * (R - 1); ++m) {
      v16sf v = VOXMERE_LOAD16(p + 16 * m);
      // Keep the loaded vector in a register: folded into each multiply-add, the (mostly
      // line-splitting) load would be repeated for every output that uses it. Only where a
      // 16-float vector fits one register.
      if constexpr (Pin) __asm__("" : "+v"(v));
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const int t = m - D * r;
        if (t >= 0 && t < 16) acc[r] += v * c[t];
      }
    }
    if constexpr (R == 8) {
      v16sf u0, u1, u2, u3, v0, v1, w;
      pair_sum<0>(acc[0], acc[1], u0);
      pair_sum<0>(acc[2], acc[3], u1);
      pair_sum<0>(acc[4], acc[5], u2);
      pair_sum<0>(acc[6], acc[7], u3);
      pair_sum<1>(u0, u1, v0);
      pair_sum<1>(u2, u3, v1);
      pair_sum<2>(v0, v1, w);
      const v16sf z = w + __builtin_shufflevector(w, w, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
      for (int r = 0; r < 8; ++r) dst[q + 16 * r] = z[2 * r];
    } else if constexpr (R == 4) {
      v16sf u0, u1, v;
      pair_sum<0>(acc[0], acc[1], u0);
      pair_sum<0>(acc[2], acc[3], u1);
      pair_sum<1>(u0, u1, v);
      const v16sf w = v + __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
      const v16sf z = w + __builtin_shufflevector(w, w, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
      for (int r = 0; r < 4; ++r) dst[q + 16 * r] = z[4 * r];
    } else {
      for (int r = 0; r < R; ++r) dst[q + 16 * r] = hsum16(acc[r]);
    }
  }
}

template <int D, bool Pin>
__attribute__((always_inline)) inline void decimate_run(const float* x, const float* coef, std::size_t count,
                                                        float* dst) {
  v16sf c[16];
  for (int t = 0; t < 16; ++t) c[t] = VOXMERE_LOAD16(coef + 16 * t);
  std::size_t k = 0;
  for (; k + 128 <= count; k += 128) decimate_group<D, 8, Pin>(x + D * k, c, dst + k);
  for (; k + 64 <= count; k += 64) decimate_group<D, 4, Pin>(x + D * k, c, dst + k);
  for (; k + 16 <= count; k += 16) decimate_group<D, 1, Pin>(x + D * k, c, dst + k);
  for (; k < count; ++k) {
    const float* p = x + D * k;
    v16sf a = {}, b = {};
    for (int t = 0; t < 16; t += 2) {
      a += VOXMERE_LOAD16(p + 16 * t) * c[t];
      b += VOXMERE_LOAD16(p + 16 * t + 16) * c[t + 1];
    }
    dst[k] = hsum16(a + b);
  }
}

bool decimation_supported(uint64_t factor) { return factor == 2 || factor == 3 || factor == 4 || factor == 6; }

template <bool Pin>
__attribute__((always_inline)) inline void decimate_any(uint64_t factor, const float* x, const float* coef,
                                                        std::size_t count, float* dst) {
  switch (factor) {
    case 2: decimate_run<2, Pin>(x, coef, count, dst); break;
    case 3: decimate_run<3, Pin>(x, coef, count, dst); break;
    case 4: decimate_run<4, Pin>(x, coef, count, dst); break;
    default: decimate_run<6, Pin>(x, coef, count, dst); break;
  }
}

// count outputs of an integer ratio `factor` (one of decimation_supported) with kDecimationTaps taps.
// Versions per instruction set, picked at load time like the clones above; only the AVX-512 one can
// pin a 16-float vector to a register.
#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)
__attribute__((target("arch=x86-64-v4"))) void decimate(uint64_t factor, const float* x, const float* coef,
                                                          std::size_t count, float* dst) {
  decimate_any<true>(factor, x, coef, count, dst);
}
__attribute__((target("arch=x86-64-v3"))) void decimate(uint64_t factor, const float* x, const float* coef,
                                                          std::size_t count, float* dst) {
  decimate_any<false>(factor, x, coef, count, dst);
}
__attribute__((target("default")))
#endif
void decimate(uint64_t factor, const float* x, const float* coef, std::size_t count, float* dst) {
  decimate_any<false>(factor, x, coef, count, dst);
}

// Rational ratios num/den. Outputs j and j + den share their sub-sample phase, and their windows lie
// num input samples apart; neighbouring outputs j and j + 1 have other phases but windows that
// almost coincide. So the outputs are computed in small two-way blocks: R outputs of one phase (each
// coefficient load serves R multiply-adds) times G neighbouring phases (each input load serves G),
// where a neighbour's window that starts d samples later reads its coefficients d places earlier,
// into zeros kept around every phase. Per multiply-add that is well under one load, where one output
// at a time takes two. The coefficients of a phase are read once per tile of kPerPhase * den outputs.
constexpr std::size_t kPadFront = 16;  // zeros before each phase's coefficients
constexpr std::size_t kPadBack = 32;   // and after
constexpr int64_t kMaxShift = 15;      // largest window offset inside a block of phases

struct PhaseRun {
  const float* data = nullptr;  // input; the window of an output at index i starts at data + i - offset
  const float* data_end = nullptr;
  int64_t offset = 0;
  int64_t index0 = 0;           // integer input position of the first output
  uint64_t phase0 = 0;          // its phase, in units of 1 / den
  uint64_t num = 1, den = 1;    // input samples per output = num / den
  const float* phases = nullptr;  // den padded phases, `phase_stride` apart, real taps at kPadFront
  std::size_t phase_stride = 0;
  std::size_t taps = 0;         // a multiple of 32
  std::size_t count = 0;        // outputs to produce
  float* dst = nullptr;
};

// The sums of eight vectors at once, one per lane: lane l holds the sum of a[{0,4,2,6,1,5,3,7}[l]].
// (Out parameter: a vector return value would change the ABI of the baseline build.)
__attribute__((always_inline)) inline void hsum8(const v8sf (&a)[8], v8sf& out) {
  v8sf t[4];
  for (int k = 0; k < 4; ++k) {
    t[k] = __builtin_shufflevector(a[2 * k], a[2 * k + 1], 0, 1, 2, 3, 8, 9, 10, 11) +
           __builtin_shufflevector(a[2 * k], a[2 * k + 1], 4, 5, 6, 7, 12, 13, 14, 15);
  }
  v8sf u[2];
  for (int k = 0; k < 2; ++k) {
    u[k] = __builtin_shufflevector(t[2 * k], t[2 * k + 1], 0, 1, 8, 9, 4, 5, 12, 13) +
           __builtin_shufflevector(t[2 * k], t[2 * k + 1], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  out = __builtin_shufflevector(u[0], u[1], 0, 8, 2, 10, 4, 12, 6, 14) +
        __builtin_shufflevector(u[0], u[1], 1, 9, 3, 11, 5, 13, 7, 15);
}

// G phases x R outputs. x: window start of output 0 of the first phase; output m of every phase
// reads from x + m * stride; c[g]: phase g's coefficients, shifted back by its window offset.
template <int G, int R>
__attribute__((always_inline)) inline void phase_block(const float* x, std::size_t stride, const float* const* c,
                                                       std::size_t steps, float* const* dst, std::size_t dst_stride) {
  v8sf acc[G][R] = {};
  for (std::size_t i = 0; i < steps; ++i) {
    v8sf cv[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) cv[g] = VOXMERE_LOAD8(c[g] + 8 * i);
#pragma GCC unroll 8
    for (int m = 0; m < R; ++m) {
      const v8sf xv = VOXMERE_LOAD8(x + m * stride + 8 * i);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[g][m] += xv * cv[g];
    }
  }
  if constexpr (G * R == 8) {
    v8sf a[8];
    for (int g = 0; g < G; ++g) {
      for (int m = 0; m < R; ++m) a[g * R + m] = acc[g][m];
    }
    v8sf sums;
    hsum8(a, sums);
    constexpr int kLaneOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // accumulator summed in each lane
    for (int lane = 0; lane < 8; ++lane) {
      const int k = kLaneOf[lane];
      dst[k / R][(k % R) * dst_stride] = sums[lane];
    }
  } else {
    for (int g = 0; g < G; ++g) {
      for (int m = 0; m < R; ++m) dst[g][m * dst_stride] = hsum(acc[g][m]);
    }
  }
}

template <int R>
__attribute__((always_inline)) inline void phase_block_g(int g, const float* x, std::size_t stride,
                                                         const float* const* c, std::size_t steps, float* const* dst,
                                                         std::size_t dst_stride) {
  switch (g) {
    case 4: phase_block<4, R>(x, stride, c, steps, dst, dst_stride); break;
    case 3: phase_block<3, R>(x, stride, c, steps, dst, dst_stride); break;
    case 2: phase_block<2, R>(x, stride, c, steps, dst, dst_stride); break;
    default: phase_block<1, R>(x, stride, c, steps, dst, dst_stride); break;
  }
}

// Phases per block for n outputs each: enough accumulators to hide the multiply-add latency, few
// enough to stay in the sixteen vector registers. From four outputs on, one phase's coefficient
// loads are shared widely enough, and a block of one phase needs no zero taps.
constexpr int group_for(std::size_t n) { return n >= 4 ? 1 : n == 3 ? 3 : 4; }
constexpr std::size_t kMaxRows = 8;  // outputs of one phase per block

VOXMERE_SIMD_CLONES
void phase_grouped(const PhaseRun& run) {
  constexpr std::size_t kPerPhase = 8;  // outputs of one phase per tile
  const std::size_t den = static_cast<std::size_t>(run.den);
  const std::size_t stride = static_cast<std::size_t>(run.num);
  const std::size_t tile = kPerPhase * den;
  const int64_t int_step = static_cast<int64_t>(run.num / run.den);
  const uint64_t frac_step = run.num % run.den;

  struct Phase {
    int64_t index;
    const float* coefs;  // the real taps
  };
  Phase members[4];
  int64_t tile_index = run.index0;  // output t0 of each tile: den outputs on, same phase
  for (std::size_t t0 = 0; t0 < run.count; t0 += tile, tile_index += static_cast<int64_t>(kPerPhase * stride)) {
    const std::size_t tile_n = std::min(tile, run.count - t0);
    const std::size_t classes = std::min(den, tile_n);
    int64_t index = tile_index;
    uint64_t phase = run.phase0;
    std::size_t r = 0;
    auto step = [&] {
      index += int_step;
      phase += frac_step;
      if (phase >= run.den) {
        phase -= run.den;
        ++index;
      }
    };
    while (r < classes) {
      // Outputs of phase class r in this tile; classes with as many outputs go into one block.
      const std::size_t n = (tile_n - r + den - 1) / den;
      const int group = group_for(n);
      int members_n = 0;
      const std::size_t r0 = r;
      const int64_t first_index = index;
      while (r < classes && members_n < group && (tile_n - r + den - 1) / den == n &&
             index - first_index <= kMaxShift) {
        members[members_n++] = Phase{index, run.phases + static_cast<std::size_t>(phase) * run.phase_stride + kPadFront};
        ++r;
        step();
      }
      const int64_t span = members[members_n - 1].index - first_index;
      const std::size_t steps = (run.taps + static_cast<std::size_t>(span) + 7) / 8;
      const float* x = run.data + (first_index - run.offset);
      const float* c[4];
      float* d[4];
      for (int g = 0; g < members_n; ++g) {
        c[g] = members[g].coefs - (members[g].index - first_index);
        d[g] = run.dst + t0 + r0 + static_cast<std::size_t>(g);
      }
      for (std::size_t m0 = 0; m0 < n;) {
        const std::size_t rn = std::min<std::size_t>(n - m0, members_n == 1 ? kMaxRows : 4);
        const float* xm = x + m0 * stride;
        float* dm[4];
        for (int g = 0; g < members_n; ++g) dm[g] = d[g] + m0 * den;
        if (xm + (rn - 1) * stride + 8 * steps <= run.data_end) {
          switch (rn) {
            case 8: phase_block<1, 8>(xm, stride, c, steps, dm, den); break;
            case 7: phase_block<1, 7>(xm, stride, c, steps, dm, den); break;
            case 6: phase_block<1, 6>(xm, stride, c, steps, dm, den); break;
            case 5: phase_block<1, 5>(xm, stride, c, steps, dm, den); break;
            case 4: phase_block_g<4>(members_n, xm, stride, c, steps, dm, den); break;
            case 3: phase_block_g<3>(members_n, xm, stride, c, steps, dm, den); break;
            case 2: phase_block_g<2>(members_n, xm, stride, c, steps, dm, den); break;
            default: phase_block_g<1>(members_n, xm, stride, c, steps, dm, den); break;
          }
        } else {
          // At the end of the input a shared grid would read past it: each phase on its own grid.
          for (int g = 0; g < members_n; ++g) {
            const int64_t shift = members[g].index - first_index;
            const float* xg = xm + shift;
            const float* cg = members[g].coefs;
            const std::size_t own = run.taps / 8;
            switch (rn) {
              case 8: phase_block<1, 8>(xg, stride, &cg, own, &dm[g], den); break;
              case 7: phase_block<1, 7>(xg, stride, &cg, own, &dm[g], den); break;
              case 6: phase_block<1, 6>(xg, stride, &cg, own, &dm[g], den); break;
              case 5: phase_block<1, 5>(xg, stride, &cg, own, &dm[g], den); break;
              case 4: phase_block<1, 4>(xg, stride, &cg, own, &dm[g], den); break;
              case 3: phase_block<1, 3>(xg, stride, &cg, own, &dm[g], den); break;
              case 2: phase_block<1, 2>(xg, stride, &cg, own, &dm[g], den); break;
              default: phase_block<1, 1>(xg, stride, &cg, own, &dm[g], den); break;
            }
          }
        }
        m0 += rn;
      }
    }
  }
}

#undef VOXMERE_LOAD16
#undef VOXMERE_SIMD_CLONES
#undef VOXMERE_LOAD8

}  // namespace

struct SincConverter::Kernel {
  std::size_t taps = 0;
  std::size_t oversampling = 0;
  std::vector<float> table;   // kernel at oversampled positions, with one guard entry each side
  // step_den phases of taps coefficients, each with zeros around it (see phase_grouped), or empty
  // when there are too many phases.
  std::vector<float> phases;
  std::size_t phase_stride = 0;
};

namespace {

// Coefficients of one phase (sub-sample offset phase / step_den): tap k lies at x = frac + taps/2 - 1
// - k from the output time, and all taps share the same fraction of a table step.
void interpolate_phase(const SincConverter::Kernel& kernel, uint64_t phase, uint64_t step_den, float* dst) {
  const double pos = static_cast<double>(phase) * static_cast<double>(kernel.oversampling) /
                     static_cast<double>(step_den);
  const double base = std::floor(pos);
  const double mu = pos - base;
  const double lm1 = -mu * (mu - 1.0) * (mu - 2.0) / 6.0;
  const double l0 = (mu + 1.0) * (mu - 1.0) * (mu - 2.0) / 2.0;
  const double l1 = -(mu + 1.0) * mu * (mu - 2.0) / 2.0;
  const double l2 = (mu + 1.0) * mu * (mu - 1.0) / 6.0;
  const std::size_t b = static_cast<std::size_t>(base);
  const auto& t = kernel.table;
  for (std::size_t k = 0; k < kernel.taps; ++k) {
    const std::size_t j = b + (kernel.taps - 1 - k) * kernel.oversampling + 1;  // +1: the guard entry
    dst[k] = static_cast<float>(lm1 * t[j - 1] + l0 * t[j] + l1 * t[j + 1] + l2 * t[j + 2]);
  }
}

std::shared_ptr<const SincConverter::Kernel> build_kernel(const SincSettings& s, uint64_t step_den) {
  auto kernel = std::make_shared<SincConverter::Kernel>();
  kernel->taps = s.sinc_len;
  kernel->oversampling = s.oversampling;
  // Cutoff in input-sample units: below the lower rate's Nyquist frequency.
  const double ratio = static_cast<double>(s.output_rate) / static_cast<double>(s.input_rate);
  const double cutoff = static_cast<double>(s.f_cutoff) * std::min(1.0, ratio);
  const double taps = static_cast<double>(s.sinc_len);

  // Unity gain at DC: the kernel's samples at whole input positions sum to 1.
  double dc = 0.0;
  const int64_t half_taps = static_cast<int64_t>(s.sinc_len / 2);
  for (int64_t m = -half_taps; m <= half_taps; ++m) dc += kernel_value(static_cast<double>(m), cutoff, taps);
  const double gain = 1.0 / dc;

  // Entry j + 1 holds the kernel at x = -taps/2 + j / oversampling, j = -1 ... taps*os + 1.
  kernel->table.resize(s.sinc_len * s.oversampling + 3);
  for (std::size_t e = 0; e < kernel->table.size(); ++e) {
    const double j = static_cast<double>(e) - 1.0;
    const double x = -taps / 2.0 + j / static_cast<double>(s.oversampling);
    kernel->table[e] = static_cast<float>(gain * kernel_value(x, cutoff, taps));
  }
  if (step_den <= kMaxCachedPhases) {
    kernel->phase_stride = kPadFront + s.sinc_len + kPadBack;
    kernel->phases.assign(step_den * kernel->phase_stride, 0.0f);
    for (uint64_t p = 0; p < step_den; ++p) {
      interpolate_phase(*kernel, p, step_den, kernel->phases.data() + p * kernel->phase_stride + kPadFront);
    }
  }
  return kernel;
}

// Kernels depend only on the settings, so converters built one after another (one per batch) share
// them. A few distinct device rates are ever in use; the oldest entry goes beyond that.
std::shared_ptr<const SincConverter::Kernel> shared_kernel(const SincSettings& s, uint64_t step_den) {
  using Key = std::tuple<uint32_t, uint32_t, std::size_t, float, std::size_t>;
  static std::mutex mutex;
  static std::vector<std::pair<Key, std::shared_ptr<const SincConverter::Kernel>>> cache;
  constexpr std::size_t kMaxKernels = 8;
  const Key key{s.input_rate, s.output_rate, s.sinc_len, s.f_cutoff, s.oversampling};
  {
    std::lock_guard lock(mutex);
    for (const auto& [k, kernel] : cache) {
      if (k == key) return kernel;
    }
  }
  auto kernel = build_kernel(s, step_den);  // outside the lock: other rates need not wait
  std::lock_guard lock(mutex);
  for (const auto& [k, existing] : cache) {
    if (k == key) return existing;
  }
  if (cache.size() == kMaxKernels) cache.erase(cache.begin());
  cache.emplace_back(key, kernel);
  return kernel;
}

}  // namespace

SincSettings standard_sinc_settings(uint32_t input_rate, std::size_t block_size) {
  SincSettings s;
  s.input_rate = input_rate;
  s.block_size = block_size;
  return s;
}

tl::expected<SincConverter, std::string> SincConverter::create(const SincSettings& s) {
  if (s.input_rate == 0 || s.output_rate == 0) {
    return tl::make_unexpected(
        fmt::format("invalid conversion ratio: {} Hz to {} Hz", s.input_rate, s.output_rate));
  }
  if (!(s.max_relative_ratio >= 1.0)) {
    return tl::make_unexpected(fmt::format("invalid maximum relative ratio: {}", s.max_relative_ratio));
  }
  if (s.sinc_len < 4 || s.sinc_len % 2 != 0) {
    return tl::make_unexpected(fmt::format("invalid sinc length: {}", s.sinc_len));
  }
  if (!(s.f_cutoff > 0.0f && s.f_cutoff <= 1.0f)) {
    return tl::make_unexpected(fmt::format("invalid cutoff: {}", s.f_cutoff));
  }
  if (s.oversampling == 0) return tl::make_unexpected(std::string("invalid oversampling factor: 0"));
  if (s.block_size == 0) return tl::make_unexpected(std::string("invalid block size: 0"));
  if (s.channels != 1) {
    return tl::make_unexpected(fmt::format("unsupported channel count: {}", s.channels));
  }

  SincConverter conv;
  conv.block_size_ = s.block_size;
  conv.taps_ = s.sinc_len;
  conv.half_ = s.sinc_len / 2 - 1;
  const uint64_t g = std::gcd<uint64_t, uint64_t>(s.input_rate, s.output_rate);
  conv.step_num_ = s.input_rate / g;
  conv.step_den_ = s.output_rate / g;

  conv.kernel_ = shared_kernel(s, conv.step_den_);
  if (conv.kernel_->phases.empty()) conv.scratch_.resize(conv.taps_);
  conv.history_.assign(conv.half_, 0.0f);  // silence before the first sample
  conv.history_start_ = -static_cast<int64_t>(conv.half_);
  conv.history_.reserve(conv.half_ + conv.taps_ + conv.block_size_);
  return conv;
}

std::size_t SincConverter::max_output_per_block() const {
  // Outputs advance step_num_/step_den_ input samples each.
  return static_cast<std::size_t>((static_cast<uint64_t>(block_size_) * step_den_) / step_num_ + 2);
}

const float* SincConverter::phase_coefficients(uint32_t phase) {
  if (!kernel_->phases.empty()) {
    return kernel_->phases.data() + static_cast<std::size_t>(phase) * kernel_->phase_stride + kPadFront;
  }
  interpolate_phase(*kernel_, phase, step_den_, scratch_.data());
  return scratch_.data();
}

tl::expected<void, std::string> SincConverter::process(std::span<const float> block,
                                                       std::vector<float>& out) {
  if (block.size() != block_size_) {
    return tl::make_unexpected(
        fmt::format("expected {} input frames, got {}", block_size_, block.size()));
  }
  const int64_t block_start = input_total_;
  input_total_ += static_cast<int64_t>(block.size());

  const std::size_t first = out.size();
  out.resize(first + max_output_per_block());
  float* dst = out.data() + first;
  std::size_t produced = 0;

  const int64_t ahead = static_cast<int64_t>(taps_ - 1 - half_);  // taps after the output's index
  const uint64_t int_step = step_num_ / step_den_;
  const uint64_t frac_step = step_num_ % step_den_;
  const bool batched = taps_ % 32 == 0;
  const bool decimating = step_den_ == 1 && taps_ == kDecimationTaps && decimation_supported(step_num_);
  const bool grouped = batched && step_den_ > 1 && !kernel_->phases.empty();
  auto advance = [&](int64_t& index, uint64_t& phase) {
    index += static_cast<int64_t>(int_step);
    phase += frac_step;
    if (phase >= step_den_) {
      phase -= step_den_;
      ++index;
    }
  };

  // Produces every output whose window lies inside data[0, data_end - data_start), data[0] being
  // input sample data_start; the next output's window must not start before data_start.
  auto emit = [&](const float* data, int64_t data_start, int64_t data_end) {
    auto window = [&](int64_t index) { return data + (index - static_cast<int64_t>(half_) - data_start); };
    if (decimating && next_index_ + ahead < data_end) {
      const auto count = static_cast<std::size_t>(
          (data_end - ahead - next_index_ + static_cast<int64_t>(step_num_) - 1) / static_cast<int64_t>(step_num_));
      decimate(step_num_, window(next_index_), phase_coefficients(0), count, dst + produced);
      produced += count;
      next_index_ += static_cast<int64_t>(count * step_num_);
    }
    if (grouped && next_index_ + ahead < data_end) {
      // Every output whose window ends before data_end: index + ahead < data_end.
      const uint64_t room = static_cast<uint64_t>(data_end - ahead - next_index_) * step_den_ - next_phase_;
      const uint64_t count = (room + step_num_ - 1) / step_num_;
      PhaseRun run;
      run.data = data;
      run.data_end = data + (data_end - data_start);
      run.offset = static_cast<int64_t>(half_) + data_start;
      run.index0 = next_index_;
      run.phase0 = next_phase_;
      run.num = step_num_;
      run.den = step_den_;
      run.phases = kernel_->phases.data();
      run.phase_stride = kernel_->phase_stride;
      run.taps = taps_;
      run.count = static_cast<std::size_t>(count);
      run.dst = dst + produced;
      phase_grouped(run);
      produced += run.count;
      const uint64_t pos = next_phase_ + count * step_num_;
      next_index_ += static_cast<int64_t>(pos / step_den_);
      next_phase_ = pos % step_den_;
      return;
    }
    while (next_index_ + ahead < data_end) {
      if (batched) {
        // Several outputs at once when all of them are complete: eight for a single phase, else four.
        const int group = step_den_ == 1 ? 8 : 4;
        int64_t idx[8];
        uint64_t ph[8];
        idx[0] = next_index_;
        ph[0] = next_phase_;
        for (int j = 1; j < group; ++j) {
          idx[j] = idx[j - 1];
          ph[j] = ph[j - 1];
          advance(idx[j], ph[j]);
        }
        if (idx[group - 1] + ahead < data_end) {
          const float* xs[8];
          for (int j = 0; j < group; ++j) xs[j] = window(idx[j]);
          if (step_den_ == 1) {
            dot8_shared(xs, phase_coefficients(0), taps_, dst + produced);
          } else if (!kernel_->phases.empty()) {
            const float* cs[4];
            for (int j = 0; j < 4; ++j) cs[j] = phase_coefficients(static_cast<uint32_t>(ph[j]));
            dot4(xs, cs, taps_, dst + produced);
          } else {
            // Uncached phases share one scratch array: one output at a time.
            for (int j = 0; j < 4; ++j) {
              dst[produced + j] = dot(xs[j], phase_coefficients(static_cast<uint32_t>(ph[j])), taps_);
            }
          }
          produced += static_cast<std::size_t>(group);
          next_index_ = idx[group - 1];
          next_phase_ = ph[group - 1];
          advance(next_index_, next_phase_);
          continue;
        }
      }
      dst[produced++] = dot(window(next_index_), phase_coefficients(static_cast<uint32_t>(next_phase_)), taps_);
      advance(next_index_, next_phase_);
    }
  };

  if (grouped) {
    // Phase blocks want every output of the call in one run, so the block joins the history whole.
    history_.insert(history_.end(), block.begin(), block.end());
    emit(history_.data(), history_start_, input_total_);
    out.resize(first + produced);
    const int64_t keep_from = std::min<int64_t>(next_index_ - static_cast<int64_t>(half_), input_total_);
    if (keep_from > history_start_) {
      const auto drop = static_cast<std::size_t>(keep_from - history_start_);
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
      history_start_ = keep_from;
    }
    return {};
  }

  // The outputs whose windows reach back into the kept history need it joined to the block's first
  // samples; every later output reads the block where it lies, so the block itself is not copied.
  const std::size_t seam = std::min(block.size(), taps_);
  history_.insert(history_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(seam));
  emit(history_.data(), history_start_, block_start + static_cast<int64_t>(seam));
  emit(block.data(), block_start, input_total_);
  out.resize(first + produced);

  // Keep only the input that later outputs still reach.
  const int64_t keep_from = std::min<int64_t>(next_index_ - static_cast<int64_t>(half_), input_total_);
  if (keep_from >= block_start + static_cast<int64_t>(seam)) {
    // Beyond the seam: the rest comes from the block (the seam covers the block when it is short).
    history_.assign(block.begin() + static_cast<std::ptrdiff_t>(keep_from - block_start), block.end());
  } else {
    // Within the seam, which then holds the whole block (it ends where the block does).
    if (seam < block.size()) {
      history_.insert(history_.end(), block.begin() + static_cast<std::ptrdiff_t>(seam), block.end());
    }
    if (keep_from > history_start_) {
      const auto drop = static_cast<std::size_t>(keep_from - history_start_);
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }
  history_start_ = std::max(history_start_, keep_from);
  return {};
}

}  // namespace voxmere::audio
