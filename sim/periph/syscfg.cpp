/*
 * Routes GPIO pin levels onto the sixteen EXTI lines and times the compensation cell's READY flag.
 * Bus accesses go through the register file, whose table attaches write effects to EXTICR1..4 and
 * CMPCR. A line's level is recomputed from two sides: a pin change passes through if its port is
 * selected, and a changed selection samples the newly selected pin. The selection lives only in
 * the EXTICR registers, so both paths decode it afresh.
 */
#include "periph/syscfg.h"

#include <stdexcept>
#include <string>

namespace sim::periph {

using namespace syscfg;

namespace {

// The compensation cell's READY after CMP_PD is set: neither the RM nor the datasheet gives a
// figure; the model takes 10 us so that firmware waiting for READY sees it rise later.
constexpr Time kCompensationReady = 10 * kUs;
constexpr unsigned kLinesPerExticr = 4;

}  // namespace

// The template argument is the first EXTI line the register routes, so it must stay in step with
// the offset beside it.
const Syscfg::Table Syscfg::kTable = {{
    {kMemrmp, "MEMRMP", 0, kMemrmpFields},
    {kPmc, "PMC", 0, kPmcFields},
    {kExticr1, "EXTICR1", 0, kExticrFields, &Syscfg::write_exticr_n<0>},
    {kExticr2, "EXTICR2", 0, kExticrFields, &Syscfg::write_exticr_n<4>},
    {kExticr3, "EXTICR3", 0, kExticrFields, &Syscfg::write_exticr_n<8>},
    {kExticr4, "EXTICR4", 0, kExticrFields, &Syscfg::write_exticr_n<12>},
    {kCmpcr, "CMPCR", 0, kCmpcrFields, &Syscfg::write_cmpcr},
}};

Syscfg::Syscfg(Scheduler& scheduler, bool boot_pin) : scheduler_(scheduler), regs_(kTable, kSize) {
  if (boot_pin) regs_[kMemrmp] |= kMemrmpMemBoot;
  for (unsigned line = 0; line < kMuxLines; ++line)
    lines_[line] = std::make_unique<Line>("EXTI" + std::to_string(line));
  for (unsigned port = 0; port < kPorts; ++port)
    for (unsigned pin = 0; pin < kMuxLines; ++pin) {
      pins_[port][pin] =
          std::make_unique<Line>("P" + std::string(1, static_cast<char>('A' + port)) + std::to_string(pin));
      // The selection is looked up at each level change, so rerouting a line needs no
      // resubscription.
      pins_[port][pin]->subscribe([this, port, pin](bool level) {
        if (exti_port(pin) == port) lines_[pin]->set(level);
      });
    }
}

std::uint32_t Syscfg::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Syscfg::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Syscfg::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Syscfg::reset() {
  // A pending event left alive would set READY after the reset had cleared it.
  if (cmp_event_) scheduler_.cancel(*cmp_event_);
  cmp_event_.reset();
  const std::uint32_t boot = regs_[kMemrmp] & kMemrmpMemBoot;
  regs_.reset();
  regs_[kMemrmp] |= boot;  // MEM_BOOT follows the BOOT pin, not the reset
  // Must follow the register reset, because refresh() decodes the EXTICR values now in force.
  for (unsigned line = 0; line < kMuxLines; ++line) refresh(line);
}

template <unsigned First>
void Syscfg::write_exticr_n(std::uint32_t old, std::uint32_t, std::uint32_t) {
  // The register already holds the new value here. First = 8 gives 0x08 + 4 * 2 = 0x10, EXTICR3.
  const std::uint32_t now = regs_[kExticr1 + 4 * (First / kLinesPerExticr)];
  for (unsigned i = 0; i < kLinesPerExticr; ++i) {
    const unsigned shift = 4 * i;
    if (((old ^ now) >> shift) & 0xF) refresh(First + i);
  }
}

void Syscfg::refresh(unsigned line) {
  const unsigned port = exti_port(line);
  // The port test comes first, as codes 11..15 would index past the end of pins_.
  lines_[line]->set(port < kPorts && pins_[port][line]->level());  // a reserved code selects no pin
}

Line& Syscfg::pin_input(unsigned port, unsigned pin) {
  if (port >= kPorts || pin >= kMuxLines)
    throw std::out_of_range("SYSCFG: pins 0..15 of ports 0..10 (A..K), not " + std::to_string(port) + "/" +
                            std::to_string(pin));
  return *pins_[port][pin];
}

Line& Syscfg::exti_line(unsigned line) {
  if (line >= kMuxLines) throw std::out_of_range("SYSCFG: EXTICR routes lines 0..15, not " + std::to_string(line));
  return *lines_[line];
}

void Syscfg::write_cmpcr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  const std::uint32_t now = regs_[kCmpcr];
  // Writing CMP_PD with the value it already has neither restarts the wait nor drops READY.
  if (!((old ^ now) & kCmpcrCmpPd)) return;
  if (cmp_event_) scheduler_.cancel(*cmp_event_);
  cmp_event_.reset();
  if (now & kCmpcrCmpPd) {
    cmp_event_ = scheduler_.after(kCompensationReady, [this] {
      // The event has fired, so its handle is dropped and no later write or reset tries to cancel
      // it.
      cmp_event_.reset();
      regs_[kCmpcr] |= kCmpcrReady;
    });
  } else {
    regs_[kCmpcr] &= ~kCmpcrReady;  // the cell is powered down: no longer ready
  }
}

unsigned Syscfg::exti_port(unsigned line) const {
  if (line > 15) throw std::out_of_range("SYSCFG: EXTICR routes lines 0..15, not " + std::to_string(line));
  const std::uint32_t reg = regs_[kExticr1 + 4 * (line / kLinesPerExticr)];
  return (reg >> (4 * (line % kLinesPerExticr))) & 0xF;
}

bool Syscfg::compensation_ready() const { return (regs_[kCmpcr] & kCmpcrReady) != 0; }

}  // namespace sim::periph
