// The register map of a peripheral model, declared once as a table and dispatched from it.
//
// Each model lists its registers in one table: offset, name, reset value, the bits a write may
// change, what a write does (plain store, write-1-to-clear, a command that stores nothing,
// ignored) and the model's side effect of a write or a read. `RegisterFile` keeps the values
// and applies the table to every bus access, so a reader finds any register in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "periph/core_interface.h"

namespace sim::periph {

// What a write to a register does to its stored value.
enum class Write : std::uint8_t {
  Plain,       // the writable bits take the written value, the others keep theirs
  ClearOnOne,  // write-1-to-clear (rc_w1): a 1 clears a writable bit, a 0 leaves it
  Command,     // nothing is stored (the register reads as its stored value, usually 0);
               // the write only triggers the side effect
  Ignored,     // read-only register: writes are lost
};

template <class Model>
struct Register {
  // Side effect of a write, called after the table's rule has been applied:
  // (value before the write, the written lanes of `value`, the lane mask).
  using WriteEffect = void (Model::*)(std::uint32_t old_value, std::uint32_t value, std::uint32_t mask);
  // Side effect of a read, called after the value has been taken (e.g. RDR clearing RXNE).
  using ReadEffect = void (Model::*)();

  std::uint32_t offset;
  std::string_view name;
  std::uint32_t reset;
  std::uint32_t writable;  // bits a write may change; every other bit is read-only
  Write write;
  WriteEffect on_write = nullptr;
  ReadEffect on_read = nullptr;
};

// The values of a model's registers, and the dispatch of bus accesses through its table.
template <class Model, std::size_t N>
class RegisterFile {
 public:
  using Table = std::array<Register<Model>, N>;

  // `span` is the size of the block in bytes; offsets inside it that the table does not list
  // are reserved: they read as 0 and ignore writes, as on the chip.
  RegisterFile(const Table& table, std::uint32_t span) : table_(table), span_(span) {
    for (std::size_t i = 0; i < N; ++i) {
      if (table_[i].offset % 4 != 0 || table_[i].offset >= span_)
        throw std::logic_error("register table: bad offset for " + std::string(table_[i].name));
      for (std::size_t j = 0; j < i; ++j)
        if (table_[j].offset == table_[i].offset)
          throw std::logic_error("register table: two registers at one offset: " + std::string(table_[i].name));
    }
    reset();
  }

  void reset() {
    for (std::size_t i = 0; i < N; ++i) values_[i] = table_[i].reset;
  }

  // The stored value of the register at `offset` (which must be in the table).
  std::uint32_t& operator[](std::uint32_t offset) { return values_[index_of(offset)]; }
  std::uint32_t operator[](std::uint32_t offset) const { return values_[index_of(offset)]; }

  const Register<Model>* find(std::uint32_t offset) const {
    check(offset);
    for (std::size_t i = 0; i < N; ++i)
      if (table_[i].offset == offset) return &table_[i];
    return nullptr;
  }

  // The name of the register holding byte `offset` ("" for a reserved offset or one outside the
  // block); never throws, for traces of any access.
  std::string_view name_at(std::uint32_t offset) const {
    if (offset >= span_) return {};
    const Register<Model>* reg = find(offset & ~std::uint32_t{3});
    return reg != nullptr ? reg->name : std::string_view{};
  }

  std::uint32_t read(Model& model, std::uint32_t offset) {
    const Register<Model>* reg = find(offset);
    if (reg == nullptr) return 0;
    const std::uint32_t value = values_[static_cast<std::size_t>(reg - table_.data())];
    if (reg->on_read != nullptr) (model.*(reg->on_read))();
    return value;
  }

  void write(Model& model, std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    const Register<Model>* reg = find(offset);
    if (reg == nullptr) return;
    std::uint32_t& stored = values_[static_cast<std::size_t>(reg - table_.data())];
    const std::uint32_t old = stored;
    value &= mask;
    switch (reg->write) {
      case Write::Plain:
        stored = merge(old, value, mask & reg->writable);
        break;
      case Write::ClearOnOne:
        stored = old & ~(value & reg->writable);
        break;
      case Write::Command:
      case Write::Ignored:
        break;
    }
    if (reg->write != Write::Ignored && reg->on_write != nullptr) (model.*(reg->on_write))(old, value, mask);
  }

 private:
  void check(std::uint32_t offset) const {
    if (offset % 4 != 0 || offset >= span_)
      throw std::out_of_range("register access at offset 0x" + hex(offset) + " outside the block or not word-aligned");
  }
  std::size_t index_of(std::uint32_t offset) const {
    for (std::size_t i = 0; i < N; ++i)
      if (table_[i].offset == offset) return i;
    throw std::logic_error("no register at offset 0x" + hex(offset));
  }
  static std::string hex(std::uint32_t v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    do {
      s.insert(s.begin(), kDigits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    return s;
  }

  const Table& table_;
  std::uint32_t span_;
  std::array<std::uint32_t, N> values_{};
};

// Bits `lo`..`hi` (inclusive) of a register, as a mask.
constexpr std::uint32_t field_mask(unsigned hi, unsigned lo) {
  return static_cast<std::uint32_t>(((std::uint64_t{1} << (hi - lo + 1)) - 1) << lo);
}
constexpr std::uint32_t bit(unsigned n) { return std::uint32_t{1} << n; }

}  // namespace sim::periph
