// USART: a universal synchronous/asynchronous receiver transmitter of the STM32F746 (RM0385
// section 31), in asynchronous mode; one class for any of USART1..3, UART4, UART5, USART6,
// UART7, UART8.
//
// Transmitter (RM0385 31.5.2): after UE and TE the enable crosses into the kernel clock domain
// (TEACK rises) and an idle frame (one whole frame time high) is sent before the first data
// frame. A TDR write clears TXE and TC; when the shift register is free the word moves into it
// (TXE set again) and is shifted out: start bit, the data bits LSB first (the parity bit as
// the MSB of the word when PCE is set), the stop bits. TC rises at the end of the last stop bit
// when TDR is empty. The frame length comes from BRR and the kernel clock sampled when the frame
// starts. Every frame is published to the listeners with the time of its start bit and its bit
// time, so that the board can put it on the TX pin.
// Receiver: the board delivers whole frames; RXNE, RDR and ORE behave as on the chip.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace usart {
inline constexpr std::uint32_t kCr1 = 0x00;
inline constexpr std::uint32_t kCr2 = 0x04;
inline constexpr std::uint32_t kCr3 = 0x08;
inline constexpr std::uint32_t kBrr = 0x0C;
inline constexpr std::uint32_t kGtpr = 0x10;
inline constexpr std::uint32_t kRtor = 0x14;
inline constexpr std::uint32_t kRqr = 0x18;
inline constexpr std::uint32_t kIsr = 0x1C;
inline constexpr std::uint32_t kIcr = 0x20;
inline constexpr std::uint32_t kRdr = 0x24;
inline constexpr std::uint32_t kTdr = 0x28;

// The fields the RM allows to be written only while the USART is disabled (UE = 0).
enum Lock : std::uint8_t { kWhileEnabled = 1 };

using enum Access;
// CR1 (reset 0). Bit 1 is reserved on this part.
inline constexpr Field kCr1Ue = flag("UE", 0);
inline constexpr Field kCr1Re = flag("RE", 2);
inline constexpr Field kCr1Te = flag("TE", 3);
inline constexpr Field kCr1Idleie = flag("IDLEIE", 4);
inline constexpr Field kCr1Rxneie = flag("RXNEIE", 5);
inline constexpr Field kCr1Tcie = flag("TCIE", 6);
inline constexpr Field kCr1Txeie = flag("TXEIE", 7);
inline constexpr Field kCr1Peie = flag("PEIE", 8);
inline constexpr Field kCr1Ps = flag("PS", 9).locked_by(kWhileEnabled);  // 0 even, 1 odd parity
inline constexpr Field kCr1Pce = flag("PCE", 10).locked_by(kWhileEnabled);
inline constexpr Field kCr1Wake = flag("WAKE", 11).locked_by(kWhileEnabled).not_modelled();
inline constexpr Field kCr1M0 = flag("M0", 12).locked_by(kWhileEnabled);
inline constexpr Field kCr1Mme = flag("MME", 13).not_modelled();  // mute mode
inline constexpr Field kCr1Cmie = flag("CMIE", 14);
inline constexpr Field kCr1Over8 = flag("OVER8", 15).locked_by(kWhileEnabled);
inline constexpr Field kCr1Dedt = bits("DEDT", 20, 16).locked_by(kWhileEnabled).not_modelled();  // RS-485 driver enable
inline constexpr Field kCr1Deat = bits("DEAT", 25, 21).locked_by(kWhileEnabled).not_modelled();
inline constexpr Field kCr1Rtoie = flag("RTOIE", 26);
inline constexpr Field kCr1Eobie = flag("EOBIE", 27);
inline constexpr Field kCr1M1 = flag("M1", 28).locked_by(kWhileEnabled);
inline constexpr std::array kCr1Fields = {kCr1Ue,   kCr1Re,   kCr1Te,   kCr1Idleie, kCr1Rxneie, kCr1Tcie,  kCr1Txeie,
                                          kCr1Peie, kCr1Ps,   kCr1Pce,  kCr1Wake,   kCr1M0,     kCr1Mme,   kCr1Cmie,
                                          kCr1Over8, kCr1Dedt, kCr1Deat, kCr1Rtoie, kCr1Eobie,  kCr1M1};
// CR2 (reset 0): everything but LBDIE, ABREN and RTOEN only while UE = 0. Only the stop bits are
// modelled; LIN, synchronous mode, inversions, bit order, auto baud rate, the receiver timeout and
// address matching are not.
inline constexpr Field kCr2Lbdie = flag("LBDIE", 6).not_modelled();
inline constexpr Field kCr2Stop = bits("STOP", 13, 12).locked_by(kWhileEnabled);  // 00 1, 01 0.5, 10 2, 11 1.5 stop bits
inline constexpr std::array kCr2Fields = {
    flag("ADDM7", 4).locked_by(kWhileEnabled).not_modelled(),  flag("LBDL", 5).locked_by(kWhileEnabled).not_modelled(),
    kCr2Lbdie,
    flag("LBCL", 8).locked_by(kWhileEnabled).not_modelled(),   flag("CPHA", 9).locked_by(kWhileEnabled).not_modelled(),
    flag("CPOL", 10).locked_by(kWhileEnabled).not_modelled(),  flag("CLKEN", 11).locked_by(kWhileEnabled).not_modelled(),
    kCr2Stop,
    flag("LINEN", 14).locked_by(kWhileEnabled).not_modelled(), flag("SWAP", 15).locked_by(kWhileEnabled).not_modelled(),
    flag("RXINV", 16).locked_by(kWhileEnabled).not_modelled(), flag("TXINV", 17).locked_by(kWhileEnabled).not_modelled(),
    flag("DATAINV", 18).locked_by(kWhileEnabled).not_modelled(), flag("MSBFIRST", 19).locked_by(kWhileEnabled).not_modelled(),
    flag("ABREN", 20).not_modelled(),                          bits("ABRMOD", 22, 21).locked_by(kWhileEnabled).not_modelled(),
    flag("RTOEN", 23).not_modelled(),                          bits("ADD", 31, 24).locked_by(kWhileEnabled).not_modelled(),
};
// CR3 (reset 0): ONEBIT, OVRDIS, DDRE, DEM and DEP only while UE = 0.
inline constexpr Field kCr3Eie = flag("EIE", 0);
inline constexpr Field kCr3Ctsie = flag("CTSIE", 10).not_modelled();
inline constexpr Field kCr3Ovrdis = flag("OVRDIS", 12).locked_by(kWhileEnabled);
inline constexpr std::array kCr3Fields = {
    kCr3Eie,
    flag("IREN", 1).not_modelled(),   flag("IRLP", 2).not_modelled(),   flag("HDSEL", 3).not_modelled(),
    flag("NACK", 4).not_modelled(),   flag("SCEN", 5).not_modelled(),   flag("DMAR", 6).not_modelled(),
    flag("DMAT", 7).not_modelled(),   flag("RTSE", 8).not_modelled(),   flag("CTSE", 9).not_modelled(),
    kCr3Ctsie,
    flag("ONEBIT", 11).locked_by(kWhileEnabled).not_modelled(),  // the receiver's sampling
    kCr3Ovrdis,
    flag("DDRE", 13).locked_by(kWhileEnabled).not_modelled(), flag("DEM", 14).locked_by(kWhileEnabled).not_modelled(),
    flag("DEP", 15).locked_by(kWhileEnabled).not_modelled(),  bits("SCARCNT", 19, 17).not_modelled(),
};
inline constexpr Field kBrrBrr = bits("BRR", 15, 0).locked_by(kWhileEnabled);
inline constexpr std::array kBrrFields = {kBrrBrr};
// GTPR and RTOR serve smartcard, IrDA and the receiver timeout.
inline constexpr std::array kGtprFields = {bits("PSC", 7, 0).locked_by(kWhileEnabled).not_modelled(),
                                           bits("GT", 15, 8).locked_by(kWhileEnabled).not_modelled()};
inline constexpr std::array kRtorFields = {bits("RTO", 23, 0).not_modelled(), bits("BLEN", 31, 24).not_modelled()};
// RQR: requests, read as 0.
inline constexpr Field kRqrSbkrq = flag("SBKRQ", 1, WriteOnly);
inline constexpr Field kRqrRxfrq = flag("RXFRQ", 3, WriteOnly);
inline constexpr std::array kRqrFields = {flag("ABRRQ", 0, WriteOnly).not_modelled(), kRqrSbkrq,
                                          flag("MMRQ", 2, WriteOnly).not_modelled(), kRqrRxfrq,
                                          flag("TXFRQ", 4, WriteOnly).not_modelled()};
// ISR: read-only flags.
inline constexpr Field kIsrPe = flag("PE", 0, ReadOnly);
inline constexpr Field kIsrFe = flag("FE", 1, ReadOnly);
inline constexpr Field kIsrNf = flag("NF", 2, ReadOnly);
inline constexpr Field kIsrOre = flag("ORE", 3, ReadOnly);
inline constexpr Field kIsrIdle = flag("IDLE", 4, ReadOnly);
inline constexpr Field kIsrRxne = flag("RXNE", 5, ReadOnly);
inline constexpr Field kIsrTc = flag("TC", 6, ReadOnly);
inline constexpr Field kIsrTxe = flag("TXE", 7, ReadOnly);
inline constexpr Field kIsrLbdf = flag("LBDF", 8, ReadOnly);
inline constexpr Field kIsrCtsif = flag("CTSIF", 9, ReadOnly);
inline constexpr Field kIsrRtof = flag("RTOF", 11, ReadOnly);
inline constexpr Field kIsrEobf = flag("EOBF", 12, ReadOnly);
inline constexpr Field kIsrCmf = flag("CMF", 17, ReadOnly);
inline constexpr Field kIsrSbkf = flag("SBKF", 18, ReadOnly);
inline constexpr Field kIsrTeack = flag("TEACK", 21, ReadOnly);
inline constexpr Field kIsrReack = flag("REACK", 22, ReadOnly);
inline constexpr Field kIsrTcbgt = flag("TCBGT", 25, ReadOnly);
inline constexpr std::array kIsrFields = {
    kIsrPe,   kIsrFe,   kIsrNf,   kIsrOre,   kIsrIdle, kIsrRxne, kIsrTc, kIsrTxe, kIsrLbdf,
    kIsrCtsif, flag("CTS", 10, ReadOnly), kIsrRtof, kIsrEobf, flag("ABRE", 14, ReadOnly), flag("ABRF", 15, ReadOnly),
    flag("BUSY", 16, ReadOnly), kIsrCmf, kIsrSbkf, flag("RWU", 19, ReadOnly), kIsrTeack, kIsrReack, kIsrTcbgt,
};
// ICR: each clear bit sits at its flag's position, except TCBGTCF (bit 7) for TCBGT (bit 25).
inline constexpr Field kIcrTcbgtcf = flag("TCBGTCF", 7, WriteOnly);
inline constexpr std::array kIcrFields = {
    flag("PECF", 0, WriteOnly),  flag("FECF", 1, WriteOnly),  flag("NCF", 2, WriteOnly),   flag("ORECF", 3, WriteOnly),
    flag("IDLECF", 4, WriteOnly), flag("TCCF", 6, WriteOnly), kIcrTcbgtcf,                 flag("LBDCF", 8, WriteOnly),
    flag("CTSCF", 9, WriteOnly), flag("RTOCF", 11, WriteOnly), flag("EOBCF", 12, WriteOnly), flag("CMCF", 17, WriteOnly),
};
inline constexpr std::array kRdrFields = {bits("RDR", 8, 0, ReadOnly)};
inline constexpr Field kTdrTdr = bits("TDR", 8, 0);
inline constexpr std::array kTdrFields = {kTdrTdr};
}  // namespace usart

// One frame on the TX line.
struct UsartFrame {
  enum class Kind {
    Data,   // start bit, the word LSB first, stop bits
    Idle,   // a whole frame time high (sent after TE is set)
    Break,  // a whole frame time low, then a stop bit (SBKRQ)
    Abort,  // the frame in progress stopped at `start` (UE cleared); nothing else is valid
  };
  Kind kind = Kind::Data;
  std::uint16_t word = 0;        // the word as shifted out, parity bit included as its MSB
  unsigned word_bits = 8;        // 7, 8 or 9 (M), parity included
  bool parity = false;           // the word's MSB is a parity bit (PCE)
  unsigned stop_half_bits = 2;   // 1, 2, 3 or 4: 0.5, 1, 1.5 or 2 stop bits
  Time start = 0;                // leading edge of the start bit
  Time bit_time = 0;             // ps, rounded down
  Time duration = 0;             // the whole frame, ps (rounded down once per frame)
};

// Failures of the transmitter, for testing the firmware's time-outs.
struct UsartFaults {
  bool tx_stuck = false;  // a frame never completes: once TE is set, TXE and TC never rise again
  bool no_teack = false;  // TEACK never rises
};

class Usart final : public Device {
 public:
  using FrameListener = std::function<void(const UsartFrame&)>;

  static constexpr std::uint32_t kSize = 0x400;

  // `kernel_clock_hz` gives the live kernel clock of this U(S)ART (the RCC's selection in
  // DCKCFGR2); `irq` is its interrupt line.
  Usart(Scheduler& scheduler, std::string name, IrqLine irq, std::function<std::uint64_t()> kernel_clock_hz);
  Usart(const Usart&) = delete;
  Usart& operator=(const Usart&) = delete;

  std::string_view name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;
  bool read_is_stable(std::uint32_t offset) const override;  // false for RDR (reading clears RXNE)

  // A whole frame arrived on RX (call it at the end of its stop bit). Taken only while the
  // receiver is enabled (UE, RE acknowledged); returns false when it was not. A word arriving
  // while RXNE is still set is lost and sets ORE (or, with OVRDIS, overwrites RDR). With PCE a
  // word whose parity bit does not match sets PE; `framing_error` (no stop bit seen) sets FE.
  // When the line then stays idle for one frame time, IDLE is set.
  bool receive(std::uint16_t word, bool framing_error = false);

  void add_frame_listener(FrameListener listener);

  std::uint32_t isr() const;
  bool transmitter_busy() const;  // a frame is being shifted out
  // Bit time of the present settings at the present kernel clock; nullopt when no frame could
  // start (no kernel clock, or BRR below 16).
  std::optional<Time> bit_time() const;

  // The peripheral reset (RCC APBxRSTR) or a system reset: everything stops as when UE is
  // cleared, then every register returns to its reset value.
  void reset() override;

  bool locked(std::uint8_t lock) const;  // usart::Lock

  UsartFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 11;
  using Table = std::array<Register<Usart>, kRegisterCount>;
  static const Table kTable;

  enum class Shift { Free, Loading, Busy };

  void write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_control(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_rqr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_icr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_tdr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void read_rdr();

  void disable();  // UE cleared: everything stops, ISR back to its reset value
  void sync_enables(bool te, bool re);
  void start_next();
  bool begin_frame(UsartFrame::Kind kind, std::uint16_t word);
  void end_frame();
  void set_isr(std::uint32_t bits, bool on);
  void update_irq();
  unsigned word_bits() const;
  unsigned stop_half_bits() const;
  // USARTDIV and the clock multiplier of the bit time: bit = usartdiv / (hz * multiplier).
  std::uint32_t usartdiv() const;
  std::uint64_t bit_clock_multiplier() const;
  std::optional<Time> frame_time() const;  // one whole frame at the present settings

  Scheduler& scheduler_;
  std::string name_;
  IrqLine irq_;
  std::function<std::uint64_t()> kernel_clock_hz_;
  RegisterFile<Usart, kRegisterCount> regs_;
  std::vector<FrameListener> listeners_;

  // Enables as the kernel clock domain sees them (after synchronisation).
  bool te_seen_ = false;
  bool re_seen_ = false;
  std::optional<Scheduler::EventId> sync_event_;
  // Transmitter.
  Shift shift_ = Shift::Free;
  std::optional<Scheduler::EventId> shift_event_;
  UsartFrame::Kind shifting_ = UsartFrame::Kind::Idle;
  bool tdr_full_ = false;
  std::uint16_t tdr_ = 0;
  bool idle_pending_ = false;
  bool break_pending_ = false;
  // Receiver: the pending idle-line detection after the last received frame.
  std::optional<Scheduler::EventId> rx_idle_event_;
  bool irq_level_ = false;
};

}  // namespace sim::periph
