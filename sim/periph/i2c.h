// I2C: an inter-integrated circuit interface of the STM32F746 (RM0385 section 30), one class for
// any of I2C1..I2C4: master and slave, 7- and 10-bit addresses, on the bus's two open-drain
// lines bit by bit in virtual time.
//
// The lines ("I2C functional description", "I2C timings"): the block drives SCL and SDA low or
// lets them go (PinSignal out 0 / 1 while PE is set; the pins' open-drain mode and the pull-ups
// make the bus); it reads them back through its input stage: the analog filter (a delay of
// kAnalogFilterDelay unless ANFOFF), the digital filter (DNF kernel clock cycles) and the
// synchronisation to the kernel clock (the next I2CCLK edge and two more cycles: 2 to 3
// cycles, as the manual gives it). Everything the block does follows the levels as that stage
// delivers them, which is what makes the manual's SCL period: tSCL = tSYNC1 + tSYNC2 +
// (SCLL + 1 + SCLH + 1) x (PRESC + 1) x tI2CCLK.
//
// Master ("I2C master mode"): START with the bus free (BUSY 0, both lines high, and the bus free
// time after the last STOP over: tBUF, which the model counts as tSCLL) drives SDA low, then SCL
// low tSCLH later (tHD;STA). In each SCL low period, counted from SCL seen low, SDA
// changes tSDADEL later and SCL is let go after max(tSCLL, tSDADEL + tSCLDEL); in each high
// period, counted from SCL seen high (a slave stretching the clock holds that back), SDA is
// sampled and SCL driven low after tSCLH. A STOP drives SDA low in a low period and lets it go
// tSCLH (tSU;STO) after SCL is seen high; a repeated START lets SDA go in the low period, drives
// it low tSCLH after SCL rises (tSU;STA) and SCL low tSCLH later. The address goes out as
// SADD[7:1] and RD_WRN (ADD10 0) or as the 10-bit header 11110 SADD[9:8] with the write bit and
// SADD[7:0], then for a read a repeated START and the header with the read bit (HEAD10R 1:
// the header alone). START clears once the address sequence has gone. Then NBYTES bytes:
// - write: TXIS at each acknowledged byte (the address included) while bytes remain and TXDR
//   is empty; TXDR moves to the shift register at the start of each byte (TXE), SCL is held low
//   while it is empty;
// - read: each byte goes to RXDR at its eighth falling edge (RXNE), SCL held low while RXDR is
//   still full; every byte acknowledged but the last of a transfer without RELOAD (NACK);
// - at the end: RELOAD 1 sets TCR and holds SCL until NBYTES is written non-zero; AUTOEND 1
//   sends a STOP; otherwise TC holds SCL until START (a repeated START, also when set before
//   the end) or STOP is set.
// A NACK of the address or of a written byte sets NACKF and the master sends a STOP (with or
// without AUTOEND, as the manual's master transmitter section has it). STOP set during a
// transfer sends the STOP after the byte in progress. The STOP seen on the bus sets STOPF and
// clears BUSY, STOP and (if still set) START.
// A line the master lets go of but finds low while SCL is high (another master) loses the
// arbitration: ARLO, the master lets go of both lines and listens as a slave.
//
// Slave ("I2C slave mode"): after a START the address is compared with OA1 (7 or 10 bits, with
// OA1EN), OA2 with its mask (OA2EN; reserved addresses are not acknowledged once masked) and the
// general call 0 (GCEN); a match is acknowledged, ADDR set with DIR and ADDCODE, and SCL held
// low from the end of the acknowledge until ADDRCF (NOSTRETCH 0). A receiving slave moves each
// byte to RXDR at its eighth falling edge and acknowledges it (NACK with CR2's NACK), holding SCL
// while RXDR is full; a transmitting slave takes TXDR at the start of each byte, raising TXIS
// and holding SCL while it is empty, and stops at the master's NACK (NACKF). With NOSTRETCH 1 it
// never holds SCL: a byte that finds RXDR full is lost (OVR, NACK), one that finds TXDR empty
// sends 0xFF (OVR). The STOP that ends a transfer it was addressed in sets STOPF.
//
// Errors: a START or STOP in the middle of a byte of a transfer the block takes part in sets
// BERR (the slave then waits for the next START, the master lets go of the lines).
// Interrupts: the event line (TXIS, RXNE, ADDR, NACKF, STOPF, TC, TCR with their enables) and
// the error line (BERR, ARLO, OVR with ERRIE). DMA: the TX request is high while TXDMAEN and
// TXIS are, the RX request while RXDMAEN and RXNE are.
//
// PE 0 is the block's software reset: the lines let go, the state machines stop, ISR's flags
// but PECERR, TIMEOUT and ALERT and CR2's START, STOP and NACK back to their reset values.
//
// A bus with no pull-up (pins without pull, nothing on the board) stays low: the block never
// sees SCL high, so a master asked for a START waits for the bus to be idle, START stays 1 and
// nothing else changes (the manual's START condition is SDA falling while SCL is high; outside
// SMBus's time-outs it names no way out of a low bus), as firmware without a time-out waits on
// the chip.
//
// Kept and reported when used: SMBus (SMBHEN, SMBDEN, ALERTEN, PECEN, PECBYTE, TIMEOUTR: PECR
// reads 0, PECERR, TIMEOUT and ALERT stay 0), slave byte control (SBC). Not modelled, not
// reported: the lines' rise and fall times (the board's levels are digital), the three PCLK
// cycles PE must stay low.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/pin_signal.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace i2c {
inline constexpr std::uint32_t kCr1 = 0x00;
inline constexpr std::uint32_t kCr2 = 0x04;
inline constexpr std::uint32_t kOar1 = 0x08;
inline constexpr std::uint32_t kOar2 = 0x0C;
inline constexpr std::uint32_t kTimingr = 0x10;
inline constexpr std::uint32_t kTimeoutr = 0x14;
inline constexpr std::uint32_t kIsr = 0x18;
inline constexpr std::uint32_t kIcr = 0x1C;
inline constexpr std::uint32_t kPecr = 0x20;
inline constexpr std::uint32_t kRxdr = 0x24;
inline constexpr std::uint32_t kTxdr = 0x28;

using enum Access;

enum Lock : std::uint8_t {
  kWhileEnabled = 1,  // PE set: the filters
  kWhileOa1Enabled,   // OA1EN set: OA1, OA1MODE
  kWhileOa2Enabled,   // OA2EN set: OA2, OA2MSK
  kWhileTxdrFull,     // TXE clear: TXDR
};

// CR1. Reset 0. Bits 13 and 18 are reserved.
inline constexpr Field kCr1Pe = flag("PE", 0);
inline constexpr Field kCr1Txie = flag("TXIE", 1);
inline constexpr Field kCr1Rxie = flag("RXIE", 2);
inline constexpr Field kCr1Addrie = flag("ADDRIE", 3);
inline constexpr Field kCr1Nackie = flag("NACKIE", 4);
inline constexpr Field kCr1Stopie = flag("STOPIE", 5);
inline constexpr Field kCr1Tcie = flag("TCIE", 6);
inline constexpr Field kCr1Errie = flag("ERRIE", 7);
// "DNF ... can only be programmed when the I2C is disabled (PE = 0)"; the same for ANFOFF: the
// model takes the manual's "can only" as a lock.
inline constexpr Field kCr1Dnf = bits("DNF", 11, 8).locked_by(kWhileEnabled);
inline constexpr Field kCr1Anfoff = flag("ANFOFF", 12).locked_by(kWhileEnabled);
inline constexpr Field kCr1Txdmaen = flag("TXDMAEN", 14);
inline constexpr Field kCr1Rxdmaen = flag("RXDMAEN", 15);
inline constexpr Field kCr1Sbc = flag("SBC", 16).not_modelled();
inline constexpr Field kCr1Nostretch = flag("NOSTRETCH", 17);
inline constexpr Field kCr1Gcen = flag("GCEN", 19);
inline constexpr std::array kCr1Fields = {kCr1Pe,
                                          kCr1Txie,
                                          kCr1Rxie,
                                          kCr1Addrie,
                                          kCr1Nackie,
                                          kCr1Stopie,
                                          kCr1Tcie,
                                          kCr1Errie,
                                          kCr1Dnf,
                                          kCr1Anfoff,
                                          kCr1Txdmaen,
                                          kCr1Rxdmaen,
                                          kCr1Sbc,
                                          kCr1Nostretch,
                                          kCr1Gcen,
                                          flag("SMBHEN", 20).not_modelled(),
                                          flag("SMBDEN", 21).not_modelled(),
                                          flag("ALERTEN", 22).not_modelled(),
                                          flag("PECEN", 23).not_modelled()};

// CR2. Reset 0. START, STOP and NACK: a 1 sets them, a 0 has no effect, the hardware clears them
// (I2c::write_cr2 keeps them set).
inline constexpr Field kCr2Sadd = bits("SADD", 9, 0);
inline constexpr Field kCr2RdWrn = flag("RD_WRN", 10);
inline constexpr Field kCr2Add10 = flag("ADD10", 11);
inline constexpr Field kCr2Head10r = flag("HEAD10R", 12);
inline constexpr Field kCr2Start = flag("START", 13);
inline constexpr Field kCr2Stop = flag("STOP", 14);
inline constexpr Field kCr2Nack = flag("NACK", 15);
inline constexpr Field kCr2Nbytes = bits("NBYTES", 23, 16);
inline constexpr Field kCr2Reload = flag("RELOAD", 24);
inline constexpr Field kCr2Autoend = flag("AUTOEND", 25);
inline constexpr Field kCr2Pecbyte = flag("PECBYTE", 26).not_modelled();
inline constexpr std::array kCr2Fields = {kCr2Sadd, kCr2RdWrn,  kCr2Add10,  kCr2Head10r, kCr2Start,  kCr2Stop,
                                          kCr2Nack, kCr2Nbytes, kCr2Reload, kCr2Autoend, kCr2Pecbyte};

// OAR1, OAR2. Reset 0.
inline constexpr Field kOar1Oa1 = bits("OA1", 9, 0).locked_by(kWhileOa1Enabled);
inline constexpr Field kOar1Oa1mode = flag("OA1MODE", 10).locked_by(kWhileOa1Enabled);
inline constexpr Field kOar1Oa1en = flag("OA1EN", 15);
inline constexpr std::array kOar1Fields = {kOar1Oa1, kOar1Oa1mode, kOar1Oa1en};
inline constexpr Field kOar2Oa2 = bits("OA2", 7, 1).locked_by(kWhileOa2Enabled);
inline constexpr Field kOar2Oa2msk = bits("OA2MSK", 10, 8).locked_by(kWhileOa2Enabled);
inline constexpr Field kOar2Oa2en = flag("OA2EN", 15);
inline constexpr std::array kOar2Fields = {kOar2Oa2, kOar2Oa2msk, kOar2Oa2en};

// TIMINGR. Reset 0. "This register must be configured when the I2C is disabled (PE = 0)": kept
// writable, a change with PE set is noticed.
inline constexpr Field kTimingrScll = bits("SCLL", 7, 0);
inline constexpr Field kTimingrSclh = bits("SCLH", 15, 8);
inline constexpr Field kTimingrSdadel = bits("SDADEL", 19, 16);
inline constexpr Field kTimingrScldel = bits("SCLDEL", 23, 20);
inline constexpr Field kTimingrPresc = bits("PRESC", 31, 28);
inline constexpr std::array kTimingrFields = {kTimingrScll, kTimingrSclh, kTimingrSdadel, kTimingrScldel,
                                              kTimingrPresc};

// TIMEOUTR: SMBus time-outs, kept and reported.
inline constexpr std::array kTimeoutrFields = {
    bits("TIMEOUTA", 11, 0).not_modelled(), flag("TIDLE", 12).not_modelled(), flag("TIMOUTEN", 15).not_modelled(),
    bits("TIMEOUTB", 27, 16).not_modelled(), flag("TEXTEN", 31).not_modelled()};

// ISR. Reset 0x00000001 (TXE). TXE: a 1 written flushes TXDR (I2c::write_isr); TXIS: a 1
// written with NOSTRETCH makes a TXIS event. Bit 14 is reserved.
inline constexpr Field kIsrTxe = flag("TXE", 0, ReadOnly);
inline constexpr Field kIsrTxis = flag("TXIS", 1, ReadOnly);
inline constexpr Field kIsrRxne = flag("RXNE", 2, ReadOnly);
inline constexpr Field kIsrAddr = flag("ADDR", 3, ReadOnly);
inline constexpr Field kIsrNackf = flag("NACKF", 4, ReadOnly);
inline constexpr Field kIsrStopf = flag("STOPF", 5, ReadOnly);
inline constexpr Field kIsrTc = flag("TC", 6, ReadOnly);
inline constexpr Field kIsrTcr = flag("TCR", 7, ReadOnly);
inline constexpr Field kIsrBerr = flag("BERR", 8, ReadOnly);
inline constexpr Field kIsrArlo = flag("ARLO", 9, ReadOnly);
inline constexpr Field kIsrOvr = flag("OVR", 10, ReadOnly);
inline constexpr Field kIsrPecerr = flag("PECERR", 11, ReadOnly);
inline constexpr Field kIsrTimeout = flag("TIMEOUT", 12, ReadOnly);
inline constexpr Field kIsrAlert = flag("ALERT", 13, ReadOnly);
inline constexpr Field kIsrBusy = flag("BUSY", 15, ReadOnly);
inline constexpr Field kIsrDir = flag("DIR", 16, ReadOnly);
inline constexpr Field kIsrAddcode = bits("ADDCODE", 23, 17, ReadOnly);
inline constexpr std::array kIsrFields = {kIsrTxe,     kIsrTxis,  kIsrRxne, kIsrAddr, kIsrNackf,  kIsrStopf,
                                          kIsrTc,      kIsrTcr,   kIsrBerr, kIsrArlo, kIsrOvr,    kIsrPecerr,
                                          kIsrTimeout, kIsrAlert, kIsrBusy, kIsrDir,  kIsrAddcode};

// ICR: each clear bit at its flag's position.
inline constexpr std::array kIcrFields = {
    flag("ADDRCF", 3, WriteOnly), flag("NACKCF", 4, WriteOnly),    flag("STOPCF", 5, WriteOnly),
    flag("BERRCF", 8, WriteOnly), flag("ARLOCF", 9, WriteOnly),    flag("OVRCF", 10, WriteOnly),
    flag("PECCF", 11, WriteOnly), flag("TIMOUTCF", 12, WriteOnly), flag("ALERTCF", 13, WriteOnly)};

inline constexpr std::array kPecrFields = {bits("PEC", 7, 0, ReadOnly)};
inline constexpr std::array kRxdrFields = {bits("RXDATA", 7, 0, ReadOnly)};
// "These bits can be written only when TXE = 1."
inline constexpr std::array kTxdrFields = {bits("TXDATA", 7, 0).locked_by(kWhileTxdrFull)};

// The analog filter's delay: the datasheet gives the width of the spikes it suppresses as 50 to
// 260 ns; the model delays every edge by 100 ns, inside that range.
inline constexpr Time kAnalogFilterDelay = 100 * kNs;
// Synchronisation to I2CCLK after the filters: to the next kernel clock edge, then two more
// cycles ("2 to 3 I2CCLK periods").
inline constexpr unsigned kSyncCycles = 2;
}  // namespace i2c

class I2c final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  I2c(Scheduler& scheduler, std::string name);
  I2c(const I2c&) = delete;
  I2c& operator=(const I2c&) = delete;

  std::string_view name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset) override { return regs_.read(*this, offset); }
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override {
    regs_.write(*this, offset, value, mask);
  }
  bool read_is_stable(std::uint32_t offset) const override { return offset != i2c::kRxdr; }
  std::string_view register_name(std::uint32_t offset) const { return regs_.name_at(offset); }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  void reset() override;
  bool locked(std::uint8_t lock) const;

  // --- ports ---
  Clock clock{"I2CCLK"};  // the kernel clock (DCKCFGR2's I2CxSEL), gated by the block's enable
  PinSignal scl;
  PinSignal sda;
  Line event_irq;
  Line error_irq;
  Line tx_dma;
  Line rx_dma;

  // The ports the chip connects from its tables (periph::Device): the event interrupt on the
  // first NVIC line of the block's row, the error interrupt on the second.
  Line* nvic_request(unsigned index) override { return index == 0 ? &event_irq : index == 1 ? &error_irq : nullptr; }
  Clock* rcc_clock_input() override { return &clock; }
  PinSignal* pin_signal(std::string_view, chip::Signal signal) override {
    return signal == chip::Signal::Scl ? &scl : signal == chip::Signal::Sda ? &sda : nullptr;
  }
  DmaEnds dma_request(std::string_view, std::string_view request) override {
    return {request == "TX" ? &tx_dma : request == "RX" ? &rx_dma : nullptr};
  }

  std::uint32_t isr() const { return regs_[i2c::kIsr]; }
  // The SCL period of the present TIMINGR without the synchronisation, for tests and notices.
  std::optional<Time> scl_low_time() const;
  std::optional<Time> scl_high_time() const;
  // The delay of the input stage: filters and synchronisation (an upper bound: 3 cycles).
  std::optional<Time> input_delay() const;

 private:
  static constexpr std::size_t kRegisterCount = 11;
  using Table = std::array<Register<I2c>, kRegisterCount>;
  static const Table kTable;

  void write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_timingr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_isr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_icr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_txdr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void read_rxdr();

  bool enabled() const { return (regs_[i2c::kCr1] & i2c::kCr1Pe) != 0; }
  std::uint32_t cr1() const { return regs_[i2c::kCr1]; }
  std::uint32_t cr2() const { return regs_[i2c::kCr2]; }
  void set_isr(std::uint32_t bits, bool on);
  bool isr_has(std::uint32_t bits) const { return (regs_[i2c::kIsr] & bits) != 0; }
  void update();          // interrupt and DMA lines
  void software_reset();  // PE cleared (or the block reset)

  // --- timing (kernel clock cycles) ---
  std::uint64_t presc() const;
  std::uint64_t scll_cycles() const;
  std::uint64_t sclh_cycles() const;
  std::uint64_t sdadel_cycles() const;
  std::uint64_t scldel_cycles() const;
  Time after_cycles(Time from, std::uint64_t cycles) const;  // `from` + cycles of I2CCLK
  Time seen_time(Time edge) const;                           // when the input stage delivers an edge of `edge`

  // --- the lines ---
  void input_changed();
  void seen(bool scl, bool sda);
  void drive();  // the outputs: the master's and the slave's pulls together
  bool seen_scl_ = true;
  bool seen_sda_ = true;
  std::uint64_t input_generation_ = 0;  // edges in the input stage from before a reset are dropped

  // --- the master ---
  enum class MasterState {
    Idle,
    WaitBus,      // START asked, the bus not free
    Starting,     // SDA low, tHD;STA to go
    Falling,      // SCL driven low, waiting to see it low
    Low,          // SCL low: the slot's SDA change and SCL release to come
    Stretch,      // SCL held low until firmware acts
    Released,     // SCL let go, waiting to see it high
    High,         // SCL high: tSCLH to go
    StopHigh,     // STOP: SCL high, tSU;STO to go before SDA is let go
    StopDone,     // STOP: SDA let go, waiting to see the STOP
    RestartHigh,  // repeated START: SCL high, tSU;STA to go before SDA falls
  };
  enum class Phase { Address, Address10Low, Header10Read, Write, Read };
  enum class Slot { Bit, Ack, Stop, Restart };
  void master_try_start();
  void master_event(void (I2c::*action)(), Time at);
  void master_cancel();
  void act_start_sda();
  void act_start_scl();
  void act_slot_sda();
  void act_release_scl();
  void act_scl_low();
  void act_stop_sda();
  void act_restart_sda();
  void master_low();  // SCL seen low: plan the slot
  void master_plan(Time from);
  void master_high();  // SCL seen high
  void master_stop_seen();
  void master_lose();  // arbitration lost, or a bus error
  bool master_active() const;
  void begin_address();
  std::uint8_t address_byte() const;
  void master_resume();  // firmware did what a stretch waits for

  MasterState m_state_ = MasterState::Idle;
  Phase m_phase_ = Phase::Address;
  Slot m_slot_ = Slot::Bit;
  unsigned m_bit_ = 0;       // 0..7 the byte's bits, 8 the acknowledge
  std::uint8_t m_byte_ = 0;  // the byte shifted out or in
  unsigned m_count_ = 0;     // bytes of the NBYTES chunk done
  bool m_sda_low_ = false;
  bool m_scl_low_ = false;
  bool m_ack_ = false;             // the acknowledge the master sends (read) or got (write)
  bool m_nacked_ = false;          // a NACK: the STOP follows
  bool m_stop_asked_ = false;      // STOP set during a transfer
  bool m_restart_asked_ = false;   // START set during a transfer: a repeated START after NBYTES
  bool m_restart_now_ = false;     // START set with TC: a repeated START in this low period
  bool m_byte_open_ = false;       // a byte is being shifted (for BERR)
  bool m_next_byte_ = false;       // the acknowledge is done: the next low period decides what follows
  bool m_restart_header_ = false;  // 10-bit read: a repeated START, then the read header
  Time m_plan_from_ = 0;           // the low period's plan: from when, and SDA let go or low
  bool m_plan_release_sda_ = true;
  bool m_own_condition_ = false;  // the START or STOP seen next is the master's own
  Time m_low_start_ = 0;
  Time bus_free_at_ = 0;  // tBUF after the last STOP
  std::optional<Scheduler::EventId> m_event_;
  void (I2c::*m_action_)() = nullptr;

  // --- the slave ---
  enum class SlaveState {
    Idle,
    Address,
    AddressAck,
    Address10,
    Address10Ack,
    Hold,
    Receive,
    ReceiveAck,
    Transmit,
    TransmitAck
  };
  void slave_start();
  void slave_stop();
  void slave_rise();
  void slave_fall();
  void slave_hold_done();  // firmware did what a stretch waits for
  bool slave_address_matches(std::uint8_t byte);
  void slave_sda(bool low, Time at);
  void slave_received(Time now);
  void slave_next_byte(Time now);
  void release_slave_scl(Time from);
  SlaveState s_state_ = SlaveState::Idle;
  unsigned s_bits_ = 0;
  std::uint8_t s_byte_ = 0;
  std::uint8_t s_header_ = 0;  // the first address byte of the transfer
  bool s_addressed_ = false;   // addressed in this transfer (for STOPF)
  bool s_read_ = false;        // the master reads (DIR 1)
  bool s_ten_header_ = false;  // a 10-bit header matched in this transfer (for the read header)
  bool s_sda_low_ = false;
  bool s_scl_low_ = false;
  bool s_wait_ = false;  // SCL held until firmware acts
  std::optional<Scheduler::EventId> s_event_;

  Scheduler& scheduler_;
  std::string name_;
  RegisterFile<I2c, kRegisterCount> regs_;
  std::uint8_t txdr_ = 0;  // written TXDR data, waiting for the shift register (TXE 0)
};

}  // namespace sim::periph
