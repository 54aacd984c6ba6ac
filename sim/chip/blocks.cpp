/*
 * Linear lookups in the constant register-block table, by whole name, by instance or by address.
 */
#include "chip/blocks.h"

#include <stdexcept>
#include <string>

namespace sim::chip {

const BlockInfo& block(std::string_view name) {
  for (const auto& b : register_blocks())
    if (b.name == name) return b;
  throw std::out_of_range("the chip has no block named " + std::string(name));
}

const BlockInfo& instance_block(std::string_view instance) {
  for (const auto& b : register_blocks())
    for (std::string_view rest = b.name; !rest.empty();) {
      const std::size_t slash = rest.find('/');
      if (rest.substr(0, slash) == instance) return b;
      // Without a further slash the rest becomes empty and the loop ends; npos + 1 would wrap to 0
      // and repeat the same text.
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
  throw std::out_of_range("the chip has no block with an instance named " + std::string(instance));
}

const BlockInfo* block_containing(std::uint32_t address) {
  // Unsigned subtraction wraps for an address below the base, so one comparison checks both ends.
  for (const auto& b : register_blocks())
    if (address - b.base < b.size) return &b;
  return nullptr;
}

}  // namespace sim::chip
