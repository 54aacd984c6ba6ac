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
#include "periph/register_table.h"

namespace sim::periph {

inline constexpr std::uint32_t kUsartSize = 0x400;

// The U(S)ARTs of the STM32F746: base address, NVIC line and number (the RCC's DCKCFGR2 field).
struct UsartInstance {
  std::string_view name;
  std::uint32_t base;
  unsigned irq;
  unsigned number;  // 1..8
};
inline constexpr std::array<UsartInstance, 8> kUsartInstances = {{
    {"USART1", 0x40011000, 37, 1},
    {"USART2", 0x40004400, 38, 2},
    {"USART3", 0x40004800, 39, 3},
    {"UART4", 0x40004C00, 52, 4},
    {"UART5", 0x40005000, 53, 5},
    {"USART6", 0x40011400, 71, 6},
    {"UART7", 0x40007800, 82, 7},
    {"UART8", 0x40007C00, 83, 8},
}};
inline constexpr std::uint32_t kUsart3Base = 0x40004800;
inline constexpr unsigned kUsart3Irq = 39;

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

// CR1.
inline constexpr std::uint32_t kCr1Ue = bit(0);
inline constexpr std::uint32_t kCr1Re = bit(2);
inline constexpr std::uint32_t kCr1Te = bit(3);
inline constexpr std::uint32_t kCr1Idleie = bit(4);
inline constexpr std::uint32_t kCr1Rxneie = bit(5);
inline constexpr std::uint32_t kCr1Tcie = bit(6);
inline constexpr std::uint32_t kCr1Txeie = bit(7);
inline constexpr std::uint32_t kCr1Peie = bit(8);
inline constexpr std::uint32_t kCr1Ps = bit(9);  // 0 even, 1 odd parity
inline constexpr std::uint32_t kCr1Pce = bit(10);
inline constexpr std::uint32_t kCr1Wake = bit(11);
inline constexpr std::uint32_t kCr1M0 = bit(12);
inline constexpr std::uint32_t kCr1Cmie = bit(14);
inline constexpr std::uint32_t kCr1Over8 = bit(15);
inline constexpr std::uint32_t kCr1Dedt = field_mask(20, 16);
inline constexpr std::uint32_t kCr1Deat = field_mask(25, 21);
inline constexpr std::uint32_t kCr1Rtoie = bit(26);
inline constexpr std::uint32_t kCr1Eobie = bit(27);
inline constexpr std::uint32_t kCr1M1 = bit(28);
// CR2.
inline constexpr std::uint32_t kCr2Lbdie = bit(6);
inline constexpr unsigned kCr2StopShift = 12;
inline constexpr std::uint32_t kCr2Stop = field_mask(13, 12);  // 00 1, 01 0.5, 10 2, 11 1.5 stop bits
// CR3.
inline constexpr std::uint32_t kCr3Eie = bit(0);
inline constexpr std::uint32_t kCr3Ctsie = bit(10);
inline constexpr std::uint32_t kCr3Ovrdis = bit(12);
// RQR.
inline constexpr std::uint32_t kRqrSbkrq = bit(1);
inline constexpr std::uint32_t kRqrRxfrq = bit(3);
// ISR.
inline constexpr std::uint32_t kIsrPe = bit(0);
inline constexpr std::uint32_t kIsrFe = bit(1);
inline constexpr std::uint32_t kIsrNf = bit(2);
inline constexpr std::uint32_t kIsrOre = bit(3);
inline constexpr std::uint32_t kIsrIdle = bit(4);
inline constexpr std::uint32_t kIsrRxne = bit(5);
inline constexpr std::uint32_t kIsrTc = bit(6);
inline constexpr std::uint32_t kIsrTxe = bit(7);
inline constexpr std::uint32_t kIsrLbdf = bit(8);
inline constexpr std::uint32_t kIsrCtsif = bit(9);
inline constexpr std::uint32_t kIsrRtof = bit(11);
inline constexpr std::uint32_t kIsrEobf = bit(12);
inline constexpr std::uint32_t kIsrCmf = bit(17);
inline constexpr std::uint32_t kIsrSbkf = bit(18);
inline constexpr std::uint32_t kIsrTeack = bit(21);
inline constexpr std::uint32_t kIsrReack = bit(22);
inline constexpr std::uint32_t kIsrTcbgt = bit(25);
// ICR: each clear bit sits at its flag's position, except TCBGTCF (bit 7) for TCBGT (bit 25).
inline constexpr std::uint32_t kIcrTcbgtcf = bit(7);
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

class Usart final : public Peripheral {
 public:
  using FrameListener = std::function<void(const UsartFrame&)>;

  // `kernel_clock_hz` gives the live kernel clock of this U(S)ART (the RCC's selection in
  // DCKCFGR2); `irq` is its NVIC line (kUsartInstances).
  Usart(Scheduler& scheduler, InterruptLines& irq_lines, std::string name, unsigned irq,
        std::function<std::uint64_t()> kernel_clock_hz);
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
  void reset();

  UsartFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 11;
  using Table = std::array<Register<Usart>, kRegisterCount>;
  static const Table kTable;

  enum class Shift { Free, Loading, Busy };

  void write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr3(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_brr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_gtpr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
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
  InterruptLines& irq_lines_;
  std::string name_;
  unsigned irq_;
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
