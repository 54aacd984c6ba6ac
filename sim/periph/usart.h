// USART: a universal synchronous/asynchronous receiver transmitter of the STM32F746 (RM0385
// section 31), in asynchronous mode; one class for any of USART1..3, UART4, UART5, USART6,
// UART7, UART8.
//
// Two variants (RM0385, "USART implementation"): USART1, 2, 3 and 6 have the synchronous mode
// and the smartcard mode; UART4, 5, 7 and 8 have neither, and the fields of those modes are
// reserved there (CR1 EOBIE; CR2 LBCL, CPHA, CPOL, CLKEN; CR3 NACK, SCEN, SCARCNT, TCBGTIE; GTPR
// GT; RTOR BLEN; RQR TXFRQ; ISR EOBF, TCBGT; ICR TCBGTCF, EOBCF). GTPR PSC stays on both: it is
// also the IrDA prescaler, and every instance has IrDA.
//
// Transmitter ("USART transmitter"): after UE and TE the enable crosses into the kernel clock
// domain (TEACK rises), the transmitter takes the TX line (high) and sends an idle frame (one
// whole frame time high) before the first data frame. A TDR write clears TXE and TC; when the
// shift register is free the word moves into it (TXE set again) and is shifted out: start bit,
// the data bits LSB first (the parity bit as the MSB of the word when PCE is set), the stop
// bits. TC rises at the end of the last stop bit when TDR is empty. The shift register counts
// kernel clock cycles (USARTDIV per bit, or USARTDIV / 2 with OVER8): a kernel clock that
// changes during a frame changes the rest of the frame, one that stops freezes the line where
// it is until it runs again, as on the chip. Every frame is told on frames() when it starts (with
// the bit time at that moment); the TX signal (tx()) carries the line's level while the
// transmitter drives it.
// Receiver ("USART receiver"): the chip gives the receiver the level of its RX pin (rx().in).
// While UE and RE are acknowledged and the kernel clock runs, a falling edge of
// the line starts a frame, sampled at the receiver's own baud and format whatever the sender
// used, as a real line is: each bit is read as the majority of three samples around its middle
// (the 8th, 9th and 10th of 16 samples, or the 4th, 5th and 6th of 8 with OVER8), one sample
// clock apart. A start bit whose samples read high is a false start and drops back to idle. A
// data bit, a start bit or a stop bit whose three samples disagree sets NF; a stop bit read low
// sets FE (a break frame, or a sender faster, slower or longer than the receiver's setting). The
// word moves to RDR and RXNE rises when the first stop bit is sampled (with 2 stop bits at the
// end of the first one, as the manual has it; with 0.5 stop bit nothing is sampled, so no FE,
// and the word moves at the end of the half bit). A word that completes while RXNE is still
// set is lost and sets ORE, RDR keeps the unread word (with OVRDIS the new word overwrites RDR
// and ORE stays clear). The sampling counts kernel clock cycles like the transmitter: a clock
// that changes or stops during a frame changes or freezes the rest of it. After a frame the
// line idle for one frame time sets IDLE; a start bit restarts the wait. Clearing RE or UE
// drops the frame in progress.
// DMA ("Continuous communication using DMA"): with CR3.DMAT the transmitter requests a DMA
// transfer while TXE is set, with CR3.DMAR the receiver while RXNE is set (the DMA's write to TDR
// and its read of RDR end the request, as the core's would). While UE is 0 the transmitter makes
// no request (a choice: TXE reads 1 then, but TDR takes no data). DDRE (DMA disabled on a
// reception error) is kept but not modelled.
// Left out: the idle-line detection after a received frame is timed at the kernel clock of the
// frame's end; the start bit is judged on its middle samples only (the chip also looks at the
// 3rd, 5th and 7th samples, for NF); ONEBIT (one sample per bit) is kept but not modelled; TCBGT
// stays at its reset value outside smartcard mode (smartcard mode is not modelled).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ports.h"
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

// The conditions that lock fields against writes (judged on the state before the write).
enum Lock : std::uint8_t {
  kWhileEnabled = 1,  // "can only be written when the USART is disabled (UE = 0)"
  kWhileReceiving,    // "... when reception is disabled (RE = 0) or the USART is disabled (UE = 0)"
};

using enum Access;
// CR1 (reset 0). Bit 1 (UESM on other parts: no wake-up from Stop here) and 31:29 are reserved.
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
inline constexpr Field kCr1Eobie = flag("EOBIE", 27);  // smartcard end of block: USART only
inline constexpr Field kCr1M1 = flag("M1", 28).locked_by(kWhileEnabled);
inline constexpr std::array kCr1Fields = {kCr1Ue,    kCr1Re,   kCr1Te,   kCr1Idleie, kCr1Rxneie, kCr1Tcie, kCr1Txeie,
                                          kCr1Peie,  kCr1Ps,   kCr1Pce,  kCr1Wake,   kCr1M0,     kCr1Mme,  kCr1Cmie,
                                          kCr1Over8, kCr1Dedt, kCr1Deat, kCr1Rtoie,  kCr1Eobie,  kCr1M1};
// CR2 (reset 0): everything but LBDIE, ABREN and RTOEN only while UE = 0, ADD also while RE = 0.
// Only the stop bits are modelled; LIN, synchronous mode, inversions, bit order, auto baud rate,
// the receiver timeout and address matching are not. Bits 3:0 and 7 are reserved.
inline constexpr Field kCr2Lbdie = flag("LBDIE", 6).not_modelled();
inline constexpr Field kCr2Lbcl = flag("LBCL", 8).locked_by(kWhileEnabled).not_modelled();  // synchronous: USART only
inline constexpr Field kCr2Cpha = flag("CPHA", 9).locked_by(kWhileEnabled).not_modelled();
inline constexpr Field kCr2Cpol = flag("CPOL", 10).locked_by(kWhileEnabled).not_modelled();
inline constexpr Field kCr2Clken = flag("CLKEN", 11).locked_by(kWhileEnabled).not_modelled();
inline constexpr Field kCr2Stop =
    bits("STOP", 13, 12).locked_by(kWhileEnabled);  // 00 1, 01 0.5, 10 2, 11 1.5 stop bits
inline constexpr std::array kCr2Fields = {
    flag("ADDM7", 4).locked_by(kWhileEnabled).not_modelled(),
    flag("LBDL", 5).locked_by(kWhileEnabled).not_modelled(),
    kCr2Lbdie,
    kCr2Lbcl,
    kCr2Cpha,
    kCr2Cpol,
    kCr2Clken,
    kCr2Stop,
    flag("LINEN", 14).locked_by(kWhileEnabled).not_modelled(),
    flag("SWAP", 15).locked_by(kWhileEnabled).not_modelled(),
    flag("RXINV", 16).locked_by(kWhileEnabled).not_modelled(),
    flag("TXINV", 17).locked_by(kWhileEnabled).not_modelled(),
    flag("DATAINV", 18).locked_by(kWhileEnabled).not_modelled(),
    flag("MSBFIRST", 19).locked_by(kWhileEnabled).not_modelled(),
    flag("ABREN", 20).not_modelled(),
    bits("ABRMOD", 22, 21).locked_by(kWhileEnabled).not_modelled(),
    flag("RTOEN", 23).not_modelled(),
    bits("ADD", 31, 24).locked_by(kWhileReceiving).not_modelled(),
};
// CR3 (reset 0): every field but EIE, DMAR, DMAT, CTSIE, SCARCNT and TCBGTIE only while UE = 0.
// SCARCNT may be written while UE = 1, but only to 0 (to stop the retransmissions): the write
// effect keeps the old count when a non-zero one is written then. Bits 16 and 23:20 are
// reserved (no wake-up from Stop on this part).
inline constexpr Field kCr3Eie = flag("EIE", 0);
inline constexpr Field kCr3Nack = flag("NACK", 4).locked_by(kWhileEnabled).not_modelled();  // smartcard: USART only
inline constexpr Field kCr3Scen = flag("SCEN", 5).locked_by(kWhileEnabled).not_modelled();
inline constexpr Field kCr3Dmar = flag("DMAR", 6);
inline constexpr Field kCr3Dmat = flag("DMAT", 7);
inline constexpr Field kCr3Ctsie = flag("CTSIE", 10).not_modelled();
inline constexpr Field kCr3Ovrdis = flag("OVRDIS", 12).locked_by(kWhileEnabled);
inline constexpr Field kCr3Scarcnt = bits("SCARCNT", 19, 17).not_modelled();
inline constexpr Field kCr3Tcbgtie = flag("TCBGTIE", 24).not_modelled();
inline constexpr std::array kCr3Fields = {
    kCr3Eie,
    flag("IREN", 1).locked_by(kWhileEnabled).not_modelled(),
    flag("IRLP", 2).locked_by(kWhileEnabled).not_modelled(),
    flag("HDSEL", 3).locked_by(kWhileEnabled).not_modelled(),
    kCr3Nack,
    kCr3Scen,
    kCr3Dmar,
    kCr3Dmat,
    flag("RTSE", 8).locked_by(kWhileEnabled).not_modelled(),
    flag("CTSE", 9).locked_by(kWhileEnabled).not_modelled(),
    kCr3Ctsie,
    flag("ONEBIT", 11).locked_by(kWhileEnabled).not_modelled(),  // the receiver's sampling
    kCr3Ovrdis,
    flag("DDRE", 13).locked_by(kWhileEnabled).not_modelled(),
    flag("DEM", 14).locked_by(kWhileEnabled).not_modelled(),
    flag("DEP", 15).locked_by(kWhileEnabled).not_modelled(),
    kCr3Scarcnt,
    kCr3Tcbgtie,
};
inline constexpr Field kBrrBrr = bits("BRR", 15, 0).locked_by(kWhileEnabled);
inline constexpr std::array kBrrFields = {kBrrBrr};
// GTPR: PSC is the IrDA low-power divider and the smartcard clock divider; GT the smartcard
// guard time (USART only).
inline constexpr Field kGtprGt = bits("GT", 15, 8).locked_by(kWhileEnabled).not_modelled();
inline constexpr std::array kGtprFields = {bits("PSC", 7, 0).locked_by(kWhileEnabled).not_modelled(), kGtprGt};
// RTOR: the receiver timeout (24 bits) and the smartcard block length (USART only).
inline constexpr Field kRtorBlen = bits("BLEN", 31, 24).not_modelled();
inline constexpr std::array kRtorFields = {bits("RTO", 23, 0).not_modelled(), kRtorBlen};
// RQR: requests, read as 0. TXFRQ (smartcard, USART only) drops the word waiting in TDR.
inline constexpr Field kRqrSbkrq = flag("SBKRQ", 1, WriteOnly);
inline constexpr Field kRqrRxfrq = flag("RXFRQ", 3, WriteOnly);
inline constexpr Field kRqrTxfrq = flag("TXFRQ", 4, WriteOnly);
inline constexpr std::array kRqrFields = {flag("ABRRQ", 0, WriteOnly).not_modelled(), kRqrSbkrq,
                                          flag("MMRQ", 2, WriteOnly).not_modelled(), kRqrRxfrq, kRqrTxfrq};
// ISR: read-only flags. Bits 13, 20 and 24:23 are reserved (26 and up too).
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
inline constexpr Field kIsrEobf = flag("EOBF", 12, ReadOnly);  // USART only
inline constexpr Field kIsrCmf = flag("CMF", 17, ReadOnly);
inline constexpr Field kIsrSbkf = flag("SBKF", 18, ReadOnly);
inline constexpr Field kIsrTeack = flag("TEACK", 21, ReadOnly);
inline constexpr Field kIsrReack = flag("REACK", 22, ReadOnly);
inline constexpr Field kIsrTcbgt = flag("TCBGT", 25, ReadOnly);  // USART only
inline constexpr std::array kIsrFields = {
    kIsrPe,
    kIsrFe,
    kIsrNf,
    kIsrOre,
    kIsrIdle,
    kIsrRxne,
    kIsrTc,
    kIsrTxe,
    kIsrLbdf,
    kIsrCtsif,
    flag("CTS", 10, ReadOnly),
    kIsrRtof,
    kIsrEobf,
    flag("ABRE", 14, ReadOnly),
    flag("ABRF", 15, ReadOnly),
    flag("BUSY", 16, ReadOnly),
    kIsrCmf,
    kIsrSbkf,
    flag("RWU", 19, ReadOnly),
    kIsrTeack,
    kIsrReack,
    kIsrTcbgt,
};
// ICR: each clear bit sits at its flag's position, except TCBGTCF (bit 7) for TCBGT (bit 25).
inline constexpr Field kIcrTcbgtcf = flag("TCBGTCF", 7, WriteOnly);  // USART only
inline constexpr Field kIcrEobcf = flag("EOBCF", 12, WriteOnly);     // USART only
inline constexpr std::array kIcrFields = {
    flag("PECF", 0, WriteOnly),
    flag("FECF", 1, WriteOnly),
    flag("NCF", 2, WriteOnly),
    flag("ORECF", 3, WriteOnly),
    flag("IDLECF", 4, WriteOnly),
    flag("TCCF", 6, WriteOnly),
    kIcrTcbgtcf,
    flag("LBDCF", 8, WriteOnly),
    flag("CTSCF", 9, WriteOnly),
    flag("RTOCF", 11, WriteOnly),
    kIcrEobcf,
    flag("CMCF", 17, WriteOnly),
};
inline constexpr std::array kRdrFields = {bits("RDR", 8, 0, ReadOnly)};
inline constexpr Field kTdrTdr = bits("TDR", 8, 0);
inline constexpr std::array kTdrFields = {kTdrTdr};

// The fields of the synchronous and smartcard modes, per register: reserved on UART4/5/7/8.
inline constexpr std::uint32_t kCr1UsartOnly = kCr1Eobie;
inline constexpr std::uint32_t kCr2UsartOnly = kCr2Lbcl | kCr2Cpha | kCr2Cpol | kCr2Clken;
inline constexpr std::uint32_t kCr3UsartOnly = kCr3Nack | kCr3Scen | kCr3Scarcnt | kCr3Tcbgtie;
inline constexpr std::uint32_t kGtprUsartOnly = kGtprGt;
inline constexpr std::uint32_t kRtorUsartOnly = kRtorBlen;
inline constexpr std::uint32_t kRqrUsartOnly = kRqrTxfrq;
inline constexpr std::uint32_t kIsrUsartOnly = kIsrEobf | kIsrTcbgt;
inline constexpr std::uint32_t kIcrUsartOnly = kIcrTcbgtcf | kIcrEobcf;

// `Fields` without those inside `Removed`: the field set of a register on a UART.
template <std::size_t N>
constexpr std::size_t count_outside(const std::array<Field, N>& fields, std::uint32_t removed) {
  std::size_t n = 0;
  for (const Field& f : fields) n += (f.mask() & removed) == 0 ? 1 : 0;
  return n;
}
template <const auto& Fields, std::uint32_t Removed>
constexpr auto fields_outside() {
  std::array<Field, count_outside(Fields, Removed)> out{};
  std::size_t i = 0;
  for (const Field& f : Fields)
    if ((f.mask() & Removed) == 0) out[i++] = f;
  return out;
}
inline constexpr auto kCr1UartFields = fields_outside<kCr1Fields, kCr1UsartOnly>();
inline constexpr auto kCr2UartFields = fields_outside<kCr2Fields, kCr2UsartOnly>();
inline constexpr auto kCr3UartFields = fields_outside<kCr3Fields, kCr3UsartOnly>();
inline constexpr auto kGtprUartFields = fields_outside<kGtprFields, kGtprUsartOnly>();
inline constexpr auto kRtorUartFields = fields_outside<kRtorFields, kRtorUsartOnly>();
inline constexpr auto kRqrUartFields = fields_outside<kRqrFields, kRqrUsartOnly>();
inline constexpr auto kIsrUartFields = fields_outside<kIsrFields, kIsrUsartOnly>();
inline constexpr auto kIcrUartFields = fields_outside<kIcrFields, kIcrUsartOnly>();

// ISR at reset and while UE = 0: TXE and TC set (TDR and the shift register empty), and on the
// USARTs TCBGT. RM0385 gives ISR's reset value as 0x0200 00C0 (a model of this part elsewhere
// has 0x2000 00C0, bit 29, where no flag is: a digit slipped). TCBGT belongs to the smartcard
// logic: the UARTs have it reserved, and the model reads it 0 there (the manual gives its reset
// value of 1 only to instances with the smartcard mode).
inline constexpr std::uint32_t kIsrResetUsart = kIsrTxe | kIsrTc | kIsrTcbgt;
inline constexpr std::uint32_t kIsrResetUart = kIsrTxe | kIsrTc;
}  // namespace usart

// Which of the two kinds of instance (RM0385, "USART implementation").
enum class UsartVariant {
  Usart,  // USART1, 2, 3, 6: synchronous and smartcard modes too
  Uart,   // UART4, 5, 7, 8: asynchronous only
};

// One frame on the TX line, as it starts.
struct UsartFrame {
  enum class Kind {
    Data,   // start bit, the word LSB first, stop bits
    Idle,   // a whole frame time high (sent after TE is set)
    Break,  // start bit and word time low, then two stop bits (SBKRQ)
    Abort,  // the frame in progress stopped at `start` (UE cleared); nothing else is valid
  };
  Kind kind = Kind::Data;
  std::uint16_t word = 0;       // the word as shifted out, parity bit included as its MSB
  unsigned word_bits = 8;       // 7, 8 or 9 (M), parity included
  bool parity = false;          // the word's MSB is a parity bit (PCE)
  unsigned stop_half_bits = 2;  // 1, 2, 3 or 4: 0.5, 1, 1.5 or 2 stop bits
  Time start = 0;               // leading edge of the start bit
  Time bit_time = 0;            // ps, rounded down, at the kernel clock of the start
  Time duration = 0;            // the whole frame at that clock, ps (rounded down once per frame)
};

// Failures of the transmitter, for testing the firmware's time-outs.
struct UsartFaults {
  bool tx_stuck = false;  // a frame never completes: once TE is set, TXE and TC never rise again
  bool no_teack = false;  // TEACK never rises
};

class Usart final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  Usart(Scheduler& scheduler, std::string name, UsartVariant variant);
  Usart(const Usart&) = delete;
  Usart& operator=(const Usart&) = delete;

  std::string_view name() const override { return name_; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  UsartVariant variant() const { return variant_; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;
  bool read_is_stable(std::uint32_t offset) const override;  // false for RDR (reading clears RXNE)

  // --- ports ---
  // Input: the kernel clock (the RCC's selection in DCKCFGR2, behind the enable bit); 0, stopped,
  // until connected. At a change, what the transmitter, the receiver and the enable
  // synchronisation are doing goes on at the new rate from then, or waits while it is 0.
  Clock& kernel_clock() { return kernel_clock_; }
  Line& irq() { return irq_; }  // the U(S)ART's global interrupt
  // TX: the line's level while the transmitter drives it (UE and TE acknowledged, or a frame
  // still going out). RX: `in` is the level of the RX pin, idle high until connected; a falling
  // edge starts a frame when the receiver can take one (see the header comment).
  PinSignal& tx() { return tx_; }
  PinSignal& rx() { return rx_; }
  Events<UsartFrame>& frames() { return frames_; }  // each frame on the TX line as it starts

  Line* nvic_request(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
  Clock* rcc_clock_input() override { return &kernel_clock_; }
  PinSignal* pin_signal(std::string_view instance, chip::Signal signal) override;

  bool rx_level() const { return rx_level_; }
  bool receiving() const { return rx_busy_; }  // a frame is being sampled

  // The last step of a received frame, as the sampler ends it (tests of the flags call it
  // directly). Taken only while the receiver is enabled (UE, RE acknowledged); returns false when
  // it was not. A word arriving while RXNE is still set is lost and sets ORE (or, with OVRDIS,
  // overwrites RDR). With PCE a word whose parity bit does not match sets PE; `framing_error`
  // (the stop bit read low) sets FE, `noise` NF. When the line then stays idle for one frame
  // time, IDLE is set.
  bool receive(std::uint16_t word, bool framing_error = false, bool noise = false);

  std::optional<bool> tx_output() const;  // what tx() drives: its level, or nullopt

  // The DMA requests of the transmitter (TX) and the receiver (RX), for the chip to connect to
  // the DMA streams of the request map.
  Line& dma_tx_request() { return dma_tx_request_; }
  Line& dma_rx_request() { return dma_rx_request_; }
  DmaEnds dma_request(std::string_view, std::string_view request) override {
    return {request == "TX" ? &dma_tx_request_ : request == "RX" ? &dma_rx_request_ : nullptr};
  }

  std::uint32_t isr() const;
  bool transmitter_busy() const;  // a frame is being shifted out
  // Bit time of the present settings at the present kernel clock; nullopt when no frame could
  // start (no kernel clock, or USARTDIV below 16).
  std::optional<Time> bit_time() const;

  // The peripheral reset (RCC APBxRSTR) or a system reset: everything stops as when UE is
  // cleared, then every register returns to its reset value.
  void reset() override;

  bool locked(std::uint8_t lock) const;  // usart::Lock

  UsartFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 11;
  using Table = std::array<Register<Usart>, kRegisterCount>;
  static const Table kUsartTable;
  static const Table kUartTable;

  enum class Shift { Free, Loading, Busy };
  // A delay counted in kernel clock cycles, re-timed when the kernel clock changes; `units` are
  // quarter cycles (a half bit with OVER8 may be an odd number of half cycles).
  // It runs toward `target` units from its start; `done` of them were done at `since`, and it
  // has gone on at `rate` units per second since then (0: the clock stopped). At the target it
  // calls `fire`, which may set a further target and arm it again.
  struct Countdown {
    std::optional<Scheduler::EventId> event;
    bool active = false;
    Time since = 0;
    std::uint64_t done = 0;
    std::uint64_t target = 0;
    std::uint64_t rate = 0;
    void (Usart::*fire)() = nullptr;
  };
  // The frame being shifted out: the line's level changes, in units from its start.
  struct Edge {
    std::uint64_t at;
    bool high;
  };

  void kernel_clock_changed();
  void rx_input(bool level);

  void write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr3(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_rqr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_icr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_tdr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void read_rdr();

  bool enabled() const;  // UE
  void disable();        // UE cleared: everything stops, ISR back to its reset value
  void sync_enables();
  void enables_seen();
  void start_next();
  bool begin_frame(UsartFrame::Kind kind, std::uint16_t word);
  void next_edge();
  void end_frame();
  void set_line(std::optional<bool> output);
  void release_line_if_done();

  void start(Countdown& c, std::uint64_t units, void (Usart::*fire)());
  void arm(Countdown& c);  // schedules the event for the present target and rate
  void stop(Countdown& c);
  void retime(Countdown& c);         // the kernel clock changed: the rest goes at the new rate
  std::uint64_t units_rate() const;  // 4 x the kernel clock
  void tdr_loaded();

  void set_isr(std::uint32_t bits, bool on);
  void update_irq();
  unsigned word_bits() const;
  unsigned stop_half_bits() const;
  std::uint32_t usartdiv() const;
  std::uint64_t bit_units() const;         // one bit in quarter kernel cycles
  std::optional<Time> frame_time() const;  // one whole frame at the present settings

  Scheduler& scheduler_;
  std::string name_;
  UsartVariant variant_;
  RegisterFile<Usart, kRegisterCount> regs_;
  std::uint32_t isr_reset_;
  std::uint32_t icr_same_position_;  // ICR bits that clear the ISR flag at their own position
  Clock kernel_clock_;
  Line irq_;
  PinSignal tx_, rx_;
  Events<UsartFrame> frames_;

  // Enables as the kernel clock domain sees them (after synchronisation).
  bool te_seen_ = false;
  bool re_seen_ = false;
  Countdown sync_;
  // Transmitter.
  Shift shift_ = Shift::Free;
  Countdown load_;         // TDR into the free shift register
  Countdown shift_timer_;  // to the next edge of the frame in progress, or its end
  UsartFrame::Kind shifting_ = UsartFrame::Kind::Idle;
  std::array<Edge, 12> edges_{};
  std::size_t edge_count_ = 0;
  std::size_t next_edge_ = 0;
  std::uint64_t frame_units_ = 0;  // the whole frame
  bool tdr_full_ = false;
  std::uint16_t tdr_ = 0;
  bool idle_pending_ = false;
  bool break_pending_ = false;
  std::optional<bool> line_;  // the TX output
  // Receiver: the pending idle-line detection after the last received frame.
  std::optional<Scheduler::EventId> rx_idle_event_;
  // The RX input and its last changes, for the samples that lie before the sampling event.
  struct RxEdge {
    Time at;
    bool level;
  };
  bool rx_level_ = true;               // idle high
  std::array<RxEdge, 32> rx_edges_{};  // a frame's edges, and some glitches
  std::size_t rx_edge_count_ = 0;      // at most rx_edges_.size(); rx_edges_[rx_edge_next_ - 1] is the newest
  std::size_t rx_edge_next_ = 0;
  // The frame being sampled: the trio whose samples come next (0 the start bit, 1..M the word,
  // M + 1 the first stop bit), the word so far, whether a sample disagreed, the stop bit read low.
  Countdown rx_timer_;
  bool rx_busy_ = false;
  unsigned rx_bit_ = 0;
  std::uint16_t rx_word_ = 0;
  bool rx_noise_ = false;
  bool rx_framing_ = false;
  std::optional<Time>
      rx_next_start_;  // with 2 stop bits: a falling edge after the stop bit's samples, before the word moved

  bool receiver_ready() const;  // UE, RE acknowledged, a kernel clock, a valid USARTDIV
  void rx_begin(Time edge);
  void rx_start_checked();
  void rx_take_samples(std::uint64_t upto);  // the trios that end at or before `upto` units
  void rx_catch_up();
  void rx_complete();
  void rx_abort();
  bool rx_level_at(Time t) const;
  std::uint64_t rx_sample_at(unsigned i) const;
  unsigned rx_last_sample() const;
  std::uint64_t rx_end_units() const;
  std::uint64_t rx_units_done() const;
  std::uint64_t rx_sample_units() const;  // one sample clock: 1/16 bit, or 1/8 with OVER8
  Line dma_tx_request_;
  Line dma_rx_request_;
};

}  // namespace sim::periph
