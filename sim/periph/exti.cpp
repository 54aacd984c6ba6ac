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

Exti::Exti(Scheduler& scheduler, const Outputs& outputs)
    : scheduler_(scheduler), outputs_(outputs), regs_(kTable, kSize) {}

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

void Exti::set_line_level(unsigned line, bool level) {
  check_line(line);
  const bool old = (levels_ & bit(line)) != 0;
  if (old == level) return;
  levels_ ^= bit(line);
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
    if (events & bit(line))
      for (auto& listener : event_listeners_) listener(line);
  update_irqs();
}

void Exti::update_irqs() {
  // An NVIC line carries the OR of the pending bits of every EXTI line wired to it; the first of
  // those lines keeps its level.
  const std::uint32_t requests = regs_[kPr];
  const auto same = [&](unsigned a, unsigned b) {
    return outputs_[a].lines == outputs_[b].lines && outputs_[a].number == outputs_[b].number;
  };
  for (unsigned line = 0; line < kExtiLineCount; ++line) {
    bool first = true;
    for (unsigned earlier = 0; earlier < line && first; ++earlier) first = !same(earlier, line);
    if (!first) continue;
    bool level = false;
    for (unsigned other = line; other < kExtiLineCount; ++other)
      if ((requests & bit(other)) && same(other, line)) level = true;
    if (level == output_levels_[line]) continue;
    output_levels_[line] = level;
    outputs_[line].set(level);
    if (level) scheduler_.request_attention();
  }
}

bool Exti::line_level(unsigned line) const {
  check_line(line);
  return (levels_ & bit(line)) != 0;
}

bool Exti::pending(unsigned line) const {
  check_line(line);
  return (regs_[kPr] & bit(line)) != 0;
}

void Exti::add_event_listener(std::function<void(unsigned)> listener) {
  event_listeners_.push_back(std::move(listener));
}

}  // namespace sim::periph
