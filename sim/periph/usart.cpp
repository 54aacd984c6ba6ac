#include "periph/usart.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

namespace sim::periph {

using namespace usart;

namespace {

// --- timing (RM0385 section 31, "USART transmitter" and "USART baud rate generation") ---
// All delays of the kernel clock domain count in quarter kernel clock cycles: one bit is
// USARTDIV cycles (OVER8 = 0) or USARTDIV / 2 (OVER8 = 1), and half a stop bit of the latter
// can be a quarter-cycle multiple.
constexpr std::uint64_t kUnitsPerCycle = 4;
// TE and RE cross from the bus clock domain into the kernel clock domain before the
// transmitter and receiver act on them and TEACK / REACK report them. The RM gives no figure;
// the model takes 2 kernel clock cycles. A pulse on TE shorter than that is not seen, as on the
// chip (the RM asks software to wait for TEACK to make an idle frame). With the kernel clock
// stopped the enables wait for it.
constexpr std::uint64_t kEnableSyncUnits = 2 * kUnitsPerCycle;
// A word written to TDR while the shift register is free moves into it on the next kernel clock
// cycle (the RM: "places the data in the shift register, the data transmission starts, and TXE
// is set"; it gives no figure).
constexpr std::uint64_t kTdrLoadUnits = 1 * kUnitsPerCycle;
// USARTDIV must be at least 16 (RM0385, "USART baud rate generation"); below that the chip's
// behaviour is not given, and the model starts no frame (the transmitter is enabled, TEACK
// rises, TXE falls with the first TDR write and never rises again).
constexpr std::uint32_t kMinUsartdiv = 16;
// A break character: start bit and word time low, then "a logic 1 signal (STOP) for the
// duration of 2 bits" whatever STOP says (RM0385, "Break characters").
constexpr unsigned kBreakStopBits = 2;

// The number of units of `rate` per second done within `dt`: the largest n whose end,
// rounded down to the picosecond as events are scheduled, is not after `dt`.
std::uint64_t units_within(Time dt, std::uint64_t rate) {
  if (rate == 0) return 0;
  return static_cast<std::uint64_t>(((static_cast<Wide>(dt) + 1) * rate - 1) / kS);
}

}  // namespace

const Usart::Table Usart::kUsartTable = {{
    {kCr1, "CR1", 0, kCr1Fields, &Usart::write_cr1},
    {kCr2, "CR2", 0, kCr2Fields, &Usart::write_cr2},
    {kCr3, "CR3", 0, kCr3Fields, &Usart::write_cr3},
    {kBrr, "BRR", 0, kBrrFields},
    {kGtpr, "GTPR", 0, kGtprFields},
    {kRtor, "RTOR", 0, kRtorFields},
    {kRqr, "RQR", 0, kRqrFields, &Usart::write_rqr},
    {kIsr, "ISR", kIsrResetUsart, kIsrFields},
    {kIcr, "ICR", 0, kIcrFields, &Usart::write_icr},
    {kRdr, "RDR", 0, kRdrFields, nullptr, &Usart::read_rdr},
    {kTdr, "TDR", 0, kTdrFields, &Usart::write_tdr},
}};

const Usart::Table Usart::kUartTable = {{
    {kCr1, "CR1", 0, kCr1UartFields, &Usart::write_cr1},
    {kCr2, "CR2", 0, kCr2UartFields, &Usart::write_cr2},
    {kCr3, "CR3", 0, kCr3UartFields, &Usart::write_cr3},
    {kBrr, "BRR", 0, kBrrFields},
    {kGtpr, "GTPR", 0, kGtprUartFields},
    {kRtor, "RTOR", 0, kRtorUartFields},
    {kRqr, "RQR", 0, kRqrUartFields, &Usart::write_rqr},
    {kIsr, "ISR", kIsrResetUart, kIsrUartFields},
    {kIcr, "ICR", 0, kIcrUartFields, &Usart::write_icr},
    {kRdr, "RDR", 0, kRdrFields, nullptr, &Usart::read_rdr},
    {kTdr, "TDR", 0, kTdrFields, &Usart::write_tdr},
}};

Usart::Usart(Scheduler& scheduler, std::string name, UsartVariant variant)
    : scheduler_(scheduler),
      name_(std::move(name)),
      variant_(variant),
      regs_(variant == UsartVariant::Usart ? kUsartTable : kUartTable, kSize),
      isr_reset_(variant == UsartVariant::Usart ? kIsrResetUsart : kIsrResetUart),
      icr_same_position_(variant == UsartVariant::Usart
                             ? mask_of(kIcrFields, Access::WriteOnly) & ~std::uint32_t{kIcrTcbgtcf}
                             : mask_of(kIcrUartFields, Access::WriteOnly)),
      kernel_clock_(name_ + " kernel clock"),
      irq_(name_),
      tx_(name_ + "_TX"),
      rx_(name_ + "_RX", true),
      frames_(name_ + " frames"),
      dma_tx_request_(name_ + "_TX"),
      dma_rx_request_(name_ + "_RX") {
  kernel_clock_.subscribe([this](std::uint64_t) { kernel_clock_changed(); });
  rx_.in.subscribe([this](bool level) { rx_input(level); });
}

PinSignal* Usart::pin_signal(std::string_view, chip::Signal signal) {
  if (signal == chip::Signal::Tx) return &tx_;
  if (signal == chip::Signal::Rx) return &rx_;
  return nullptr;
}

std::uint32_t Usart::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Usart::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Usart::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

bool Usart::read_is_stable(std::uint32_t offset) const { return offset != kRdr; }

void Usart::reset() {
  disable();
  regs_.reset();
  update_irq();
}

// --- register side effects ---

bool Usart::locked(std::uint8_t lock) const {
  switch (lock) {
    case kWhileEnabled: return enabled();
    case kWhileReceiving: return enabled() && (regs_[kCr1] & kCr1Re);
    default: return false;
  }
}

bool Usart::enabled() const { return (regs_[kCr1] & kCr1Ue) != 0; }

void Usart::write_cr1(std::uint32_t old, std::uint32_t, std::uint32_t) {
  const std::uint32_t cr1 = regs_[kCr1];
  if ((old & kCr1Ue) && !(cr1 & kCr1Ue)) {
    disable();
    return;
  }
  const auto active = [](std::uint32_t v, std::uint32_t bit) { return (v & kCr1Ue) && (v & bit); };
  if (active(old, kCr1Te) != active(cr1, kCr1Te) || active(old, kCr1Re) != active(cr1, kCr1Re)) sync_enables();
  update_irq();
}

void Usart::write_cr2(std::uint32_t, std::uint32_t, std::uint32_t) { update_irq(); }

void Usart::write_cr3(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  // SCARCNT while UE = 1: only 0 is taken (RM0385 CR3: "may only be written to 0x0, in order to
  // stop retransmission"); another count leaves the old one.
  if (variant_ == UsartVariant::Usart && enabled() && (mask & kCr3Scarcnt) && kCr3Scarcnt.get(value) != 0)
    regs_[kCr3] = (regs_[kCr3] & ~std::uint32_t{kCr3Scarcnt}) | (old & kCr3Scarcnt);
  update_irq();
}

void Usart::write_rqr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  if (!enabled()) return;                           // UE = 0 holds the kernel side at its reset state
  if (value & kRqrRxfrq) set_isr(kIsrRxne, false);  // receive data flush: RXNE cleared, the word dropped
  if (variant_ == UsartVariant::Usart && (value & kRqrTxfrq)) {
    // Transmit data flush: TXE set, the word waiting in TDR is not sent. The RM asks for it in
    // smartcard mode only; the model does the same in any mode.
    tdr_full_ = false;
    set_isr(kIsrTxe, true);
  }
  if (value & kRqrSbkrq) {
    // Send break: SBKF is set now; the break character goes out "as soon as the transmit
    // machine is available": after the frame in progress, before a word waiting in TDR, and,
    // while TE is clear, once the transmitter is enabled again (after its idle frame).
    set_isr(kIsrSbkf, true);
    break_pending_ = true;
    start_next();
  }
  update_irq();
}

void Usart::write_icr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  if (!enabled()) return;  // the flags stay at their reset values while UE = 0
  std::uint32_t clear = value & icr_same_position_;
  if (variant_ == UsartVariant::Usart && (value & kIcrTcbgtcf)) clear |= kIsrTcbgt;
  regs_[kIsr] &= ~clear;
  update_irq();
}

void Usart::write_tdr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  // With UE = 0 the kernel side is held at its reset state (RM0385 CR1 UE: "all the status
  // flags ... are set to their default values"; the prescalers are stopped): TDR keeps the
  // value written, TXE and TC stay set, nothing is sent. The RM says so only for the moment UE
  // is cleared; the model holds it while UE stays 0.
  if (!enabled()) return;
  // A write to TDR clears TXE and TC. The RM asks for writes only while TXE = 1; a word written
  // while TDR is still full replaces the waiting one (the register is simply written again).
  tdr_ = static_cast<std::uint16_t>(value & kTdrTdr);
  tdr_full_ = true;
  set_isr(kIsrTxe | kIsrTc, false);
  if (shift_ == Shift::Free) {
    shift_ = Shift::Loading;
    start(load_, kTdrLoadUnits, &Usart::tdr_loaded);
  }
  update_irq();
}

void Usart::tdr_loaded() {
  shift_ = Shift::Free;
  start_next();
  update_irq();
}

void Usart::read_rdr() {
  set_isr(kIsrRxne, false);
  update_irq();
}

// --- enables ---

void Usart::sync_enables() {
  // Only the latest state crosses: a change restarts the synchronisation, and a pulse shorter
  // than it is lost.
  start(sync_, kEnableSyncUnits, &Usart::enables_seen);
}

void Usart::enables_seen() {
  const std::uint32_t cr1 = regs_[kCr1];
  const bool te = enabled() && (cr1 & kCr1Te);
  const bool re = enabled() && (cr1 & kCr1Re);
  if (te != te_seen_) {
    te_seen_ = te;
    if (te) {
      if (!faults.no_teack) set_isr(kIsrTeack, true);
      // The transmitter takes the line (idle, high) and sends an idle frame before the first
      // data frame.
      if (!line_) set_line(true);
      idle_pending_ = true;
      start_next();
    } else {
      // The frame in progress completes (the RM: a 0 pulse on TE "sends a preamble (idle
      // line) after the current word"); then the transmitter releases the pin ("when the
      // transmitter is disabled, the output pin returns to its I/O port configuration").
      set_isr(kIsrTeack, false);
      idle_pending_ = false;
      release_line_if_done();
    }
  }
  if (re != re_seen_) {
    re_seen_ = re;
    set_isr(kIsrReack, re);
    if (!re) {
      rx_abort();                                              // the frame in progress is dropped
      if (rx_idle_event_) scheduler_.cancel(*rx_idle_event_);  // the receiver stopped: no idle-line detection
      rx_idle_event_.reset();
    }
  }
  update_irq();
}

void Usart::disable() {
  // Clearing UE stops the prescalers and outputs at once and discards what was going on; the
  // configuration stays, every status flag returns to its reset value.
  stop(sync_);
  stop(load_);
  stop(shift_timer_);
  rx_abort();
  if (rx_idle_event_) scheduler_.cancel(*rx_idle_event_);
  rx_idle_event_.reset();
  if (shift_ == Shift::Busy) {
    UsartFrame abort;
    abort.kind = UsartFrame::Kind::Abort;
    abort.start = scheduler_.now();
    frames_.emit(abort);
  }
  shift_ = Shift::Free;
  tdr_full_ = false;
  idle_pending_ = false;
  break_pending_ = false;
  te_seen_ = false;
  re_seen_ = false;
  regs_[kIsr] = isr_reset_;
  set_line(std::nullopt);
  update_irq();
}

void Usart::kernel_clock_changed() {
  retime(sync_);
  retime(load_);
  retime(shift_timer_);
  rx_catch_up();  // the samples due so far, at the old rate
  retime(rx_timer_);
  start_next();  // a frame that could not start without a clock
  update_irq();
}

// --- kernel clock countdowns ---

std::uint64_t Usart::units_rate() const { return kUnitsPerCycle * kernel_clock_.hz(); }

void Usart::start(Countdown& c, std::uint64_t units, void (Usart::*fire)()) {
  c.active = true;
  c.since = scheduler_.now();
  c.done = 0;
  c.target = units;
  c.rate = units_rate();
  c.fire = fire;
  arm(c);
}

void Usart::arm(Countdown& c) {
  if (c.event) scheduler_.cancel(*c.event);
  c.event.reset();
  if (!c.active || c.rate == 0) return;  // a stopped clock: kernel_clock_changed() goes on
  const Time when = c.since + cycles_to_time(c.target - std::min(c.done, c.target), c.rate);
  c.event = scheduler_.at(when, [this, &c] {
    c.event.reset();
    c.active = false;
    (this->*c.fire)();
  });
}

void Usart::stop(Countdown& c) {
  if (c.event) scheduler_.cancel(*c.event);
  c.event.reset();
  c.active = false;
}

void Usart::retime(Countdown& c) {
  if (!c.active) return;
  const std::uint64_t rate = units_rate();
  if (rate == c.rate) return;
  const Time now = scheduler_.now();
  c.done = std::min(c.target, c.done + units_within(now - c.since, c.rate));
  c.since = now;
  c.rate = rate;
  arm(c);
}

// --- transmitter ---

void Usart::start_next() {
  if (shift_ != Shift::Free || !enabled() || !te_seen_) return;
  if (idle_pending_) {
    if (begin_frame(UsartFrame::Kind::Idle, 0)) idle_pending_ = false;
    return;
  }
  if (break_pending_) {
    if (begin_frame(UsartFrame::Kind::Break, 0)) break_pending_ = false;
    return;
  }
  if (tdr_full_ && begin_frame(UsartFrame::Kind::Data, tdr_)) {
    // The word left TDR for the shift register: TDR is empty again.
    tdr_full_ = false;
    set_isr(kIsrTxe, true);
  }
}

bool Usart::begin_frame(UsartFrame::Kind kind, std::uint16_t word) {
  const std::uint64_t rate = units_rate();
  if (rate == 0 || usartdiv() < kMinUsartdiv) return false;
  const std::uint64_t bit = bit_units();

  UsartFrame frame;
  frame.kind = kind;
  frame.word_bits = word_bits();
  frame.stop_half_bits = kind == UsartFrame::Kind::Break ? 2 * kBreakStopBits : stop_half_bits();
  frame.parity = (regs_[kCr1] & kCr1Pce) != 0;
  frame.start = scheduler_.now();
  const std::uint64_t stop_at = bit * (1 + frame.word_bits);
  frame_units_ = stop_at + bit / 2 * frame.stop_half_bits;
  frame.bit_time = cycles_to_time(bit, rate);
  frame.duration = cycles_to_time(frame_units_, rate);

  const std::uint16_t all = static_cast<std::uint16_t>((1u << frame.word_bits) - 1);
  if (kind == UsartFrame::Kind::Data) {
    std::uint16_t w = word & all;
    if (frame.parity) {
      // The parity bit replaces the word's MSB: even parity (PS=0) makes the number of ones
      // even, odd parity (PS=1) odd.
      const std::uint16_t data_mask = static_cast<std::uint16_t>(all >> 1);
      const unsigned ones = static_cast<unsigned>(std::popcount(static_cast<unsigned>(w & data_mask)));
      const bool odd = (regs_[kCr1] & kCr1Ps) != 0;
      const unsigned p = (ones & 1u) ^ (odd ? 1u : 0u);
      w = static_cast<std::uint16_t>((w & data_mask) | (p << (frame.word_bits - 1)));
    }
    frame.word = w;
  } else if (kind == UsartFrame::Kind::Idle) {
    frame.word = all;
  }

  // The line's level changes: the start bit, the word LSB first (a break: all low), the stop
  // bits high. An idle frame has none.
  edge_count_ = 0;
  if (kind != UsartFrame::Kind::Idle) {
    bool level = true;
    for (unsigned i = 0; i <= frame.word_bits + 1; ++i) {
      bool high = i == frame.word_bits + 1;  // the stop bits
      if (kind == UsartFrame::Kind::Data && i > 0 && !high) high = ((frame.word >> (i - 1)) & 1u) != 0;
      if (high == level) continue;
      level = high;
      edges_[edge_count_++] = {bit * i, high};
    }
  }

  shift_ = Shift::Busy;
  shifting_ = kind;
  frames_.emit(frame);
  next_edge_ = 0;
  while (next_edge_ < edge_count_ && edges_[next_edge_].at == 0) set_line(edges_[next_edge_++].high);
  start(shift_timer_, next_edge_ < edge_count_ ? edges_[next_edge_].at : frame_units_, &Usart::next_edge);
  return true;
}

void Usart::next_edge() {
  if (next_edge_ >= edge_count_) {
    end_frame();
    return;
  }
  const Edge& e = edges_[next_edge_++];
  set_line(e.high);
  // SBKF falls "during the stop bit of break transmission": as the stop bits begin.
  if (shifting_ == UsartFrame::Kind::Break && e.high) {
    set_isr(kIsrSbkf, false);
    update_irq();
  }
  // The next target, from the same start, so that edges fall at whole-frame positions.
  shift_timer_.active = true;
  shift_timer_.target = next_edge_ < edge_count_ ? edges_[next_edge_].at : frame_units_;
  arm(shift_timer_);
}

void Usart::end_frame() {
  if (faults.tx_stuck) {  // the frame never completes: the shift register stays busy
    shift_timer_.active = false;
    return;
  }
  const UsartFrame::Kind done = shifting_;
  shift_ = Shift::Free;
  // TC rises at the end of a frame with data when no further word waits in TDR.
  const bool complete = done == UsartFrame::Kind::Data && !tdr_full_;
  start_next();
  if (complete) set_isr(kIsrTc, true);
  release_line_if_done();
  update_irq();
}

void Usart::set_line(std::optional<bool> output) {
  if (output == line_) return;
  line_ = output;
  if (output)
    tx_.put(*output);  // the level first, then the drive: no glitch on the pin
  else
    tx_.release();
}

void Usart::release_line_if_done() {
  if (!te_seen_ && shift_ != Shift::Busy) set_line(std::nullopt);
}

// --- receiver ---

bool Usart::receiver_ready() const { return enabled() && re_seen_ && units_rate() != 0 && usartdiv() >= kMinUsartdiv; }

std::uint64_t Usart::rx_sample_units() const { return bit_units() / ((regs_[kCr1] & kCr1Over8) ? 8 : 16); }

void Usart::rx_input(bool level) {
  if (level == rx_level_) return;
  rx_level_ = level;
  rx_edges_[rx_edge_next_] = {scheduler_.now(), level};
  rx_edge_next_ = (rx_edge_next_ + 1) % rx_edges_.size();
  rx_edge_count_ = std::min(rx_edge_count_ + 1, rx_edges_.size());
  if (level) return;
  if (rx_busy_) {
    // With 2 stop bits the word moves at the end of the first one, after its samples: the
    // receiver looks for a start bit again already. (With 0.5 stop bit it looks again only once
    // the half bit is over, and an edge before that is no start: the line is low by then.)
    if (stop_half_bits() == 4 && rx_timer_.active && rx_units_done() >= rx_sample_at(rx_last_sample()))
      rx_next_start_ = scheduler_.now();
    return;
  }
  if (receiver_ready()) rx_begin(scheduler_.now());
}

bool Usart::rx_level_at(Time t) const {
  for (std::size_t k = 0; k < rx_edge_count_; ++k) {
    const RxEdge& e = rx_edges_[(rx_edge_next_ + rx_edges_.size() - 1 - k) % rx_edges_.size()];
    if (e.at <= t) return e.level;
  }
  if (rx_edge_count_ == 0) return rx_level_;
  // Before the oldest change kept, the line had the other level.
  return !rx_edges_[(rx_edge_next_ + rx_edges_.size() - rx_edge_count_) % rx_edges_.size()].level;
}

// The end of sample trio `i` (0 the start bit, 1..M the word, M + 1 the first stop bit), in
// units from the start bit's falling edge.
std::uint64_t Usart::rx_sample_at(unsigned i) const { return bit_units() * i + bit_units() / 2 + rx_sample_units(); }

// The last trio sampled: the first stop bit's, but with 0.5 stop bit (not sampled) the word's last.
unsigned Usart::rx_last_sample() const { return stop_half_bits() == 1 ? word_bits() : word_bits() + 1; }

// When the word moves to RDR, in units from the edge.
std::uint64_t Usart::rx_end_units() const {
  const std::uint64_t bit = bit_units();
  switch (stop_half_bits()) {
    case 1: return bit * (word_bits() + 1) + bit / 2;  // 0.5 stop bit: at its end
    case 4: return bit * (word_bits() + 2);            // 2: "set at the end of the first stop bit"
    default: return rx_sample_at(word_bits() + 1);     // 1 and 1.5: as the stop bit is sampled
  }
}

std::uint64_t Usart::rx_units_done() const {
  const Countdown& c = rx_timer_;
  return std::min(c.target, c.done + units_within(scheduler_.now() - c.since, c.rate));
}

void Usart::rx_begin(Time edge) {
  rx_busy_ = true;
  rx_bit_ = 0;
  rx_word_ = 0;
  rx_noise_ = false;
  rx_framing_ = false;
  rx_next_start_.reset();
  // A start bit: the line is no longer idle.
  if (rx_idle_event_) scheduler_.cancel(*rx_idle_event_);
  rx_idle_event_.reset();
  // The samples count from the falling edge (the chip's start bit detection is itself sampled
  // at 16 or 8 times the baud; the model takes the edge as it is). Two events per frame: the
  // start bit's samples (a false start ends the frame there), then the moment the word moves;
  // the samples in between are read back from the line's recorded changes at their times.
  start(rx_timer_, rx_sample_at(0), &Usart::rx_start_checked);
  rx_timer_.since = edge;
  arm(rx_timer_);
}

void Usart::rx_take_samples(std::uint64_t upto) {
  // Each trio's time on the countdown's present segment: the clock changes (kernel_clock_changed)
  // take the samples due before them first, at the old rate.
  const Countdown& c = rx_timer_;
  const unsigned m = word_bits();
  const unsigned last = rx_last_sample();
  for (; rx_busy_ && rx_bit_ <= last && rx_sample_at(rx_bit_) <= upto; ++rx_bit_) {
    const std::uint64_t at = rx_sample_at(rx_bit_);
    if (c.rate == 0) return;
    const Time t = c.since + cycles_to_time(at - std::min(c.done, at), c.rate);
    const Time spacing = cycles_to_time(rx_sample_units(), c.rate);
    const bool s1 = rx_level_at(t >= 2 * spacing ? t - 2 * spacing : 0);
    const bool s2 = rx_level_at(t >= spacing ? t - spacing : 0);
    const bool s3 = rx_level_at(t);
    const bool high = (s1 ? 1 : 0) + (s2 ? 1 : 0) + (s3 ? 1 : 0) >= 2;
    rx_noise_ = rx_noise_ || !(s1 == s2 && s2 == s3);
    if (rx_bit_ == 0) {
      if (high) {  // a false start: back to looking for a falling edge
        rx_busy_ = false;
        stop(rx_timer_);
        return;
      }
    } else if (rx_bit_ <= m) {
      if (high) rx_word_ = static_cast<std::uint16_t>(rx_word_ | (1u << (rx_bit_ - 1)));
    } else {
      rx_framing_ = !high;
    }
  }
}

void Usart::rx_catch_up() {
  if (rx_busy_ && rx_timer_.active) rx_take_samples(rx_units_done());
}

void Usart::rx_start_checked() {
  rx_take_samples(rx_sample_at(0));
  if (!rx_busy_) return;
  rx_timer_.active = true;
  rx_timer_.target = rx_end_units();
  rx_timer_.fire = &Usart::rx_complete;
  arm(rx_timer_);
}

void Usart::rx_complete() {
  rx_take_samples(rx_end_units());
  rx_busy_ = false;
  const std::optional<Time> next = std::exchange(rx_next_start_, std::nullopt);
  receive(rx_word_, rx_framing_, rx_noise_);
  if (next && !rx_level_ && receiver_ready()) rx_begin(*next);
}

void Usart::rx_abort() {
  stop(rx_timer_);
  rx_busy_ = false;
  rx_next_start_.reset();
}

bool Usart::receive(std::uint16_t word, bool framing_error, bool noise) {
  if (!enabled() || !re_seen_) return false;
  const unsigned bits = word_bits();
  const std::uint16_t w = static_cast<std::uint16_t>(word & ((1u << bits) - 1));
  if (regs_[kIsr] & kIsrRxne) {
    if (regs_[kCr3] & kCr3Ovrdis)
      regs_[kRdr] = w;  // overrun detection off: the new word overwrites RDR
    else
      set_isr(kIsrOre, true);  // overrun: RDR keeps the unread word, the new one is lost
  } else {
    regs_[kRdr] = w;
    set_isr(kIsrRxne, true);
  }
  if (regs_[kCr1] & kCr1Pce) {
    // The MSB of the word is the parity bit; RDR keeps it as received.
    const unsigned ones = static_cast<unsigned>(std::popcount(static_cast<unsigned>(w)));
    const bool odd = (regs_[kCr1] & kCr1Ps) != 0;
    if ((ones & 1u) != (odd ? 1u : 0u)) set_isr(kIsrPe, true);
  }
  if (framing_error) set_isr(kIsrFe, true);
  if (noise) set_isr(kIsrNf, true);
  // An idle line (one frame time without a start bit) after this frame sets IDLE; a new frame
  // restarts the detection. (Timed at the kernel clock of the frame's end.)
  if (rx_idle_event_) scheduler_.cancel(*rx_idle_event_);
  rx_idle_event_.reset();
  if (const auto frame = frame_time()) {
    rx_idle_event_ = scheduler_.after(*frame, [this] {
      rx_idle_event_.reset();
      set_isr(kIsrIdle, true);
      update_irq();
    });
  }
  update_irq();
  return true;
}

// --- helpers ---

void Usart::set_isr(std::uint32_t bits, bool on) {
  if (on)
    regs_[kIsr] |= bits;
  else
    regs_[kIsr] &= ~bits;
}

void Usart::update_irq() {
  // The DMA requests follow TXE and RXNE (see the header).
  // RM0385, "USART interrupts": each flag with its enable; ORE also with RXNEIE; FE, NF and ORE
  // with EIE. TCBGT's enable (TCBGTIE, smartcard) is not modelled.
  const std::uint32_t isr = regs_[kIsr];
  const std::uint32_t cr1 = regs_[kCr1];
  const std::uint32_t cr2 = regs_[kCr2];
  const std::uint32_t cr3 = regs_[kCr3];
  dma_tx_request_.set((cr3 & kCr3Dmat) && (isr & kIsrTxe) && enabled());
  dma_rx_request_.set((cr3 & kCr3Dmar) && (isr & kIsrRxne));
  const bool level = ((isr & kIsrTxe) && (cr1 & kCr1Txeie)) || ((isr & kIsrTc) && (cr1 & kCr1Tcie)) ||
                     ((isr & kIsrRxne) && (cr1 & kCr1Rxneie)) ||
                     ((isr & kIsrOre) && ((cr1 & kCr1Rxneie) || (cr3 & kCr3Eie))) ||
                     ((isr & kIsrIdle) && (cr1 & kCr1Idleie)) || ((isr & kIsrPe) && (cr1 & kCr1Peie)) ||
                     ((isr & (kIsrFe | kIsrNf)) && (cr3 & kCr3Eie)) || ((isr & kIsrCtsif) && (cr3 & kCr3Ctsie)) ||
                     ((isr & kIsrLbdf) && (cr2 & kCr2Lbdie)) || ((isr & kIsrRtof) && (cr1 & kCr1Rtoie)) ||
                     ((isr & kIsrEobf) && (cr1 & kCr1Eobie)) || ((isr & kIsrCmf) && (cr1 & kCr1Cmie));
  if (level == irq_.level()) return;
  irq_.set(level);
  if (level) scheduler_.request_attention();
}

unsigned Usart::word_bits() const {
  const std::uint32_t cr1 = regs_[kCr1];
  const unsigned m = ((cr1 & kCr1M1) ? 2u : 0u) | ((cr1 & kCr1M0) ? 1u : 0u);
  switch (m) {
    case 1: return 9;   // M = 01
    case 2: return 7;   // M = 10
    default: return 8;  // M = 00; 11 is not given by the RM: the model takes 8
  }
}

unsigned Usart::stop_half_bits() const {
  switch (kCr2Stop.get(regs_[kCr2])) {
    case 1: return 1;   // 0.5 stop bit
    case 2: return 4;   // 2 stop bits
    case 3: return 3;   // 1.5 stop bits
    default: return 2;  // 1 stop bit
  }
}

std::uint32_t Usart::usartdiv() const {
  const std::uint32_t brr = regs_[kBrr] & kBrrBrr;
  // Oversampling by 16: USARTDIV = BRR. By 8: BRR[2:0] holds USARTDIV[3:0] shifted right by one,
  // BRR[15:4] = USARTDIV[15:4], and BRR[3] "must be kept cleared": the RM does not say what a
  // set BRR[3] does; the model ignores it.
  if (!(regs_[kCr1] & kCr1Over8)) return brr;
  return (brr & 0xFFF0) | ((brr & 0x7) << 1);
}

// Baud = f_ck / USARTDIV with oversampling by 16, 2 f_ck / USARTDIV by 8: one bit is USARTDIV or
// USARTDIV / 2 kernel clock cycles.
std::uint64_t Usart::bit_units() const {
  return (regs_[kCr1] & kCr1Over8) ? std::uint64_t{usartdiv()} * kUnitsPerCycle / 2
                                   : std::uint64_t{usartdiv()} * kUnitsPerCycle;
}

std::optional<Time> Usart::bit_time() const {
  const std::uint64_t rate = units_rate();
  if (rate == 0 || usartdiv() < kMinUsartdiv) return std::nullopt;
  return cycles_to_time(bit_units(), rate);
}

std::optional<Time> Usart::frame_time() const {
  const std::uint64_t rate = units_rate();
  if (rate == 0 || usartdiv() < kMinUsartdiv) return std::nullopt;
  const std::uint64_t bit = bit_units();
  return cycles_to_time(bit * (1 + word_bits()) + bit / 2 * stop_half_bits(), rate);
}

std::uint32_t Usart::isr() const { return regs_[kIsr]; }
bool Usart::transmitter_busy() const { return shift_ == Shift::Busy; }
std::optional<bool> Usart::tx_output() const { return line_; }

}  // namespace sim::periph
