#include "periph/exti.h"

#include <stdexcept>
#include <string>

namespace sim::periph {

using namespace exti;

// Every register resets to 0: all lines masked, no trigger selected, nothing pending.
const Exti::Table Exti::kTable = {{
    {kImr, "IMR", 0, kImrFields},
    {kEmr, "EMR", 0, kEmrFields},
    {kRtsr, "RTSR", 0, kRtsrFields},
    {kFtsr, "FTSR", 0, kFtsrFields},
    {kSwier, "SWIER", 0, kSwierFields, &Exti::write_swier},
    {kPr, "PR", 0, kPrFields, &Exti::write_pr},
}};

Exti::Exti(Scheduler& scheduler) : scheduler_(scheduler), regs_(kTable, kSize) {
  for (unsigned line = 0; line < kExtiLineCount; ++line) {
    const std::string name = "EXTI" + std::to_string(line);
    inputs_[line] = std::make_unique<Line>(name + " input");
    inputs_[line]->subscribe([this, line](bool level) { input_changed(line, level); });
    requests_[line] = std::make_unique<Line>(name);
    events_[line] = std::make_unique<Line>(name + " event");
  }
}

std::uint32_t Exti::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Exti::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Exti::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Exti::reset() {
  regs_.reset();
  update_irqs();
}

void Exti::write_swier(std::uint32_t old, std::uint32_t, std::uint32_t) {
  // "If interrupt are enabled on line x in the EXTI_IMR register, writing '1' to SWIERx bit when
  // it is set at '0' sets the corresponding pending bit": a 0 -> 1 write is a trigger.
  trigger(regs_[kSwier] & ~old);
}

void Exti::write_pr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  // Clearing a pending bit also clears the line's SWIER bit.
  regs_[kSwier] &= ~(value & kLines);
  update_irqs();
}

void Exti::check_line(unsigned line) {
  if (line >= kExtiLineCount) throw std::out_of_range("EXTI: no line " + std::to_string(line) + " (0..23)");
}

void Exti::input_changed(unsigned line, bool level) {
  const std::uint32_t edges = level ? regs_[kRtsr] : regs_[kFtsr];
  if (edges & bit(line)) trigger(bit(line));
}

void Exti::trigger(std::uint32_t lines) {
  // RM0385, EXTI block diagram: the edge detector and the software trigger are ORed, and the OR
  // feeds two AND gates, one with the interrupt mask into the pending request register (whose
  // bits go to the NVIC), one with the event mask into the event pulse generator. So a trigger
  // on a masked line leaves no pending bit behind (unmasking it later raises nothing), and
  // masking a line that is already pending does not withdraw its request: only writing 1 to PR
  // does. The SWIER text above says the same of the software trigger, which shares the path.
  regs_[kPr] |= lines & regs_[kImr];
  const std::uint32_t events = lines & regs_[kEmr];
  for (unsigned line = 0; line < kExtiLineCount; ++line)
    if (events & bit(line)) {
      events_[line]->raise();
      events_[line]->lower();
    }
  update_irqs();
}

void Exti::update_irqs() {
  // Each pending bit is its line's interrupt request (the chip ORs the lines that share an NVIC
  // line).
  const std::uint32_t requests = regs_[kPr];
  for (unsigned line = 0; line < kExtiLineCount; ++line) {
    Line& request = *requests_[line];
    const bool level = (requests & bit(line)) != 0;
    if (level == request.level()) continue;
    request.set(level);
    if (level) scheduler_.request_attention();
  }
}

Line& Exti::input(unsigned line) {
  check_line(line);
  return *inputs_[line];
}

Line& Exti::request(unsigned line) {
  check_line(line);
  return *requests_[line];
}

Line& Exti::event(unsigned line) {
  check_line(line);
  return *events_[line];
}

bool Exti::pending(unsigned line) const {
  check_line(line);
  return (regs_[kPr] & bit(line)) != 0;
}

}  // namespace sim::periph
