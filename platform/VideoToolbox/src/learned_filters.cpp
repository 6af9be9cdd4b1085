#include "learned_filters.hpp"

namespace vt {
namespace {

// The trained table, written by train_filters.
#include "learned_filters.inc"

}  // namespace

std::vector<const FilterBank*> filterBanksFor(float factor) {
  std::vector<const FilterBank*> banks;
  for (const FilterBank& bank : kBanks) {
    if (bank.factor == factor) banks.push_back(&bank);
  }
  return banks;
}

}  // namespace vt
