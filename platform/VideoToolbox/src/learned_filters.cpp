#include "learned_filters.hpp"

namespace vt {
namespace {

// The trained table, written by train_filters.
#include "learned_filters.inc"

}  // namespace

const FilterBank* filterBankFor(float factor) {
  for (const FilterBank& bank : kBanks) {
    if (bank.factor == factor) return &bank;
  }
  return nullptr;
}

}  // namespace vt
