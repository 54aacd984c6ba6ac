// Writes the SVD file (CMSIS System View Description, schema 1.3) of the blocks f746sim models,
// from the same field declarations the models dispatch their registers with: every block that
// has a model, its base and size from the chip's table, each register with its offset and reset
// value, each field with its bits and access (rc_w1 and rc_w0 as read-write with oneToClear and
// zeroToClear). A field the model keeps without implementing it says so in its description.
// For debuggers' peripheral views (Cortex-Debug's svdFile).
//   make_svd OUTPUT.svd
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "chip/stm32f746.h"
#include "core/scheduler.h"
#include "sim_version.h"

namespace {

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// An SVD name: letters, digits and '_' ("SYSTEM MEMORY" -> "SYSTEM_MEMORY").
std::string identifier(std::string_view name) {
  std::string out;
  for (const char c : name)
    out.push_back((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_');
  return out;
}

const char* access_of(sim::regs::Access a) {
  switch (a) {
    case sim::regs::Access::ReadOnly: return "read-only";
    case sim::regs::Access::WriteOnly: return "write-only";
    case sim::regs::Access::ReadWrite:
    case sim::regs::Access::ClearOnOne:
    case sim::regs::Access::ClearOnZero: break;
  }
  return "read-write";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_svd OUTPUT.svd\n");
    return 2;
  }
  sim::Scheduler scheduler;
  sim::Stm32f746 chip(scheduler, 8'000'000);
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
       "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
       "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
       "  <name>STM32F746</name>\n"
       "  <version>"
    << F746SIM_VERSION
    << "</version>\n"
       "  <description>STM32F746 as f746sim models it: the blocks with a model, field by field</description>\n"
       "  <cpu>\n    <name>CM7</name>\n    <revision>r1p0</revision>\n    <endian>little</endian>\n"
       "    <mpuPresent>true</mpuPresent>\n    <fpuPresent>true</fpuPresent>\n    <nvicPrioBits>4</nvicPrioBits>\n"
       "    <vendorSystickConfig>false</vendorSystickConfig>\n  </cpu>\n"
       "  <addressUnitBits>8</addressUnitBits>\n  <width>32</width>\n  <size>32</size>\n"
       "  <peripherals>\n";
  std::set<const sim::periph::Device*> written;
  for (const sim::Stm32f746::Model& m : chip.models()) {
    const auto registers = m.model->registers();
    if (registers.empty() || !written.insert(m.model).second) continue;  // an alias of a block written already
    x << "    <peripheral>\n      <name>" << identifier(m.block->name) << "</name>\n      <baseAddress>"
      << hex(m.block->base) << "</baseAddress>\n      <addressBlock>\n        <offset>0x0</offset>\n        <size>"
      << hex(m.block->size) << "</size>\n        <usage>registers</usage>\n      </addressBlock>\n";
    unsigned k = 0;
    for (const std::uint8_t irq : m.block->interrupts())
      x << "      <interrupt>\n        <name>" << identifier(m.block->name) << (k++ ? "_" + std::to_string(k) : "")
        << "</name>\n        <value>" << static_cast<unsigned>(irq) << "</value>\n      </interrupt>\n";
    x << "      <registers>\n";
    for (const sim::regs::RegisterView& r : registers) {
      if (r.name.empty()) continue;  // a place this kind of block keeps free (a basic timer's CCR1)
      x << "        <register>\n          <name>" << r.name << "</name>\n          <addressOffset>" << hex(r.offset)
        << "</addressOffset>\n          <size>32</size>\n          <resetValue>" << hex(r.reset)
        << "</resetValue>\n          <fields>\n";
      for (const sim::regs::Field& f : r.fields) {
        x << "            <field>\n              <name>" << f.name << "</name>\n";
        if (!f.modelled) x << "              <description>kept, not modelled</description>\n";
        x << "              <bitOffset>" << static_cast<unsigned>(f.lsb) << "</bitOffset>\n              <bitWidth>"
          << static_cast<unsigned>(f.width) << "</bitWidth>\n              <access>" << access_of(f.access)
          << "</access>\n";
        if (f.access == sim::regs::Access::ClearOnOne)
          x << "              <modifiedWriteValues>oneToClear</modifiedWriteValues>\n";
        if (f.access == sim::regs::Access::ClearOnZero)
          x << "              <modifiedWriteValues>zeroToClear</modifiedWriteValues>\n";
        x << "            </field>\n";
      }
      x << "          </fields>\n        </register>\n";
    }
    x << "      </registers>\n    </peripheral>\n";
  }
  x << "  </peripherals>\n</device>\n";
  std::ofstream out(argv[1], std::ios::binary);
  out << x.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_svd: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
