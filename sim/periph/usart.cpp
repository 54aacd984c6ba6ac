#include "periph/usart.h"

#include <bit>
#include <stdexcept>

namespace sim::periph {

using namespace usart;

namespace {

// --- timing (RM0385 31.5) ---
// TE and RE cross from the bus clock domain into the kernel clock domain before the
// transmitter and receiver act on them and TEACK / REACK report them. The RM gives no figure;
// the model takes 2 kernel clock cycles. A pulse on TE shorter than that is not seen, as on the
// chip (the RM asks software to wait for TEACK to make an idle frame).
constexpr std::uint64_t kEnableSyncCycles = 2;
// A word written to TDR while the shift register is free moves into it on the next kernel clock
// cycle.
constexpr std::uint64_t kTdrLoadCycles = 1;
// USARTDIV must be at least 16 (RM0385 31.5.4); below that the model sends nothing.
constexpr std::uint32_t kMinUsartdiv = 16;

// ISR reset 0x020000C0: TXE and TC set (TDR and the shift register empty), TCBGT set.
constexpr std::uint32_t kIsrReset = kIsrTxe | kIsrTc | kIsrTcbgt;
// ICR bits that clear the ISR flag at the same position.
constexpr std::uint32_t kIcrSamePosition = mask_of(kIcrFields, Access::WriteOnly) & ~std::uint32_t{kIcrTcbgtcf};

}  // namespace

const Usart::Table Usart::kTable = {{
    {kCr1, "CR1", 0, kCr1Fields, &Usart::write_cr1},
    {kCr2, "CR2", 0, kCr2Fields, &Usart::write_control},
    {kCr3, "CR3", 0, kCr3Fields, &Usart::write_control},
    {kBrr, "BRR", 0, kBrrFields},
    {kGtpr, "GTPR", 0, kGtprFields},
    {kRtor, "RTOR", 0, kRtorFields},
    {kRqr, "RQR", 0, kRqrFields, &Usart::write_rqr},
    {kIsr, "ISR", kIsrReset, kIsrFields},
    {kIcr, "ICR", 0, kIcrFields, &Usart::write_icr},
    {kRdr, "RDR", 0, kRdrFields, nullptr, &Usart::read_rdr},
    {kTdr, "TDR", 0, kTdrFields, &Usart::write_tdr},
}};

Usart::Usart(Scheduler& scheduler, std::string name, IrqLine irq, std::function<std::uint64_t()> kernel_clock_hz)
    : scheduler_(scheduler),
      name_(std::move(name)),
      irq_(irq),
      kernel_clock_hz_(std::move(kernel_clock_hz)),
      regs_(kTable, kSize) {
  if (!kernel_clock_hz_) throw std::invalid_argument(name_ + ": no kernel clock given");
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

bool Usart::locked(std::uint8_t lock) const { return lock == kWhileEnabled && (regs_[kCr1] & kCr1Ue); }

void Usart::write_cr1(std::uint32_t old, std::uint32_t, std::uint32_t) {
  const std::uint32_t cr1 = regs_[kCr1];
  const bool ue = (cr1 & kCr1Ue) != 0;
  if ((old & kCr1Ue) && !ue) {
    disable();
    return;
  }
  const bool te_old = (old & kCr1Ue) && (old & kCr1Te);
  const bool re_old = (old & kCr1Ue) && (old & kCr1Re);
  const bool te = ue && (cr1 & kCr1Te);
  const bool re = ue && (cr1 & kCr1Re);
  if (te != te_old || re != re_old) sync_enables(te, re);
  update_irq();
}

void Usart::write_control(std::uint32_t, std::uint32_t, std::uint32_t) { update_irq(); }

void Usart::write_rqr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  if (value & kRqrRxfrq) set_isr(kIsrRxne, false);  // receive data flush: RXNE cleared, the word dropped
  if ((value & kRqrSbkrq) && (regs_[kCr1] & kCr1Ue) && (regs_[kCr1] & kCr1Te)) {
    // Send break: SBKF is set now, the break character goes out after the frame in progress.
    set_isr(kIsrSbkf, true);
    break_pending_ = true;
    start_next();
  }
  update_irq();
}

void Usart::write_icr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  std::uint32_t clear = value & kIcrSamePosition;
  if (value & kIcrTcbgtcf) clear |= kIsrTcbgt;
  regs_[kIsr] &= ~clear;
  update_irq();
}

void Usart::write_tdr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  // A write to TDR clears TXE and TC. A word written while TDR is still full replaces it.
  tdr_ = static_cast<std::uint16_t>(value & kTdrTdr);
  tdr_full_ = true;
  set_isr(kIsrTxe | kIsrTc, false);
  if (shift_ == Shift::Free) {
    const std::uint64_t hz = kernel_clock_hz_();
    if (hz != 0) {
      shift_ = Shift::Loading;
      shift_event_ = scheduler_.after(cycles_to_time(kTdrLoadCycles, hz), [this] {
        shift_event_.reset();
        shift_ = Shift::Free;
        start_next();
        update_irq();
      });
    }
  }
  update_irq();
}

void Usart::read_rdr() {
  set_isr(kIsrRxne, false);
  update_irq();
}

// --- enables ---

void Usart::sync_enables(bool te, bool re) {
  // Only the latest state crosses: a pulse shorter than the synchronisation is lost.
  if (sync_event_) scheduler_.cancel(*sync_event_);
  sync_event_.reset();
  const std::uint64_t hz = kernel_clock_hz_();
  if (hz == 0) return;  // no kernel clock: the enables never reach the kernel domain
  sync_event_ = scheduler_.after(cycles_to_time(kEnableSyncCycles, hz), [this, te, re] {
    sync_event_.reset();
    if (te != te_seen_) {
      te_seen_ = te;
      if (te) {
        if (!faults.no_teack) set_isr(kIsrTeack, true);
        // Setting TE sends an idle frame before the first data frame.
        idle_pending_ = true;
        start_next();
      } else {
        set_isr(kIsrTeack, false);
        idle_pending_ = false;
        break_pending_ = false;
      }
    }
    if (re != re_seen_) {
      re_seen_ = re;
      set_isr(kIsrReack, re);
      if (!re && rx_idle_event_) {
        scheduler_.cancel(*rx_idle_event_);  // the receiver stopped: no idle-line detection
        rx_idle_event_.reset();
      }
    }
    update_irq();
  });
}

void Usart::disable() {
  // Clearing UE stops the prescalers and outputs at once and discards what was going on; the
  // configuration stays, every status flag returns to its reset value.
  if (sync_event_) scheduler_.cancel(*sync_event_);
  sync_event_.reset();
  if (shift_event_) scheduler_.cancel(*shift_event_);
  shift_event_.reset();
  if (rx_idle_event_) scheduler_.cancel(*rx_idle_event_);
  rx_idle_event_.reset();
  if (shift_ == Shift::Busy) {
    UsartFrame abort;
    abort.kind = UsartFrame::Kind::Abort;
    abort.start = scheduler_.now();
    for (auto& listener : listeners_) listener(abort);
  }
  shift_ = Shift::Free;
  tdr_full_ = false;
  idle_pending_ = false;
  break_pending_ = false;
  te_seen_ = false;
  re_seen_ = false;
  regs_[kIsr] = kIsrReset;
  update_irq();
}

// --- transmitter ---

void Usart::start_next() {
  if (shift_ != Shift::Free || !(regs_[kCr1] & kCr1Ue) || !te_seen_) return;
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
  const std::uint64_t hz = kernel_clock_hz_();
  const std::uint32_t div = usartdiv();
  if (hz == 0 || div < kMinUsartdiv) return false;
  const std::uint64_t bit_hz = hz * bit_clock_multiplier();

  UsartFrame frame;
  frame.kind = kind;
  frame.word_bits = word_bits();
  frame.stop_half_bits = stop_half_bits();
  frame.parity = (regs_[kCr1] & kCr1Pce) != 0;
  frame.start = scheduler_.now();
  frame.bit_time = cycles_to_time(div, bit_hz);
  const std::uint64_t half_bits = 2 * (1 + frame.word_bits) + frame.stop_half_bits;
  frame.duration = cycles_to_time(std::uint64_t{div} * half_bits, 2 * bit_hz);

  const std::uint16_t all = static_cast<std::uint16_t>((1u << frame.word_bits) - 1);
  switch (kind) {
    case UsartFrame::Kind::Data: {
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
      break;
    }
    case UsartFrame::Kind::Idle: frame.word = all; break;
    default: frame.word = 0; break;
  }

  shift_ = Shift::Busy;
  shifting_ = kind;
  for (auto& listener : listeners_) listener(frame);
  shift_event_ = scheduler_.at(frame.start + frame.duration, [this] { end_frame(); });
  return true;
}

void Usart::end_frame() {
  shift_event_.reset();
  if (faults.tx_stuck) return;  // the frame never completes: the shift register stays busy
  const UsartFrame::Kind done = shifting_;
  shift_ = Shift::Free;
  if (done == UsartFrame::Kind::Break) set_isr(kIsrSbkf, false);
  // TC rises at the end of a frame with data when no further word waits in TDR.
  const bool complete = done == UsartFrame::Kind::Data && !tdr_full_;
  start_next();
  if (complete) set_isr(kIsrTc, true);
  update_irq();
}

// --- receiver ---

bool Usart::receive(std::uint16_t word, bool framing_error) {
  if (!(regs_[kCr1] & kCr1Ue) || !re_seen_) return false;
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
  // An idle line (one frame time without a start bit) after this frame sets IDLE; a new frame
  // restarts the detection.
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
  const std::uint32_t isr = regs_[kIsr];
  const std::uint32_t cr1 = regs_[kCr1];
  const std::uint32_t cr2 = regs_[kCr2];
  const std::uint32_t cr3 = regs_[kCr3];
  const bool level = ((isr & kIsrTxe) && (cr1 & kCr1Txeie)) || ((isr & kIsrTc) && (cr1 & kCr1Tcie)) ||
                     ((isr & kIsrRxne) && (cr1 & kCr1Rxneie)) ||
                     ((isr & kIsrOre) && ((cr1 & kCr1Rxneie) || (cr3 & kCr3Eie))) ||
                     ((isr & kIsrIdle) && (cr1 & kCr1Idleie)) || ((isr & kIsrPe) && (cr1 & kCr1Peie)) ||
                     ((isr & (kIsrFe | kIsrNf)) && (cr3 & kCr3Eie)) || ((isr & kIsrCtsif) && (cr3 & kCr3Ctsie)) ||
                     ((isr & kIsrLbdf) && (cr2 & kCr2Lbdie)) || ((isr & kIsrRtof) && (cr1 & kCr1Rtoie)) ||
                     ((isr & kIsrEobf) && (cr1 & kCr1Eobie)) || ((isr & kIsrCmf) && (cr1 & kCr1Cmie));
  if (level == irq_level_) return;
  irq_level_ = level;
  irq_.set(level);
  if (level) scheduler_.request_attention();
}

unsigned Usart::word_bits() const {
  const std::uint32_t cr1 = regs_[kCr1];
  const unsigned m = ((cr1 & kCr1M1) ? 2u : 0u) | ((cr1 & kCr1M0) ? 1u : 0u);
  switch (m) {
    case 1: return 9;  // M = 01
    case 2: return 7;  // M = 10
    default: return 8; // M = 00 (11 is reserved)
  }
}

unsigned Usart::stop_half_bits() const {
  switch (kCr2Stop.get(regs_[kCr2])) {
    case 1: return 1;  // 0.5 stop bit
    case 2: return 4;  // 2 stop bits
    case 3: return 3;  // 1.5 stop bits
    default: return 2; // 1 stop bit
  }
}

std::uint32_t Usart::usartdiv() const {
  const std::uint32_t brr = regs_[kBrr] & kBrrBrr;
  // Oversampling by 16: USARTDIV = BRR. By 8: BRR[2:0] holds USARTDIV[3:0] shifted right by one
  // (BRR[3] must stay clear), BRR[15:4] = USARTDIV[15:4].
  if (!(regs_[kCr1] & kCr1Over8)) return brr;
  return (brr & 0xFFF0) | ((brr & 0x7) << 1);
}

// Bit time = USARTDIV / f_ck with oversampling by 16, USARTDIV / (2 f_ck) by 8.
std::uint64_t Usart::bit_clock_multiplier() const { return (regs_[kCr1] & kCr1Over8) ? 2 : 1; }

std::optional<Time> Usart::bit_time() const {
  const std::uint64_t hz = kernel_clock_hz_();
  const std::uint32_t div = usartdiv();
  if (hz == 0 || div < kMinUsartdiv) return std::nullopt;
  return cycles_to_time(div, hz * bit_clock_multiplier());
}

std::optional<Time> Usart::frame_time() const {
  const std::uint64_t hz = kernel_clock_hz_();
  const std::uint32_t div = usartdiv();
  if (hz == 0 || div < kMinUsartdiv) return std::nullopt;
  const std::uint64_t half_bits = 2 * (1 + word_bits()) + stop_half_bits();
  return cycles_to_time(std::uint64_t{div} * half_bits, 2 * hz * bit_clock_multiplier());
}

std::uint32_t Usart::isr() const { return regs_[kIsr]; }
bool Usart::transmitter_busy() const { return shift_ == Shift::Busy; }

void Usart::add_frame_listener(FrameListener listener) { listeners_.push_back(std::move(listener)); }

}  // namespace sim::periph
