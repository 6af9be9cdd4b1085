// The trained luma filters: for each scale factor, one 6 x 6 filter per output phase (vertical and
// horizontal) and gradient class, learned by least squares (see tools/train_filters.cpp, which
// also writes the table).
#pragma once

#include <cstdint>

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
  HashThresholds thresholds;
  // [phase y][phase x][class][kFilterSize], row by row.
  const std::int16_t* coefficients;
};

// Null when no filters were trained for the factor.
const FilterBank* filterBankFor(float factor);

}  // namespace vt
