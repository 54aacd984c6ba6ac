// The register map of a register block, declared once, field by field, and dispatched from it.
//
// A block declares each field of each register once, in its header: name, bit position and width,
// access rule (rw, r, rc_w1, rc_w0, w), the condition that locks it against writes, and whether
// the model implements it. The same declaration is the constant the model's code tests bits with
// (a Field converts to its mask), the source of the register's writable, clearable and command
// bits, and what the model reports when firmware uses a field it does not implement. A model's
// table lists its registers (offset, name, reset value, fields, side effects of a write or a
// read), and `RegisterFile` keeps the values and applies the fields' rules to every bus access.
//
// Header only, part of the model interface: the peripheral models (sim/periph, which use it as
// `sim::periph::Field` and so on) and the core's own system control space share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/peripheral.h"

namespace sim::regs {

// How software reaches a field (the reference manual's access codes).
enum class Access : std::uint8_t {
  ReadWrite,    // rw: software writes it and reads it back
  ReadOnly,     // r: set and cleared by the hardware; writes are lost
  ClearOnOne,   // rc_w1: the hardware sets it, a 1 written clears it, a 0 leaves it
  ClearOnZero,  // rc_w0: the hardware sets it, a 0 written clears it, a 1 leaves it
  WriteOnly,    // w: a write acts (a request, a clear command); nothing is stored, it reads 0
};

// One field of a register: bits lsb .. lsb + width - 1.
struct Field {
  std::string_view name;
  std::uint8_t lsb = 0;
  std::uint8_t width = 1;
  Access access = Access::ReadWrite;
  // 0: always writable. Otherwise a condition of the model's own numbering: while the model's
  // `locked(lock)` holds, writes leave the field as it is (e.g. "written only while UE is 0").
  std::uint8_t lock = 0;
  // false: the model keeps the value (a rw field reads back) but does not implement what the
  // field does on the chip; the first write that gives it another value than its reset value
  // (a 1, for a write-only field) is reported once.
  bool modelled = true;

  constexpr std::uint32_t mask() const { return width >= 32 ? 0xFFFFFFFFu : ((std::uint32_t{1} << width) - 1) << lsb; }
  // A field stands for its mask wherever the code tests or builds register values.
  constexpr operator std::uint32_t() const { return mask(); }
  constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> lsb; }
  constexpr std::uint32_t put(std::uint32_t value) const { return (value << lsb) & mask(); }

  constexpr Field locked_by(std::uint8_t condition) const {
    Field f = *this;
    f.lock = condition;
    return f;
  }
  constexpr Field not_modelled() const {
    Field f = *this;
    f.modelled = false;
    return f;
  }
};

// A one-bit field.
constexpr Field flag(std::string_view name, unsigned bit, Access access = Access::ReadWrite) {
  return Field{name, static_cast<std::uint8_t>(bit), 1, access};
}
// Bits hi .. lo (inclusive).
constexpr Field bits(std::string_view name, unsigned hi, unsigned lo, Access access = Access::ReadWrite) {
  return Field{name, static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi - lo + 1), access};
}

// Bits `lo`..`hi` (inclusive) of a register, as a mask.
constexpr std::uint32_t field_mask(unsigned hi, unsigned lo) {
  return static_cast<std::uint32_t>(((std::uint64_t{1} << (hi - lo + 1)) - 1) << lo);
}
constexpr std::uint32_t bit(unsigned n) { return std::uint32_t{1} << n; }

// The union of the masks of `fields` with the given access.
constexpr std::uint32_t mask_of(std::span<const Field> fields, Access access) {
  std::uint32_t m = 0;
  for (const Field& f : fields)
    if (f.access == access) m |= f.mask();
  return m;
}

// The notice for a field that firmware used and the model does not implement:
// "RCC PLLCFGR.PLLQ (0x40023804 bits 27:24) is not modelled: kept, no effect".
// 0x1FF0F420: an address as the notices write it.
inline std::string address_text(std::uint32_t address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s.push_back(kDigits[(address >> shift) & 0xF]);
  return s;
}

inline std::string unmodelled_notice(std::string_view block, std::string_view reg, std::uint32_t address,
                                     const Field& field) {
  const std::string where = address_text(address);
  const std::string range = field.width == 1
                                ? std::to_string(field.lsb)
                                : std::to_string(field.lsb + field.width - 1) + ":" + std::to_string(field.lsb);
  return std::string(block) + " " + std::string(reg) + "." + std::string(field.name) + " (" + where + " bit" +
         (field.width > 1 ? "s " : " ") + range +
         ") is not modelled: " + (field.access == Access::WriteOnly ? "the request is ignored" : "kept, no effect");
}

// A register as its table declares it, without the model's side effects: what the register
// trace names and the SVD file lists.
struct RegisterView {
  std::uint32_t offset = 0;
  std::string_view name;
  std::uint32_t reset = 0;
  std::span<const Field> fields;
};

template <class Model>
struct Register {
  // Side effect of a write, called after the fields' rules have been applied:
  // (value before the write, the written lanes of `value` (write-only bits included), the lane
  // mask).
  using WriteEffect = void (Model::*)(std::uint32_t old_value, std::uint32_t value, std::uint32_t mask);
  // Side effect of a read, called after the value has been taken (e.g. RDR clearing RXNE).
  using ReadEffect = void (Model::*)();

  std::uint32_t offset;
  std::string_view name;
  std::uint32_t reset;
  std::span<const Field> fields;  // bits in no field are reserved: they read their reset value
                                  // and ignore writes
  WriteEffect on_write = nullptr;
  ReadEffect on_read = nullptr;
};

// The values of a model's registers, and the dispatch of bus accesses through its table.
// `Model` has `report_unmodelled(register name, offset, field)` (a periph::Device has it; the
// system control space its own); when any field has a lock, also `bool locked(std::uint8_t) const`.
template <class Model, std::size_t N>
class RegisterFile {
 public:
  using Table = std::array<Register<Model>, N>;

  // `span` is the size of the block in bytes; offsets inside it that the table does not list
  // are reserved: they read as 0 and ignore writes, as on the chip.
  RegisterFile(const Table& table, std::uint32_t span) : table_(table), span_(span) {
    for (std::size_t i = 0; i < N; ++i) {
      const Register<Model>& r = table_[i];
      if (r.offset % 4 != 0 || r.offset >= span_)
        throw std::logic_error("register table: bad offset for " + std::string(r.name));
      for (std::size_t j = 0; j < i; ++j)
        if (table_[j].offset == r.offset)
          throw std::logic_error("register table: two registers at one offset: " + std::string(r.name));
      std::uint32_t seen = 0;
      for (const Field& f : r.fields) {
        if (f.width == 0 || f.lsb + f.width > 32 || (seen & f.mask()))
          throw std::logic_error("register table: field " + std::string(f.name) + " of " + std::string(r.name) +
                                 " overlaps another or leaves the register");
        seen |= f.mask();
        if (f.access == Access::WriteOnly && (r.reset & f.mask()))
          throw std::logic_error("register table: write-only field " + std::string(f.name) + " of " +
                                 std::string(r.name) + " has a reset value; it reads 0");
      }
      Rules& m = rules_[i];
      m.rw = mask_of(r.fields, Access::ReadWrite);
      m.w1c = mask_of(r.fields, Access::ClearOnOne);
      m.w0c = mask_of(r.fields, Access::ClearOnZero);
      for (const Field& f : r.fields) {
        if (!f.modelled) m.unmodelled |= f.mask();
        if (f.lock != 0) m.lockable |= f.mask();
      }
    }
    reset();
  }

  void reset() {
    for (std::size_t i = 0; i < N; ++i) values_[i] = table_[i].reset;
  }

  // The table's registers, in its order.
  std::vector<RegisterView> views() const {
    std::vector<RegisterView> out;
    out.reserve(N);
    for (const Register<Model>& r : table_) out.push_back({r.offset, r.name, r.reset, r.fields});
    return out;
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
    const std::size_t i = static_cast<std::size_t>(reg - table_.data());
    const Rules& m = rules_[i];
    std::uint32_t& stored = values_[i];
    const std::uint32_t old = stored;
    value &= mask;
    const std::uint32_t open = mask & ~locked(model, *reg, m);
    stored = merge(old, value, m.rw & open);
    stored &= ~(value & m.w1c & open);
    stored &= ~(~value & m.w0c & open);
    if (m.unmodelled & mask) report(model, *reg, value, mask, stored);
    if (reg->on_write != nullptr) (model.*(reg->on_write))(old, value, mask);
  }

 private:
  struct Rules {
    std::uint32_t rw = 0, w1c = 0, w0c = 0;
    std::uint32_t unmodelled = 0;
    std::uint32_t lockable = 0;
  };

  static std::uint32_t locked(const Model& model, const Register<Model>& reg, const Rules& m) {
    if (m.lockable == 0) return 0;
    std::uint32_t keep = 0;
    if constexpr (requires { model.locked(std::uint8_t{1}); }) {
      for (const Field& f : reg.fields)
        if (f.lock != 0 && model.locked(f.lock)) keep |= f.mask();
    } else {
      throw std::logic_error("register table: " + std::string(reg.name) + " has locked fields, the model no locked()");
    }
    return keep;
  }

  static void report(Model& model, const Register<Model>& reg, std::uint32_t value, std::uint32_t mask,
                     std::uint32_t stored) {
    for (const Field& f : reg.fields) {
      if (f.modelled || !(f.mask() & mask)) continue;
      const bool used =
          f.access == Access::WriteOnly ? (value & f.mask()) != 0 : ((stored ^ reg.reset) & f.mask()) != 0;
      if (used) model.report_unmodelled(reg.name, reg.offset, f);
    }
  }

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
  std::array<Rules, N> rules_{};
};

}  // namespace sim::regs
