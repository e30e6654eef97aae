#pragma once

// The card's background picture: a halftone of small dark dots on a 6.5-DIP grid
// whose sizes follow layered value noise with domain warping, faded towards the
// middle and the bottom and cut back where text and buttons sit. Only the dot
// list is computed here; the window layer draws it.

#include <vector>

namespace qv::setup_skin {

inline constexpr int kCardWidth = 620;
inline constexpr int kCardHeight = 240;

// Four octaves of hashed value noise, normalised to [0, 1]; deterministic.
double value_noise(double x, double y);

// One filled circle of colour #17181A, in DIP, with its alpha (0 to 255).
struct Dot {
  double x = 0;
  double y = 0;
  double radius = 0;
  unsigned alpha = 0;
};

// Every dot of the picture, row by row, left to right.
std::vector<Dot> background_dots();

}  // namespace qv::setup_skin
