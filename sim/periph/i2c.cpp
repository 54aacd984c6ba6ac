#include "periph/i2c.h"

#include <algorithm>
#include <utility>

namespace sim::periph {

using namespace i2c;

namespace {

// ISR's flags that PE 0 leaves alone (RM0385, "I2C initialization", software reset).
constexpr std::uint32_t kIsrKeptBySoftwareReset = kIsrPecerr | kIsrTimeout | kIsrAlert;
constexpr std::uint32_t kCr2Requests = kCr2Start | kCr2Stop | kCr2Nack;
// The fields of a transfer the manual says not to change while START is set.
constexpr std::uint32_t kCr2Transfer = kCr2Sadd | kCr2RdWrn | kCr2Add10 | kCr2Head10r | kCr2Nbytes;

}  // namespace

const I2c::Table I2c::kTable = {{
    {kCr1, "CR1", 0, kCr1Fields, &I2c::write_cr1},
    {kCr2, "CR2", 0, kCr2Fields, &I2c::write_cr2},
    {kOar1, "OAR1", 0, kOar1Fields},
    {kOar2, "OAR2", 0, kOar2Fields},
    {kTimingr, "TIMINGR", 0, kTimingrFields, &I2c::write_timingr},
    {kTimeoutr, "TIMEOUTR", 0, kTimeoutrFields},
    {kIsr, "ISR", kIsrTxe, kIsrFields, &I2c::write_isr},
    {kIcr, "ICR", 0, kIcrFields, &I2c::write_icr},
    {kPecr, "PECR", 0, kPecrFields},
    {kRxdr, "RXDR", 0, kRxdrFields, nullptr, &I2c::read_rxdr},
    {kTxdr, "TXDR", 0, kTxdrFields, &I2c::write_txdr},
}};

I2c::I2c(Scheduler& scheduler, std::string name)
    : scl(name + "_SCL", true),
      sda(name + "_SDA", true),
      event_irq(name + "_EV"),
      error_irq(name + "_ER"),
      tx_dma(name + "_TX"),
      rx_dma(name + "_RX"),
      scheduler_(scheduler),
      name_(std::move(name)),
      regs_(kTable, kSize) {
  scl.in.subscribe([this](bool) { input_changed(); });
  sda.in.subscribe([this](bool) { input_changed(); });
  clock.subscribe([this](std::uint64_t hz) {
    if (hz == 0) return;
    seen_scl_ = scl.in.level();  // the input stage starts again from the lines as they are
    seen_sda_ = sda.in.level();
    master_try_start();
  });
  drive();
  update();
}

void I2c::reset() {
  software_reset();
  regs_.reset();
  txdr_ = 0;
  bus_free_at_ = 0;
  update();
}

bool I2c::locked(std::uint8_t lock) const {
  switch (lock) {
    case kWhileEnabled: return enabled();
    case kWhileOa1Enabled: return (regs_[kOar1] & kOar1Oa1en) != 0;
    case kWhileOa2Enabled: return (regs_[kOar2] & kOar2Oa2en) != 0;
    case kWhileTxdrFull: return !isr_has(kIsrTxe);
    default: return false;
  }
}

// --- registers ---

void I2c::write_cr1(std::uint32_t old, std::uint32_t, std::uint32_t) {
  const bool was_on = (old & kCr1Pe) != 0;
  if (was_on && !enabled()) software_reset();
  if (!was_on && enabled()) {
    ++input_generation_;
    seen_scl_ = scl.in.level();
    seen_sda_ = sda.in.level();
    drive();
  }
  update();
}

void I2c::write_cr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  std::uint32_t& c = regs_[kCr2];
  // START, STOP, NACK: a 0 written has no effect; with PE 0 the hardware keeps them clear.
  c |= old & kCr2Requests;
  if (!enabled()) c &= ~kCr2Requests;
  const std::uint32_t set = c & ~old;
  if ((old & kCr2Start) && ((old ^ c) & kCr2Transfer))
    notice_once("cr2-start", "CR2: the transfer's address, direction or NBYTES changed while START is set (RM0385: "
                             "not allowed)");
  if (isr_has(kIsrTcr) && (mask & kCr2Nbytes) && kCr2Nbytes.get(value) != 0) {
    // "TCR is cleared by software when NBYTES is written to a non-zero value": the next chunk
    set_isr(kIsrTcr, false);
    m_count_ = 0;
    master_resume();
  }
  if (set & kCr2Start) {
    if (isr_has(kIsrTc)) {
      set_isr(kIsrTc, false);
      m_restart_now_ = true;  // the new CR2's transfer, after a repeated START
      master_resume();
    } else if (m_state_ != MasterState::Idle && m_state_ != MasterState::WaitBus) {
      m_restart_asked_ = true;  // a repeated START after the present NBYTES
    } else {
      master_try_start();
    }
  }
  if (set & kCr2Stop) {
    if (isr_has(kIsrTc)) {
      set_isr(kIsrTc, false);
      m_stop_asked_ = true;
      master_resume();
    } else if (m_state_ != MasterState::Idle && m_state_ != MasterState::WaitBus) {
      m_stop_asked_ = true;  // after the byte in progress
    }
  }
  update();
}

void I2c::write_timingr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  if (enabled() && old != regs_[kTimingr])
    notice_once("timingr", "TIMINGR written while PE is 1 (RM0385: configure it while the I2C is disabled)");
}

void I2c::write_isr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  if (value & kIsrTxe) {  // a 1 flushes TXDR
    txdr_ = 0;
    set_isr(kIsrTxe, true);
  }
  if ((value & kIsrTxis) && (cr1() & kCr1Nostretch)) set_isr(kIsrTxis, true);
  update();
}

void I2c::write_icr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  const std::uint32_t clear =
      value & (kIsrAddr | kIsrNackf | kIsrStopf | kIsrBerr | kIsrArlo | kIsrOvr | kIsrPecerr | kIsrTimeout | kIsrAlert);
  set_isr(clear, false);
  if (value & kIsrAddr) {
    regs_[kCr2] &= ~kCr2Start;  // "START ... can also be cleared by software by writing 1 to ADDRCF"
    slave_hold_done();
  }
  update();
}

void I2c::write_txdr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  if (!isr_has(kIsrTxe)) {
    notice_once("txdr-full", "TXDR written while TXE is 0 (RM0385: written only when TXE = 1): ignored");
    return;
  }
  txdr_ = static_cast<std::uint8_t>(value);
  set_isr(kIsrTxe | kIsrTxis, false);
  master_resume();
  slave_hold_done();
  update();
}

void I2c::read_rxdr() {
  if (!isr_has(kIsrRxne)) return;
  set_isr(kIsrRxne, false);
  master_resume();
  slave_hold_done();
  update();
}

void I2c::set_isr(std::uint32_t bits, bool on) {
  std::uint32_t& s = regs_[kIsr];
  s = on ? (s | bits) : (s & ~bits);
}

void I2c::update() {
  const std::uint32_t s = regs_[kIsr];
  const std::uint32_t c = cr1();
  const bool ev = ((c & kCr1Txie) && (s & kIsrTxis)) || ((c & kCr1Rxie) && (s & kIsrRxne)) ||
                  ((c & kCr1Addrie) && (s & kIsrAddr)) || ((c & kCr1Nackie) && (s & kIsrNackf)) ||
                  ((c & kCr1Stopie) && (s & kIsrStopf)) || ((c & kCr1Tcie) && (s & (kIsrTc | kIsrTcr)));
  const bool er = (c & kCr1Errie) && (s & (kIsrBerr | kIsrArlo | kIsrOvr | kIsrPecerr | kIsrTimeout | kIsrAlert));
  event_irq.set(ev);
  error_irq.set(er);
  tx_dma.set((c & kCr1Txdmaen) && (s & kIsrTxis));
  rx_dma.set((c & kCr1Rxdmaen) && (s & kIsrRxne));
}

void I2c::software_reset() {
  master_cancel();
  if (s_event_) scheduler_.cancel(*s_event_);
  s_event_.reset();
  ++input_generation_;
  m_state_ = MasterState::Idle;
  m_sda_low_ = m_scl_low_ = false;
  m_stop_asked_ = m_restart_asked_ = m_restart_now_ = m_nacked_ = m_byte_open_ = m_own_condition_ = false;
  s_state_ = SlaveState::Idle;
  s_sda_low_ = s_scl_low_ = s_wait_ = s_addressed_ = s_ten_header_ = false;
  regs_[kIsr] = (regs_[kIsr] & kIsrKeptBySoftwareReset) | kIsrTxe;
  regs_[kCr2] &= ~kCr2Requests;
  txdr_ = 0;
  drive();
  update();
}

// --- timing ---

std::uint64_t I2c::presc() const { return kTimingrPresc.get(regs_[kTimingr]) + 1u; }
std::uint64_t I2c::scll_cycles() const { return (kTimingrScll.get(regs_[kTimingr]) + 1u) * presc(); }
std::uint64_t I2c::sclh_cycles() const { return (kTimingrSclh.get(regs_[kTimingr]) + 1u) * presc(); }
std::uint64_t I2c::sdadel_cycles() const { return kTimingrSdadel.get(regs_[kTimingr]) * presc(); }
std::uint64_t I2c::scldel_cycles() const { return (kTimingrScldel.get(regs_[kTimingr]) + 1u) * presc(); }

Time I2c::after_cycles(Time from, std::uint64_t cycles) const {
  return clock.running() ? from + cycles_to_time(cycles, clock.hz()) : from;
}

std::optional<Time> I2c::scl_low_time() const {
  if (!clock.running()) return std::nullopt;
  return cycles_to_time(scll_cycles(), clock.hz());
}
std::optional<Time> I2c::scl_high_time() const {
  if (!clock.running()) return std::nullopt;
  return cycles_to_time(sclh_cycles(), clock.hz());
}
std::optional<Time> I2c::input_delay() const {
  if (!clock.running()) return std::nullopt;
  const Time filter = (cr1() & kCr1Anfoff) ? 0 : kAnalogFilterDelay;
  return filter + cycles_to_time(kSyncCycles + 1 + kCr1Dnf.get(cr1()), clock.hz());
}

Time I2c::seen_time(Time edge) const {
  const std::uint64_t hz = clock.hz();
  const Time filtered = edge + ((cr1() & kCr1Anfoff) ? 0 : kAnalogFilterDelay);
  // the first kernel clock edge at or after it, then the synchroniser and the digital filter
  const auto k = static_cast<std::uint64_t>((static_cast<Wide>(filtered) * hz + kS - 1) / kS);
  return cycles_to_time(k + kSyncCycles + kCr1Dnf.get(cr1()), hz);
}

// --- the lines ---

void I2c::drive() {
  if (!enabled()) {
    scl.release();
    sda.release();
    return;
  }
  scl.put(!(m_scl_low_ || s_scl_low_));
  sda.put(!(m_sda_low_ || s_sda_low_));
}

void I2c::input_changed() {
  if (!enabled() || !clock.running()) return;
  const bool l_scl = scl.in.level(), l_sda = sda.in.level();
  const std::uint64_t generation = input_generation_;
  scheduler_.at(seen_time(scheduler_.now()), [this, l_scl, l_sda, generation] {
    if (generation == input_generation_) seen(l_scl, l_sda);
  });
}

void I2c::seen(bool l_scl, bool l_sda) {
  const bool scl_rose = l_scl && !seen_scl_, scl_fell = !l_scl && seen_scl_;
  const bool sda_rose = l_sda && !seen_sda_, sda_fell = !l_sda && seen_sda_;
  seen_scl_ = l_scl;
  seen_sda_ = l_sda;
  if (l_scl && !scl_rose) {
    // SDA moving while SCL stays high: a START (falling) or a STOP (rising)
    if (sda_fell) {
      set_isr(kIsrBusy, true);
      const bool own = std::exchange(m_own_condition_, false);
      const bool mastering = m_state_ != MasterState::Idle && m_state_ != MasterState::WaitBus;
      if (!own && mastering) {
        if (m_byte_open_) set_isr(kIsrBerr, true);  // a misplaced START inside our byte
        master_lose();
      }
      if (!own) slave_start();
      update();
    } else if (sda_rose) {
      set_isr(kIsrBusy, false);
      bus_free_at_ = after_cycles(scheduler_.now(), scll_cycles());  // tBUF before the next START
      const bool own = std::exchange(m_own_condition_, false);
      if (own && m_state_ == MasterState::StopDone) {
        master_stop_seen();
      } else if (m_state_ != MasterState::Idle && m_state_ != MasterState::WaitBus) {
        if (m_byte_open_) set_isr(kIsrBerr, true);  // a misplaced STOP inside our byte
        master_lose();
      }
      slave_stop();
      update();
    }
  }
  if (scl_rose) {
    master_high();
    slave_rise();
  }
  if (scl_fell) {
    master_low();
    slave_fall();
  }
  if (m_state_ == MasterState::WaitBus && seen_scl_ && seen_sda_) master_try_start();
}

// --- the master ---

void I2c::master_event(void (I2c::*action)(), Time at) {
  master_cancel();
  m_action_ = action;
  m_event_ = scheduler_.at(at, [this] {
    m_event_.reset();
    (this->*m_action_)();
  });
}

void I2c::master_cancel() {
  if (m_event_) scheduler_.cancel(*m_event_);
  m_event_.reset();
}

void I2c::master_try_start() {
  if (!enabled() || !clock.running() || !(cr2() & kCr2Start)) return;
  if (m_state_ != MasterState::Idle && m_state_ != MasterState::WaitBus) return;
  if (isr_has(kIsrBusy) || !seen_scl_ || !seen_sda_) {
    m_state_ = MasterState::WaitBus;  // the bus is taken, or held low
    return;
  }
  m_state_ = MasterState::Starting;
  m_stop_asked_ = m_restart_asked_ = m_restart_now_ = m_nacked_ = false;
  begin_address();
  master_event(&I2c::act_start_sda, std::max(scheduler_.now(), bus_free_at_));
}

void I2c::begin_address() {
  const std::uint32_t c = cr2();
  m_count_ = 0;
  m_bit_ = 0;
  m_slot_ = Slot::Bit;
  m_byte_open_ = true;
  m_next_byte_ = false;
  m_restart_header_ = false;
  const auto sadd = static_cast<std::uint16_t>(kCr2Sadd.get(c));
  const bool read = (c & kCr2RdWrn) != 0;
  if (c & kCr2Add10) {
    const auto header = static_cast<std::uint8_t>(0xF0 | ((sadd >> 7) & 0x06));
    if (read && (c & kCr2Head10r)) {  // the header alone, with the read bit
      m_phase_ = Phase::Header10Read;
      m_byte_ = header | 1;
    } else {
      m_phase_ = Phase::Address;
      m_byte_ = header;
    }
  } else {
    m_phase_ = Phase::Address;
    m_byte_ = static_cast<std::uint8_t>((sadd & 0xFE) | (read ? 1 : 0));
  }
}

void I2c::act_start_sda() {
  if (isr_has(kIsrBusy) || !seen_scl_ || !seen_sda_) {  // someone took the bus meanwhile
    m_state_ = MasterState::WaitBus;
    return;
  }
  m_own_condition_ = true;
  m_sda_low_ = true;
  drive();
  master_event(&I2c::act_start_scl, after_cycles(scheduler_.now(), sclh_cycles()));  // tHD;STA
}

void I2c::act_start_scl() {
  m_scl_low_ = true;
  m_state_ = MasterState::Falling;
  drive();
}

void I2c::master_low() {
  if (m_state_ != MasterState::Falling) return;
  m_low_start_ = scheduler_.now();
  master_plan(m_low_start_);
}

// What this SCL low period carries, from `from` on (its start, or the moment firmware ended a
// stretch): the next bit, the acknowledge, a STOP, a repeated START, or a stretch.
void I2c::master_plan(Time from) {
  const std::uint32_t c = cr2();
  const unsigned nbytes = kCr2Nbytes.get(c);
  if (m_next_byte_) {
    bool end = false;
    if (m_nacked_) {
      m_slot_ = Slot::Stop;
      end = true;
    } else if (m_restart_header_ || m_restart_now_) {
      m_restart_now_ = false;
      m_slot_ = Slot::Restart;
      end = true;
    } else if (m_phase_ == Phase::Write || m_phase_ == Phase::Read) {
      if (m_stop_asked_) {
        m_slot_ = Slot::Stop;
        end = true;
      } else if (m_count_ >= nbytes) {
        if (c & kCr2Reload) {
          set_isr(kIsrTcr, true);
          m_state_ = MasterState::Stretch;
          update();
          return;
        }
        if (c & kCr2Autoend) {
          m_slot_ = Slot::Stop;
        } else if (m_restart_asked_) {
          m_slot_ = Slot::Restart;
        } else {
          set_isr(kIsrTc, true);
          m_state_ = MasterState::Stretch;
          update();
          return;
        }
        end = true;
      } else if (m_phase_ == Phase::Write) {
        if (isr_has(kIsrTxe)) {  // TXDR empty: TXIS, and SCL held low until it is written
          set_isr(kIsrTxis, true);
          m_state_ = MasterState::Stretch;
          update();
          return;
        }
        m_byte_ = txdr_;
        set_isr(kIsrTxe, true);
        update();
      }
    }
    if (!end) {
      m_next_byte_ = false;
      m_bit_ = 0;
      m_slot_ = Slot::Bit;
      m_byte_open_ = true;
    }
  }
  bool release_sda = true;
  if (m_slot_ == Slot::Stop) {
    release_sda = false;
  } else if (m_slot_ == Slot::Restart) {
    release_sda = true;
  } else if (m_bit_ < 8) {
    release_sda = m_phase_ == Phase::Read || ((m_byte_ >> (7 - m_bit_)) & 1) != 0;
  } else if (m_phase_ == Phase::Read) {
    // the eighth falling edge: the byte into RXDR (SCL held while it is still full), then ACK
    // or, for the last byte of a transfer without RELOAD, NACK
    if (isr_has(kIsrRxne)) {
      m_state_ = MasterState::Stretch;
      return;
    }
    regs_[kRxdr] = m_byte_;
    set_isr(kIsrRxne, true);
    ++m_count_;
    m_ack_ = !(m_count_ >= nbytes && !(c & kCr2Reload));
    release_sda = !m_ack_;
    update();
  }
  m_state_ = MasterState::Low;
  m_plan_from_ = from;
  m_plan_release_sda_ = release_sda;
  master_event(&I2c::act_slot_sda, after_cycles(from, sdadel_cycles()));
}

void I2c::master_resume() {
  if (m_state_ != MasterState::Stretch) return;
  m_state_ = MasterState::Falling;  // (SCL is held low) plan the period again from now
  master_plan(scheduler_.now());
}

void I2c::act_slot_sda() {
  m_sda_low_ = !m_plan_release_sda_;
  drive();
  // SCL goes after max(tSCLL from the period's start, tSDADEL + tSCLDEL from the plan)
  const Time release = std::max(after_cycles(m_low_start_, scll_cycles()),
                                after_cycles(m_plan_from_, sdadel_cycles() + scldel_cycles()));
  master_event(&I2c::act_release_scl, std::max(release, scheduler_.now()));
}

void I2c::act_release_scl() {
  m_scl_low_ = false;
  m_state_ = MasterState::Released;
  drive();
}

void I2c::master_high() {
  if (m_state_ != MasterState::Released) return;
  const Time now = scheduler_.now();
  if (m_slot_ == Slot::Stop) {
    m_state_ = MasterState::StopHigh;
    master_event(&I2c::act_stop_sda, after_cycles(now, sclh_cycles()));  // tSU;STO
    return;
  }
  if (m_slot_ == Slot::Restart) {
    m_state_ = MasterState::RestartHigh;
    master_event(&I2c::act_restart_sda, after_cycles(now, sclh_cycles()));  // tSU;STA
    return;
  }
  const bool sda_high = seen_sda_;
  if (m_bit_ < 8) {
    if (m_phase_ == Phase::Read) {
      m_byte_ = static_cast<std::uint8_t>((m_byte_ << 1) | (sda_high ? 1 : 0));
    } else if (((m_byte_ >> (7 - m_bit_)) & 1) && !sda_high) {
      // we let SDA go and another device holds it low: the arbitration is lost
      set_isr(kIsrArlo, true);
      master_lose();
      update();
      return;
    }
    ++m_bit_;
  } else {
    // the acknowledge clock
    m_byte_ = 0;
    if (m_phase_ != Phase::Read) {
      const bool ack = !sda_high;
      const std::uint32_t c = cr2();
      const unsigned nbytes = kCr2Nbytes.get(c);
      const bool address = m_phase_ != Phase::Write;
      if (address) {
        // the address sequence ends with this byte unless a 10-bit address goes on
        const bool more = ack && m_phase_ == Phase::Address && (c & kCr2Add10);
        if (!more && !(ack && m_phase_ == Phase::Address10Low && (c & kCr2RdWrn))) regs_[kCr2] &= ~kCr2Start;
      }
      if (!ack) {
        set_isr(kIsrNackf, true);
        m_nacked_ = true;
      } else if (m_phase_ == Phase::Address && (c & kCr2Add10)) {
        m_phase_ = Phase::Address10Low;
        m_byte_ = static_cast<std::uint8_t>(kCr2Sadd.get(c));
      } else if (m_phase_ == Phase::Address10Low && (c & kCr2RdWrn)) {
        m_restart_header_ = true;  // a repeated START, then the header with the read bit
      } else {
        if (m_phase_ == Phase::Write) ++m_count_;
        if (address) m_phase_ = (c & kCr2RdWrn) ? Phase::Read : Phase::Write;
        // TXIS at each acknowledged byte while bytes remain and TXDR is empty
        if (m_phase_ == Phase::Write && m_count_ < nbytes && isr_has(kIsrTxe)) set_isr(kIsrTxis, true);
      }
      update();
    }
    m_next_byte_ = true;
    m_byte_open_ = false;
  }
  m_state_ = MasterState::High;
  master_event(&I2c::act_scl_low, after_cycles(now, sclh_cycles()));
}

void I2c::act_scl_low() {
  m_scl_low_ = true;
  m_state_ = MasterState::Falling;
  drive();
}

void I2c::act_stop_sda() {
  m_own_condition_ = true;
  m_sda_low_ = false;
  m_state_ = MasterState::StopDone;
  drive();
}

void I2c::act_restart_sda() {
  m_own_condition_ = true;
  m_sda_low_ = true;
  drive();
  if (m_restart_header_) {
    const auto sadd = static_cast<std::uint16_t>(kCr2Sadd.get(cr2()));
    m_phase_ = Phase::Header10Read;
    m_byte_ = static_cast<std::uint8_t>(0xF1 | ((sadd >> 7) & 0x06));
    m_restart_header_ = false;
    m_bit_ = 0;
    m_slot_ = Slot::Bit;
    m_next_byte_ = false;
    m_byte_open_ = true;
  } else {
    m_restart_asked_ = false;
    begin_address();  // the new transfer of CR2
  }
  m_state_ = MasterState::Starting;
  master_event(&I2c::act_start_scl, after_cycles(scheduler_.now(), sclh_cycles()));  // tHD;STA
}

void I2c::master_stop_seen() {
  set_isr(kIsrStopf, true);
  regs_[kCr2] &= ~(kCr2Stop | kCr2Start);
  m_state_ = MasterState::Idle;
  m_sda_low_ = m_scl_low_ = false;
  m_stop_asked_ = m_restart_asked_ = m_restart_now_ = m_nacked_ = m_byte_open_ = false;
  drive();
  update();
}

void I2c::master_lose() {
  master_cancel();
  regs_[kCr2] &= ~kCr2Start;
  m_state_ = MasterState::Idle;
  m_sda_low_ = m_scl_low_ = false;
  m_stop_asked_ = m_restart_asked_ = m_restart_now_ = m_nacked_ = m_byte_open_ = false;
  drive();
}

// --- the slave ---

bool I2c::master_active() const { return m_state_ != MasterState::Idle && m_state_ != MasterState::WaitBus; }

void I2c::slave_start() {
  if (s_addressed_ && s_bits_ > 0 && (s_state_ == SlaveState::Receive || s_state_ == SlaveState::Transmit))
    set_isr(kIsrBerr, true);  // a misplaced START inside a data byte
  if (s_event_) scheduler_.cancel(*s_event_);
  s_event_.reset();
  s_sda_low_ = s_scl_low_ = s_wait_ = false;
  drive();
  const bool listening = (regs_[kOar1] & kOar1Oa1en) || (regs_[kOar2] & kOar2Oa2en) || (cr1() & kCr1Gcen);
  s_state_ = listening ? SlaveState::Address : SlaveState::Idle;
  s_bits_ = 0;
  s_byte_ = 0;
}

void I2c::slave_stop() {
  if (s_addressed_) {
    if (s_bits_ > 0 && (s_state_ == SlaveState::Receive || s_state_ == SlaveState::Transmit))
      set_isr(kIsrBerr, true);  // a misplaced STOP inside a data byte
    set_isr(kIsrStopf, true);
    regs_[kCr2] &= ~kCr2Nack;
  }
  if (s_event_) scheduler_.cancel(*s_event_);
  s_event_.reset();
  s_addressed_ = s_ten_header_ = s_wait_ = false;
  s_sda_low_ = s_scl_low_ = false;
  s_state_ = SlaveState::Idle;
  drive();
}

// Whether `byte` (the first after a START, or the second of a 10-bit address) selects this
// block; sets what ADDR reports.
bool I2c::slave_address_matches(std::uint8_t byte) {
  const std::uint32_t oar1 = regs_[kOar1], oar2 = regs_[kOar2];
  const unsigned addr7 = byte >> 1;
  const bool read = (byte & 1) != 0;
  if ((addr7 & 0x7C) == 0x78) {  // 11110xx: a 10-bit header
    if (!(oar1 & kOar1Oa1en) || !(oar1 & kOar1Oa1mode)) return false;
    if ((addr7 & 0x3) != ((kOar1Oa1.get(oar1) >> 8) & 0x3)) return false;
    if (read) return s_ten_header_;  // the read header after a matched 10-bit write
    return true;
  }
  if ((oar1 & kOar1Oa1en) && !(oar1 & kOar1Oa1mode) && addr7 == ((kOar1Oa1.get(oar1) >> 1) & 0x7F)) return true;
  if (oar2 & kOar2Oa2en) {
    const unsigned msk = kOar2Oa2msk.get(oar2);
    const bool reserved = (addr7 & 0x78) == 0x00 || (addr7 & 0x78) == 0x78;
    const unsigned mine = kOar2Oa2.get(oar2);
    if (msk == 0 ? addr7 == mine : (!reserved && (addr7 >> msk) == (mine >> msk))) return true;
  }
  return (cr1() & kCr1Gcen) && byte == 0x00;  // the general call
}

void I2c::slave_sda(bool low, Time at) {
  if (s_event_) scheduler_.cancel(*s_event_);
  s_event_ = scheduler_.at(at, [this, low] {
    s_event_.reset();
    s_sda_low_ = low;
    // with clock stretching the slave holds SCL for tSCLDEL after its data (data set-up)
    drive();
  });
}

void I2c::slave_rise() {
  switch (s_state_) {
    case SlaveState::Address:
    case SlaveState::Address10:
    case SlaveState::Receive:
      s_byte_ = static_cast<std::uint8_t>((s_byte_ << 1) | (seen_sda_ ? 1 : 0));
      ++s_bits_;
      break;
    case SlaveState::TransmitAck:
      if (seen_sda_) {  // the master's NACK: this was the last byte
        set_isr(kIsrNackf, true);
        s_state_ = SlaveState::Idle;
        update();
      }
      break;
    default: break;
  }
}

void I2c::slave_fall() {
  const Time now = scheduler_.now();
  const Time data_at = after_cycles(now, sdadel_cycles());
  switch (s_state_) {
    case SlaveState::Address:
      if (s_bits_ < 8) return;
      if (master_active() || !slave_address_matches(s_byte_)) {
        s_state_ = SlaveState::Idle;  // not for us: wait for the next START
        return;
      }
      if ((s_byte_ & 0xF8) == 0xF0 && !(s_byte_ & 1)) {
        s_state_ = SlaveState::Address10Ack;  // the 10-bit header: its low byte comes next
      } else {
        s_state_ = SlaveState::AddressAck;
        s_read_ = (s_byte_ & 1) != 0;
        regs_[kIsr] =
            (regs_[kIsr] & ~(kIsrDir | kIsrAddcode)) | (s_read_ ? kIsrDir.mask() : 0u) | kIsrAddcode.put(s_byte_ >> 1);
      }
      s_header_ = s_byte_;
      slave_sda(true, data_at);  // ACK
      return;
    case SlaveState::Address10:
      if (s_bits_ < 8) return;
      if (s_byte_ != (kOar1Oa1.get(regs_[kOar1]) & 0xFF)) {
        s_state_ = SlaveState::Idle;
        return;
      }
      s_ten_header_ = true;
      s_read_ = false;
      regs_[kIsr] = (regs_[kIsr] & ~(kIsrDir | kIsrAddcode)) | kIsrAddcode.put(s_header_ >> 1);
      s_state_ = SlaveState::AddressAck;
      slave_sda(true, data_at);
      return;
    case SlaveState::Address10Ack:
      slave_sda(false, data_at);
      s_state_ = SlaveState::Address10;
      s_bits_ = 0;
      s_byte_ = 0;
      return;
    case SlaveState::AddressAck:
      slave_sda(false, data_at);
      s_addressed_ = true;
      set_isr(kIsrAddr, true);
      s_bits_ = 0;
      s_byte_ = 0;
      if (!(cr1() & kCr1Nostretch)) {
        s_state_ = SlaveState::Hold;  // SCL held until ADDRCF
        s_wait_ = true;
        s_scl_low_ = true;
        drive();
      } else {
        s_state_ = s_read_ ? SlaveState::Transmit : SlaveState::Receive;
        if (s_read_) slave_next_byte(now);
      }
      update();
      return;
    case SlaveState::Receive:
      if (s_bits_ < 8) return;
      slave_received(now);
      return;
    case SlaveState::ReceiveAck:
      slave_sda(false, data_at);
      s_state_ = SlaveState::Receive;
      s_bits_ = 0;
      s_byte_ = 0;
      return;
    case SlaveState::TransmitAck:
      s_state_ = SlaveState::Transmit;
      s_bits_ = 0;
      slave_next_byte(now);
      return;
    case SlaveState::Transmit:
      if (s_bits_ < 8) {
        slave_sda(!((s_byte_ >> (7 - s_bits_)) & 1), data_at);
        ++s_bits_;
      } else {
        slave_sda(false, data_at);  // the master's acknowledge
        s_state_ = SlaveState::TransmitAck;
      }
      return;
    default: return;
  }
}

// A receiving slave at the byte's eighth falling edge: RXDR, then ACK (or NACK), or a stretch.
void I2c::slave_received(Time now) {
  if (isr_has(kIsrRxne)) {
    if (!(cr1() & kCr1Nostretch)) {
      s_wait_ = true;  // SCL held until RXDR is read
      s_scl_low_ = true;
      drive();
      return;
    }
    set_isr(kIsrOvr, true);  // lost, and not acknowledged
    s_state_ = SlaveState::ReceiveAck;
    slave_sda(false, after_cycles(now, sdadel_cycles()));
    update();
    return;
  }
  regs_[kRxdr] = s_byte_;
  set_isr(kIsrRxne, true);
  const bool nack = (regs_[kCr2] & kCr2Nack) != 0;
  regs_[kCr2] &= ~kCr2Nack;
  s_state_ = SlaveState::ReceiveAck;
  slave_sda(!nack, after_cycles(now, sdadel_cycles()));
  release_slave_scl(now);
  update();
}

// A transmitting slave at the start of a byte: TXDR into the shift register, or TXIS and a
// stretch while it is empty.
void I2c::slave_next_byte(Time now) {
  if (isr_has(kIsrTxe)) {
    if (!(cr1() & kCr1Nostretch)) {
      set_isr(kIsrTxis, true);
      s_wait_ = true;
      s_scl_low_ = true;
      drive();
      update();
      return;
    }
    set_isr(kIsrOvr, true);  // underrun: the slave sends 0xFF
    s_byte_ = 0xFF;
  } else {
    s_byte_ = txdr_;
    set_isr(kIsrTxe, true);
  }
  slave_sda(!((s_byte_ >> 7) & 1), after_cycles(now, sdadel_cycles()));
  s_bits_ = 1;
  release_slave_scl(now);
  update();
}

// The slave lets SCL go, after tSDADEL + tSCLDEL (the data set-up it owes) when it held it.
void I2c::release_slave_scl(Time from) {
  if (!s_scl_low_) return;
  const Time at = after_cycles(from, sdadel_cycles() + scldel_cycles());
  scheduler_.at(at, [this, generation = input_generation_] {
    if (generation != input_generation_ || s_wait_) return;
    s_scl_low_ = false;
    drive();
  });
}

void I2c::slave_hold_done() {
  if (!s_wait_) return;
  const Time now = scheduler_.now();
  switch (s_state_) {
    case SlaveState::Hold:
      if (isr_has(kIsrAddr)) return;
      s_wait_ = false;
      if (s_read_) {
        s_state_ = SlaveState::Transmit;
        slave_next_byte(now);
      } else {
        s_state_ = SlaveState::Receive;
        s_scl_low_ = false;
        drive();
      }
      return;
    case SlaveState::Receive:
      if (isr_has(kIsrRxne)) return;
      s_wait_ = false;
      slave_received(now);
      return;
    case SlaveState::Transmit:
      if (isr_has(kIsrTxe)) return;
      s_wait_ = false;
      slave_next_byte(now);
      return;
    default: return;
  }
}

}  // namespace sim::periph
