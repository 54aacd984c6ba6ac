/*
 * Looks pins up in a fixed table by linear scan; the table is constant, so the span and pointers
 * given out stay valid for the whole run.
 */
#include "chip/adc_inputs.h"

#include <array>

namespace sim::chip {
namespace {

// Converter masks with bit 0 for ADC1: 0b011 is ADC1 and ADC2, 0b100 is ADC3 alone.
constexpr std::uint8_t k123 = 0b111, k12 = 0b011, k3 = 0b100;

constexpr std::array<AdcInput, 24> kInputs = {{
    {'A', 0, k123, 0},  {'A', 1, k123, 1},  {'A', 2, k123, 2},  {'A', 3, k123, 3},  {'A', 4, k12, 4},
    {'A', 5, k12, 5},   {'A', 6, k12, 6},   {'A', 7, k12, 7},   {'B', 0, k12, 8},   {'B', 1, k12, 9},
    {'C', 0, k123, 10}, {'C', 1, k123, 11}, {'C', 2, k123, 12}, {'C', 3, k123, 13}, {'C', 4, k12, 14},
    {'C', 5, k12, 15},  {'F', 3, k3, 9},    {'F', 4, k3, 14},   {'F', 5, k3, 15},   {'F', 6, k3, 4},
    {'F', 7, k3, 5},    {'F', 8, k3, 6},    {'F', 9, k3, 7},    {'F', 10, k3, 8},
}};

}  // namespace

std::span<const AdcInput> adc_inputs() { return kInputs; }

const AdcInput* adc_input(char port, unsigned pin) {
  for (const AdcInput& in : kInputs)
    if (in.port == port && in.pin == pin) return &in;
  return nullptr;
}

}  // namespace sim::chip
