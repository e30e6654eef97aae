/*
 * Turns a fixed noise field into a list of dots on a grid. background_dots visits the grid points
 * and asks dot_radius for a size and opacity for a strength. dot_radius layers several value_noise
 * samples, two of which shift the position of another, and opacity multiplies fade masks by the
 * cut-outs around text and buttons. Nothing is kept between calls and no random source is used, so
 * each call yields the same picture.
 */
#include "setup_skin/background.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qv::setup_skin {
namespace {

constexpr double kGrid = 6.5;
constexpr double kMaxAlpha = 81.60000000000001;

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// Smoothstep of a value already in [0, 1].
double smooth(double t) { return (3.0 - 2.0 * t) * t * t; }

double hash_unit(std::uint32_t value) {
  // The product wraps modulo 2^32, as unsigned arithmetic defines; dividing by 2^32 - 1 then gives
  // a value in [0, 1] with both ends possible.
  const std::uint32_t mixed = (value ^ (value >> 13)) * 1274126177u;
  return static_cast<double>(mixed ^ (mixed >> 16)) / 4294967295.0;
}

struct Hole {
  double cx, cy, sx, sy, depth;
  double keep(double x, double y) const {
    // The centre keeps 1 - depth, so 0.05 for kButtons, and the value climbs towards 1 with
    // distance. sx and sy divide squared distances.
    return 1.0 - depth * std::exp(-((x - cx) * (x - cx) / sx + (y - cy) * (y - cy) / sy));
  }
};

// Where the buttons, the page content, the title and the footnote sit.
constexpr Hole kButtons{524, 192, 14450, 968, 0.95};
constexpr Hole kPageContent{297.59999999999997, 120, 142151.12000000002, 2178, 0.94};
constexpr Hole kTitle{137, 70, 42050, 3200, 0.98};
constexpr Hole kFootnote{115, 192, 26450, 968, 0.97};

// The dot's radius from the layered noise at grid point (gx, gy).
double dot_radius(double gx, double gy) {
  const double base = value_noise(gx * 0.03 - 3.3200000000000003, gy * 0.03 + 5.976);
  const double warp_y = value_noise(gx * 0.038 + 8.2, gy * 0.038 - 5.644000000000001);
  const double warp_x = value_noise(gx * 0.038 + 7.304, gy * 0.038 + 4.1);
  // Centring the warp samples on 0 limits the shift to 0.46 either way.
  const double clouds = value_noise((warp_x - 0.5) * 0.92 + gx * 0.058 + 17.264000000000003,
                                    (warp_y - 0.5) * 0.92 + gy * 0.058 + 4.316000000000001);
  const double v = clamp01(((clouds * 0.76 + base * 0.18) - 0.008 - 0.5) * 1.04 + 0.5);
  const double detail = value_noise(gx * 0.115 - 4.648000000000001, gy * 0.115 + 3.3200000000000003);
  const double w = clamp01((detail - 0.5) / 0.31999999999999995);
  const double u = clamp01((v - 0.42) / 0.39999999999999997);
  const double density = v + 0.12 * smooth(w) * (1.0 - smooth(u));
  const double spread = clamp01((std::min(density, 1.0) - 0.31) * 2.0);
  // The radius runs from 0.028 * 6.5 = 0.182 to 0.366 * 6.5 = 2.379, below half the grid step, so
  // neighbouring dots stay apart.
  return (std::pow(smooth(spread), 1.08) * 0.338 + 0.028) * kGrid;
}

double opacity(double x, double y) {
  const double tx = x / kCardWidth;
  const double ty = y / kCardHeight;
  const double keep_top = (1.0 - smooth(clamp01((ty - 0.25) / 0.6))) *
                          std::max(1.0 - smooth(clamp01((tx + 0.06) / 0.44)), smooth(clamp01((tx - 0.55) / 0.49)));
  const double keep_lower_left = (1.0 - smooth(clamp01((tx - 0.32) / 0.6399999999999999))) *
                                 smooth(clamp01((ty - 0.38) / 0.61)) * 0.65;
  return kFootnote.keep(x, y) * std::max(keep_top, keep_lower_left) * kTitle.keep(x, y) *
         kPageContent.keep(x, y) * kButtons.keep(x, y);
}

}  // namespace

double value_noise(double x, double y) {
  double sum = 0;
  double total = 0;
  double amplitude = 0.5;
  for (int octave = 0; octave < 4; ++octave) {
    const double floor_x = std::floor(x);
    const double floor_y = std::floor(y);
    const auto ix = static_cast<std::int32_t>(floor_x);
    const auto iy = static_cast<std::int32_t>(floor_y);
    const double fx = x - floor_x;
    const double fy = y - floor_y;
    // The casts make negative cells wrap instead of overflowing. Adding one multiplier moves one
    // cell along that axis, and 1043026656 is the sum of both, so neighbouring cells share corner
    // values and the noise has no seams.
    const std::uint32_t h = static_cast<std::uint32_t>(ix) * 374761393u + static_cast<std::uint32_t>(iy) * 668265263u;
    const double c00 = hash_unit(h);
    const double c10 = hash_unit(h + 374761393u);
    const double c01 = hash_unit(h + 668265263u);
    const double c11 = hash_unit(h + 1043026656u);
    const double sx = smooth(fx);
    const double sy = smooth(fy);
    const double low = c00 + (c10 - c00) * sx;
    const double high = c01 + (c11 - c01) * sx;
    sum += (low + (high - low) * sy) * amplitude;
    total += amplitude;
    amplitude *= 0.5;
    x = x * 2.03 + 17.1;
    y = y * 2.03 + 9.2;
  }
  return sum / total;
}

std::vector<Dot> background_dots() {
  std::vector<Dot> dots;
  for (int row = 0; row * kGrid < kCardHeight; ++row) {
    const double y = row * kGrid;
    for (int column = 0; column * kGrid < kCardWidth; ++column) {
      const double x = column * kGrid;
      const double radius = dot_radius(x / kGrid, y / kGrid);
      const double alpha = opacity(x, y);
      if (alpha < 0.015 || radius < 0.1) continue;
      // The cut at 0.015 gives 1.224, rounded to 1, so kept dots have an alpha from 1 to 82.
      const auto rounded = static_cast<long>(std::lround(alpha * kMaxAlpha));
      dots.push_back({x, y, radius, static_cast<unsigned>(rounded) & 0xFFu});
    }
  }
  return dots;
}

}  // namespace qv::setup_skin
