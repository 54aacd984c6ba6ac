// DMA: one of the two DMA controllers of the STM32F746 (RM0385 section 8, "Direct memory access
// controller (DMA)"). Eight streams, each taking its requests from one of eight channels
// (CHSEL); a stream moves data from its peripheral port to its memory port (peripheral to
// memory), the other way (memory to peripheral) or, on DMA2, from memory to memory through
// the peripheral port, through a FIFO of four words.
//
// Transfers ("DMA transactions", "FIFO", "Single and burst transfers"):
// - A peripheral-to-memory stream reads PSIZE items (PBURST beats each request) into the FIFO
//   on each request of its channel; when the FIFO holds the threshold (FTH: 1/4 .. full of 16
//   bytes) the memory port writes a threshold's worth as MSIZE items (MBURST beats a
//   transaction). A memory-to-memory stream fills the FIFO up to the threshold without
//   waiting for requests, then drains it the same way. A memory-to-peripheral stream fills
//   the FIFO from memory as soon as it is enabled, writes PSIZE items to the peripheral on each
//   request, and fills the FIFO again up to full whenever it falls to the threshold. The FIFO
//   packs and unpacks little-endian: bytes keep their order whatever PSIZE and MSIZE are.
// - Direct mode (DMDIS = 0, not memory to memory): no FIFO threshold; each request moves one
//   item; the memory side uses PSIZE ("MSIZE is forced by hardware to the same value as PSIZE
//   as soon as EN = 1"), single transfers on both sides. A memory-to-peripheral stream preloads
//   one item at enable and after each write.
// - NDTR counts the items of the peripheral side (PSIZE) still to transfer, and takes again the
//   value software wrote when the stream is enabled again; PINC and MINC step each side by its
//   size, PINCOS steps the peripheral side by 4 whatever PSIZE is. The address registers are
//   not changed: the stream keeps its own pointers.
// - HTIF and TCIF: when half and all of a block has reached its destination (the memory for
//   peripheral to memory and memory to memory, the peripheral otherwise). At the end of a block
//   a normal stream clears EN; a circular one (CIRC, forced with DBM) reloads NDTR and its
//   pointers and goes on; with DBM the memory side swaps between M0AR and M1AR and CT says
//   which is in use. The register of the buffer not in use can be written while the stream
//   runs; a write to the one in use is a transfer error ("Double-buffer mode").
// - A bus error (an access where the port reaches nothing) sets TEIF and disables the stream.
//   DMA1's peripheral port is wired to APB1 alone (the chip gives each controller its ports'
//   reach): its memory-to-memory setting reads memory through that port and fails so.
// - Priorities: at each transaction the stream with the highest PL wins, then the lower stream
//   number ("Arbiter").
// - Stopping (EN cleared by software, "DMA transfer suspension"): EN reads 1 until the
//   transaction in flight ends, and, peripheral to memory or memory to memory, until the FIFO
//   is flushed to memory; then EN reads 0 and TCIF is set. Writes to the stream's protected
//   fields (all but EN and the interrupt enables) are ignored while EN reads 1.
// - The peripheral as flow controller (PFCTRL): NDTR is forced to 0xFFFF at enable (CIRC to 0)
//   and counts down; the transfer ends when it reaches 0 or the stream is disabled (no block of
//   this board signals a last transfer: the SDMMC is not modelled).
//
// Time: transactions take bus time, one after the other (the controller's two ports are not
// overlapped): each costs two HCLK cycles for the arbitration and the address computation,
// then per beat one HCLK cycle in memory, two for a register on AHB, and on APB the bridge's
// cycle plus two cycles of that bus's clock (dma.cpp). A request is served when the controller
// is free, by the transaction it then starts; the transaction's end pulses the request's
// acknowledge (which ends a request a timer holds) and, at NDTR 0, its last transfer (which
// stops an ADC's requests with DDS 0). HCLK is the controller's clock input (0 while its RCC
// enable bit is clear: the controller stands still); a change of it counts from the next
// transaction.
//
// Memory to memory between memories (no register block on either side) is done in batches:
// the transfers are not each an event of the board's clock. They are done exactly, in their
// order and at their times, when something can observe them: a read of NDTR or FCR, a write
// to the controller, a request or clock change, HTIF, TCIF or the end, and at least every
// kPlainBytesPerEvent bytes. Until then the destination's memory lags the transfer by at most
// that much; firmware that reads it only after HTIF, TCIF or NDTR sees what the chip gives.
//
// Not modelled, and why: the direct mode error (DMEIF) and FIFO overrun or underrun (FEIF)
// come from a peripheral request the controller could not serve in time; here a request is
// held until it is served, so they never arise (FEIF is set for a FIFO threshold that the
// memory burst cannot divide, "FIFO threshold configurations", and the stream does not start).
// The contention of the two ports with the core and each other on the bus matrix is not
// modelled.
//
// Choices where the manual leaves room: a stream is enabled only while its five flags are clear
// (the manual asks for them cleared first; EN stays 0 otherwise, noticed once); an address
// register not aligned to its data size is taken aligned down (noticed); DIR 11 (reserved)
// makes no transfer; the bytes an NDTR that MSIZE / PSIZE does not divide leaves over are lost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace dma {
inline constexpr unsigned kStreams = 8;
inline constexpr unsigned kChannels = 8;
inline constexpr unsigned kFifoBytes = 16;

inline constexpr std::uint32_t kLisr = 0x00;
inline constexpr std::uint32_t kHisr = 0x04;
inline constexpr std::uint32_t kLifcr = 0x08;
inline constexpr std::uint32_t kHifcr = 0x0C;
// Stream s's registers, from 0x10 + 0x18 * s.
constexpr std::uint32_t stream_base(unsigned s) { return 0x10 + 0x18 * s; }
inline constexpr std::uint32_t kSxCr = 0x00;
inline constexpr std::uint32_t kSxNdtr = 0x04;
inline constexpr std::uint32_t kSxPar = 0x08;
inline constexpr std::uint32_t kSxM0ar = 0x0C;
inline constexpr std::uint32_t kSxM1ar = 0x10;
inline constexpr std::uint32_t kSxFcr = 0x14;

// The flags of one stream, at these bits of its group in LISR (streams 0..3) or HISR (4..7);
// the clear bits of LIFCR and HIFCR sit at the same places.
inline constexpr unsigned kFeif = 0;
inline constexpr unsigned kDmeif = 2;
inline constexpr unsigned kTeif = 3;
inline constexpr unsigned kHtif = 4;
inline constexpr unsigned kTcif = 5;
inline constexpr std::uint32_t kStreamFlags = 0x3D;  // the five flags of a group
constexpr unsigned flag_shift(unsigned s) {
  constexpr unsigned kShift[] = {0, 6, 16, 22};
  return kShift[s % 4];
}
constexpr std::uint32_t status_register(unsigned s) { return s < 4 ? kLisr : kHisr; }

// The conditions that lock fields against writes (judged on the state before the write), per
// stream s: its EN reads 1; and, for the memory address registers, the buffer is in use (the
// stream is enabled and not in double-buffer mode with the other buffer as the target).
inline constexpr std::uint8_t kLockEnabled = 1;      // + s
inline constexpr std::uint8_t kLockM0InUse = 1 + 8;  // + s
inline constexpr std::uint8_t kLockM1InUse = 1 + 16;

using enum Access;
// SxCR (reset 0). Bit 20 and 31:28 are reserved.
inline constexpr Field kCrEn = flag("EN", 0);
inline constexpr Field kCrDmeie = flag("DMEIE", 1);
inline constexpr Field kCrTeie = flag("TEIE", 2);
inline constexpr Field kCrHtie = flag("HTIE", 3);
inline constexpr Field kCrTcie = flag("TCIE", 4);
inline constexpr Field kCrPfctrl = flag("PFCTRL", 5);
inline constexpr Field kCrDir = bits("DIR", 7, 6);  // 00 P2M, 01 M2P, 10 M2M, 11 reserved
inline constexpr Field kCrCirc = flag("CIRC", 8);
inline constexpr Field kCrPinc = flag("PINC", 9);
inline constexpr Field kCrMinc = flag("MINC", 10);
inline constexpr Field kCrPsize = bits("PSIZE", 12, 11);  // 00 byte, 01 half-word, 10 word
inline constexpr Field kCrMsize = bits("MSIZE", 14, 13);
inline constexpr Field kCrPincos = flag("PINCOS", 15);
inline constexpr Field kCrPl = bits("PL", 17, 16);
inline constexpr Field kCrDbm = flag("DBM", 18);
inline constexpr Field kCrCt = flag("CT", 19);
inline constexpr Field kCrPburst = bits("PBURST", 22, 21);  // single, INCR4, INCR8, INCR16
inline constexpr Field kCrMburst = bits("MBURST", 24, 23);
inline constexpr Field kCrChsel = bits("CHSEL", 27, 25);
// SxNDTR, SxPAR, SxM0AR, SxM1AR (reset 0).
inline constexpr Field kNdtrNdt = bits("NDT", 15, 0);
inline constexpr Field kParPa = bits("PA", 31, 0);
inline constexpr Field kM0arM0a = bits("M0A", 31, 0);
inline constexpr Field kM1arM1a = bits("M1A", 31, 0);
// SxFCR (reset 0x21: FIFO empty, threshold half full).
inline constexpr Field kFcrFth = bits("FTH", 1, 0);
inline constexpr Field kFcrDmdis = flag("DMDIS", 2);
inline constexpr Field kFcrFs = bits("FS", 5, 3, ReadOnly);
inline constexpr Field kFcrFeie = flag("FEIE", 7);
inline constexpr std::uint32_t kFcrReset = 0x21;
// FS: the FIFO's level.
inline constexpr std::uint32_t kFsBelowQuarter = 0, kFsEmpty = 4, kFsFull = 5;

// Names of the per-stream registers and flags.
inline constexpr std::array<std::array<std::string_view, 6>, kStreams> kRegisterNames = {{
    {"S0CR", "S0NDTR", "S0PAR", "S0M0AR", "S0M1AR", "S0FCR"},
    {"S1CR", "S1NDTR", "S1PAR", "S1M0AR", "S1M1AR", "S1FCR"},
    {"S2CR", "S2NDTR", "S2PAR", "S2M0AR", "S2M1AR", "S2FCR"},
    {"S3CR", "S3NDTR", "S3PAR", "S3M0AR", "S3M1AR", "S3FCR"},
    {"S4CR", "S4NDTR", "S4PAR", "S4M0AR", "S4M1AR", "S4FCR"},
    {"S5CR", "S5NDTR", "S5PAR", "S5M0AR", "S5M1AR", "S5FCR"},
    {"S6CR", "S6NDTR", "S6PAR", "S6M0AR", "S6M1AR", "S6FCR"},
    {"S7CR", "S7NDTR", "S7PAR", "S7M0AR", "S7M1AR", "S7FCR"},
}};
inline constexpr std::array<std::array<std::string_view, 5>, kStreams> kFlagNames = {{
    {"FEIF0", "DMEIF0", "TEIF0", "HTIF0", "TCIF0"},
    {"FEIF1", "DMEIF1", "TEIF1", "HTIF1", "TCIF1"},
    {"FEIF2", "DMEIF2", "TEIF2", "HTIF2", "TCIF2"},
    {"FEIF3", "DMEIF3", "TEIF3", "HTIF3", "TCIF3"},
    {"FEIF4", "DMEIF4", "TEIF4", "HTIF4", "TCIF4"},
    {"FEIF5", "DMEIF5", "TEIF5", "HTIF5", "TCIF5"},
    {"FEIF6", "DMEIF6", "TEIF6", "HTIF6", "TCIF6"},
    {"FEIF7", "DMEIF7", "TEIF7", "HTIF7", "TCIF7"},
}};
inline constexpr std::array<std::array<std::string_view, 5>, kStreams> kClearNames = {{
    {"CFEIF0", "CDMEIF0", "CTEIF0", "CHTIF0", "CTCIF0"},
    {"CFEIF1", "CDMEIF1", "CTEIF1", "CHTIF1", "CTCIF1"},
    {"CFEIF2", "CDMEIF2", "CTEIF2", "CHTIF2", "CTCIF2"},
    {"CFEIF3", "CDMEIF3", "CTEIF3", "CHTIF3", "CTCIF3"},
    {"CFEIF4", "CDMEIF4", "CTEIF4", "CHTIF4", "CTCIF4"},
    {"CFEIF5", "CDMEIF5", "CTEIF5", "CHTIF5", "CTCIF5"},
    {"CFEIF6", "CDMEIF6", "CTEIF6", "CHTIF6", "CTCIF6"},
    {"CFEIF7", "CDMEIF7", "CTEIF7", "CHTIF7", "CTCIF7"},
}};

// The five flags of streams `first` .. `first` + 3, as read-only (LISR, HISR) or write-only
// (LIFCR, HIFCR) fields.
constexpr std::array<Field, 20> flag_fields(unsigned first, bool clear) {
  constexpr unsigned kBits[] = {kFeif, kDmeif, kTeif, kHtif, kTcif};
  std::array<Field, 20> out{};
  for (unsigned s = 0; s < 4; ++s)
    for (unsigned f = 0; f < 5; ++f) {
      const auto& names = clear ? kClearNames : kFlagNames;
      out[s * 5 + f] = flag(names[first + s][f], flag_shift(s) + kBits[f], clear ? WriteOnly : ReadOnly);
    }
  return out;
}
inline constexpr auto kLisrFields = flag_fields(0, false);
inline constexpr auto kHisrFields = flag_fields(4, false);
inline constexpr auto kLifcrFields = flag_fields(0, true);
inline constexpr auto kHifcrFields = flag_fields(4, true);

// The fields of stream S's registers, with its locks.
template <unsigned S>
inline constexpr std::array kCrFields = {
    kCrEn,
    kCrDmeie,
    kCrTeie,
    kCrHtie,
    kCrTcie,
    kCrPfctrl.locked_by(kLockEnabled + S),
    kCrDir.locked_by(kLockEnabled + S),
    kCrCirc.locked_by(kLockEnabled + S),
    kCrPinc.locked_by(kLockEnabled + S),
    kCrMinc.locked_by(kLockEnabled + S),
    kCrPsize.locked_by(kLockEnabled + S),
    kCrMsize.locked_by(kLockEnabled + S),
    kCrPincos.locked_by(kLockEnabled + S),
    kCrPl.locked_by(kLockEnabled + S),
    kCrDbm.locked_by(kLockEnabled + S),
    kCrCt.locked_by(kLockEnabled + S),
    kCrPburst.locked_by(kLockEnabled + S),
    kCrMburst.locked_by(kLockEnabled + S),
    kCrChsel.locked_by(kLockEnabled + S),
};
template <unsigned S>
inline constexpr std::array kNdtrFields = {kNdtrNdt.locked_by(kLockEnabled + S)};
template <unsigned S>
inline constexpr std::array kParFields = {kParPa.locked_by(kLockEnabled + S)};
template <unsigned S>
inline constexpr std::array kM0arFields = {kM0arM0a.locked_by(kLockM0InUse + S)};
template <unsigned S>
inline constexpr std::array kM1arFields = {kM1arM1a.locked_by(kLockM1InUse + S)};
template <unsigned S>
inline constexpr std::array kFcrFields = {kFcrFth.locked_by(kLockEnabled + S), kFcrDmdis.locked_by(kLockEnabled + S),
                                          kFcrFs, kFcrFeie};
}  // namespace dma

// Where a controller's ports reach, and the address ranges whose accesses take APB time.
struct DmaPorts {
  struct Range {
    std::uint32_t base = 0;
    std::uint64_t end = 0;  // one past the last address
    bool contains(std::uint32_t a) const { return a >= base && a < end; }
  };
  Range peripheral_port{0, std::uint64_t{1} << 32};  // DMA1: APB1 alone
  Range apb1;
  Range apb2;
};

class Dma final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;
  // Memory-to-memory transfers between memories are made exact at least every this many bytes
  // (see the header comment).
  static constexpr std::uint32_t kPlainBytesPerEvent = 4096;

  Dma(Scheduler& scheduler, std::string name, SystemBus& bus, DmaPorts ports);
  ~Dma() override;
  Dma(const Dma&) = delete;
  Dma& operator=(const Dma&) = delete;

  std::string_view name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  bool read_is_stable(std::uint32_t offset) const override;
  // The name in the reference manual of the register holding byte `offset`, for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // The peripheral reset (RCC AHB1RSTR) or a system reset: every stream stops at once, every
  // register returns to its reset value.
  void reset() override;
  bool locked(std::uint8_t lock) const;

  // Inputs: the request of channel `channel` at stream `stream` (the chip connects each
  // peripheral's request to the slots of the request map), and the clocks: HCLK as the
  // controller gets it (0 while its RCC enable bit is clear), and the APB clocks that set the
  // time of an access there.
  Line& request(unsigned stream, unsigned channel);
  Clock& hclk() { return hclk_; }
  Clock& pclk1() { return pclk1_; }
  Clock& pclk2() { return pclk2_; }
  // Outputs: the interrupt of each stream (its NVIC line), high while one of its flags is set
  // with its enable; and for the request on each stream's channel, a pulse as each request is
  // served (the acknowledge that ends a request the peripheral holds until then: a timer's) and
  // one as the block's last peripheral transfer is (NDTR reaching 0: the end of transfer an ADC
  // with DDS 0 stops its requests at).
  Line& interrupt(unsigned stream);
  Line& acknowledge(unsigned stream, unsigned channel);
  Line& last_transfer(unsigned stream, unsigned channel);
  // The ports the chip connects from its tables (periph::Device): each stream's interrupt on the
  // NVIC line of its row, HCLK behind the enable bit.
  Line* nvic_request(unsigned index) override { return index < dma::kStreams ? &interrupt(index) : nullptr; }
  Clock* rcc_clock_input() override { return &hclk_; }

  // True while the stream transfers (its EN as the hardware keeps it).
  bool stream_active(unsigned stream) const;

 private:
  static constexpr std::size_t kRegisterCount = 4 + 6 * dma::kStreams;
  using Table = std::array<Register<Dma>, kRegisterCount>;
  static const Table kTable;
  template <std::size_t... S>
  static constexpr Table make_table(std::index_sequence<S...>);

  enum class Dir : std::uint8_t { PeripheralToMemory, MemoryToPeripheral, MemoryToMemory, Reserved };
  enum class OpKind : std::uint8_t { None, PeripheralToFifo, FifoToMemory, MemoryToFifo, FifoToPeripheral };
  // One stream's transfer, as the hardware keeps it (the setup latched at enable, the counts,
  // the pointers and the FIFO).
  struct Stream {
    bool active = false;
    bool stopping = false;  // software cleared EN; the stream ends once nothing is left to do
    Dir dir = Dir::PeripheralToMemory;
    unsigned psize = 1, msize = 1;  // bytes
    unsigned pbeats = 1, mbeats = 1;
    unsigned pstep = 0, mstep = 0;  // address increments per item
    unsigned capacity = dma::kFifoBytes;
    unsigned threshold = 8;     // bytes: peripheral to memory, memory to memory: drain at this level
    unsigned refill_level = 8;  // memory to peripheral: fill again at or below this level
    bool circular = false, double_buffer = false;
    unsigned channel = 0, priority = 0;
    std::uint32_t ndt = 0;  // the block's items (NDTR at enable)
    std::uint32_t ndtr = 0;
    std::uint32_t pptr = 0, mptr = 0;
    bool ct = false;              // the buffer of the block at the destination side (CT)
    bool mem_ct = false;          // memory to peripheral: the buffer the memory side reads
    std::uint32_t mem_left = 0;   // bytes the memory side has still to move in its block
    std::uint32_t dest_done = 0;  // bytes of the block at the destination
    std::uint32_t block_bytes = 0;
    bool half_seen = false;
    unsigned drain_left = 0;  // bytes of a threshold's drain under way
    bool filling = true;      // memory to peripheral: filling up to full
    unsigned level = 0;       // bytes in the FIFO
    unsigned head = 0;
    std::array<std::uint8_t, dma::kFifoBytes> fifo{};
  };
  struct Op {
    OpKind kind = OpKind::None;
    unsigned stream = 0;
    unsigned beats = 0;
  };
  // What a transaction leaves behind that only the registers can see.
  struct Outcome {
    bool half = false;
    bool block_end = false;
  };
  // The transfers' state apart from the registers and the memories.
  struct Engine {
    std::array<Stream, dma::kStreams> streams{};
    bool busy = false;  // a transaction is in flight
    Op op;
    std::uint64_t end = 0;  // the controller's cycle at which it completes
    Time end_time = 0;      // and its time
  };

  // Register side effects.
  template <unsigned S>
  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  template <unsigned S>
  void write_ndtr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  template <unsigned S>
  void write_m0ar(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  template <unsigned S>
  void write_m1ar(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  template <unsigned S>
  void write_fcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_lifcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_hifcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void cr_written(unsigned s, std::uint32_t old);
  void buffer_written(unsigned s, bool m1);

  // Streams.
  void enable(unsigned s);
  bool configuration_error(unsigned s, const Stream& st);
  void stop_request(unsigned s);
  void finish(unsigned s, bool complete_flag);  // the stream ends: EN reads 0
  void transfer_error(unsigned s);
  void reload_block(unsigned s);

  // Transactions.
  Op next_op(const Stream& st, unsigned s) const;
  Op arbitrate(const Engine& e) const;
  std::uint64_t op_cycles(const Stream& st, const Op& op) const;
  std::uint64_t access_cycles(std::uint32_t address) const;
  std::uint32_t op_address(const Stream& st, const Op& op) const;  // first beat's address
  bool op_on_peripheral_port(const Op& op, const Stream& st) const;
  bool served_request(const Stream& st, const Op& op) const;  // the op answered a peripheral's request
  Outcome book(Stream& st, const Op& op) const;               // counts and pointers after the op
  bool plain(const Engine& e) const;                          // may complete without an event of its own
  bool move(Stream& st, const Op& op, unsigned& done);        // the op's accesses; false on a bus error
  void decide(Engine& e, std::uint64_t at) const;
  // Whole fill-and-drain rounds of a memory-to-memory stream from an empty FIFO that may be
  // done at once: at most `max_rounds`, each plain, ending by cycle `by`.
  std::uint64_t batch_rounds(const Engine& e, std::uint64_t by, std::uint64_t max_rounds) const;
  void do_rounds(Engine& e, std::uint64_t rounds, bool move_data);
  void complete();
  void after_op(unsigned s, const Outcome& outcome);
  void stopped_if_idle(unsigned s);

  // Time.
  void advance(Time t);  // completes every transaction due by `t`
  void kick();           // something changed: catch up, start work if idle, plan the next event
  void reschedule();
  void clock_changed();
  std::uint64_t cycle_at(Time t) const;  // the first cycle edge at or after t
  Time time_at(std::uint64_t cycle) const;

  void set_flag(unsigned s, unsigned flag);
  void update_irq(unsigned s);
  std::uint32_t stream_reg(unsigned s, std::uint32_t reg) const { return regs_[dma::stream_base(s) + reg]; }
  std::uint32_t& stream_reg(unsigned s, std::uint32_t reg) { return regs_[dma::stream_base(s) + reg]; }
  void refresh(unsigned s);  // NDTR and FCR.FS from the stream's state

  Scheduler& scheduler_;
  std::string name_;
  SystemBus& bus_;
  DmaPorts ports_;
  RegisterFile<Dma, kRegisterCount> regs_;
  Engine engine_;
  std::array<std::array<std::unique_ptr<Line>, dma::kChannels>, dma::kStreams> requests_;
  std::array<std::unique_ptr<Line>, dma::kStreams> irqs_;
  std::array<std::array<std::unique_ptr<Line>, dma::kChannels>, dma::kStreams> acknowledges_, last_transfers_;
  Clock hclk_, pclk1_, pclk2_;
  // The controller's cycle count at a time: cycle c is at t_base_ + (c - c_base_) / hz.
  Time t_base_ = 0;
  std::uint64_t c_base_ = 0;
  std::uint64_t hz_ = 0;
  // NDTR as software last wrote it: enabling the stream again reloads it ("DMA stream x number
  // of data register": after a transfer NDTR is reloaded "when the stream is enabled again").
  std::array<std::uint32_t, dma::kStreams> programmed_ndt_{};
  std::optional<Scheduler::EventId> wake_;
  bool in_op_ = false;  // a transaction's accesses are under way (they may reach the model)
};

}  // namespace sim::periph
