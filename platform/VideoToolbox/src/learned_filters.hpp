// The trained luma filters: for each scale factor a few banks, each for inputs of one blockiness
// (clean frames, lightly and heavily compressed ones), each with one 6 x 6 filter per output phase (vertical and
// horizontal) and gradient class, learned by least squares (see tools/train_filters.cpp, which
// also writes the table).
#pragma once

#include <cstdint>
#include <vector>

#include "gradient_hash.hpp"

namespace vt {

// Each filter covers input rows and columns cell - 2 .. cell + 3 around the cell that holds the
// output sample; the phase is where in the cell the sample lies: phase k of p sits at
// cell + (2k + 1) / (2p).
inline constexpr int kFilterTaps = 6;
inline constexpr int kFilterSize = kFilterTaps * kFilterTaps;
// Fixed point: every filter's coefficients sum to exactly kFilterOne, so flat input stays flat.
inline constexpr int kFilterShift = 12;
inline constexpr int kFilterOne = 1 << kFilterShift;

struct FilterBank {
  float factor;
  int phases;
  // The blockiness for which this bank's filters apply alone; the scaler blends those of the two
  // banks whose values lie either side of a frame's (the first bank alone below its value, the
  // last alone above its).
  float blockiness;
  // The same in every bank of a factor, since the scaler blends their filters class by class.
  HashThresholds thresholds;
  // [phase y][phase x][class][kFilterSize], row by row.
  const std::int16_t* coefficients;
};

// The factor's banks by rising blockiness; empty when no filters were trained for the factor.
std::vector<const FilterBank*> filterBanksFor(float factor);

}  // namespace vt
