#include "periph/dma.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::periph {

using namespace dma;

namespace {

// --- the time of a transaction, in HCLK cycles (RM0385 "DMA arbiter", "Single and burst
// transfers"; the manual gives no cycle counts, these are the model's, after the steps it
// names: the arbiter chooses a stream, the port computes the address, then each beat is a bus
// access) ---
// The arbitration and the address computation: one AHB cycle each, once per transaction.
constexpr std::uint64_t kTransactionCycles = 2;
// A beat in memory (SRAM, the DTCM through the core's AHB slave port, the flash): one data
// phase; the beats of a burst follow each other.
constexpr std::uint64_t kMemoryBeatCycles = 1;
// A beat to a register block on AHB: its address phase and its data phase.
constexpr std::uint64_t kAhbBeatCycles = 2;
// A beat to a register block on APB: a cycle through the AHB-to-APB bridge, then the APB's setup
// and access phases at its own clock.
constexpr std::uint64_t kApbBridgeCycles = 1;
constexpr std::uint64_t kApbBeatPclkCycles = 2;

constexpr unsigned kBurstBeats[] = {1, 4, 8, 16};  // PBURST, MBURST: single, INCR4, INCR8, INCR16

// PSIZE and MSIZE; 11 is reserved (the model takes a word, and says so).
constexpr unsigned size_bytes(std::uint32_t code) { return code == 0 ? 1 : code == 1 ? 2 : 4; }

}  // namespace

template <std::size_t... S>
constexpr Dma::Table Dma::make_table(std::index_sequence<S...>) {
  return Table{{
      {kLisr, "LISR", 0, kLisrFields},
      {kHisr, "HISR", 0, kHisrFields},
      {kLifcr, "LIFCR", 0, kLifcrFields, &Dma::write_lifcr},
      {kHifcr, "HIFCR", 0, kHifcrFields, &Dma::write_hifcr},
      Register<Dma>{stream_base(S) + kSxCr, kRegisterNames[S][0], 0, kCrFields<S>, &Dma::write_cr<S>}...,
      Register<Dma>{stream_base(S) + kSxNdtr, kRegisterNames[S][1], 0, kNdtrFields<S>, &Dma::write_ndtr<S>}...,
      Register<Dma>{stream_base(S) + kSxPar, kRegisterNames[S][2], 0, kParFields<S>}...,
      Register<Dma>{stream_base(S) + kSxM0ar, kRegisterNames[S][3], 0, kM0arFields<S>, &Dma::write_m0ar<S>}...,
      Register<Dma>{stream_base(S) + kSxM1ar, kRegisterNames[S][4], 0, kM1arFields<S>, &Dma::write_m1ar<S>}...,
      Register<Dma>{stream_base(S) + kSxFcr, kRegisterNames[S][5], kFcrReset, kFcrFields<S>, &Dma::write_fcr<S>}...,
  }};
}

const Dma::Table Dma::kTable = Dma::make_table(std::make_index_sequence<kStreams>{});

Dma::Dma(Scheduler& scheduler, std::string name, SystemBus& bus, DmaPorts ports)
    : scheduler_(scheduler),
      name_(std::move(name)),
      bus_(bus),
      ports_(ports),
      regs_(kTable, kSize),
      hclk_(name_ + " HCLK"),
      pclk1_(name_ + " PCLK1"),
      pclk2_(name_ + " PCLK2") {
  for (unsigned s = 0; s < kStreams; ++s) {
    irqs_[s] = std::make_unique<Line>(name_ + "_Stream" + std::to_string(s));
    for (unsigned c = 0; c < kChannels; ++c) {
      const std::string slot = name_ + " stream " + std::to_string(s) + " channel " + std::to_string(c);
      acknowledges_[s][c] = std::make_unique<Line>(slot + " acknowledge");
      last_transfers_[s][c] = std::make_unique<Line>(slot + " last transfer");
      requests_[s][c] = std::make_unique<Line>(slot);
      requests_[s][c]->subscribe([this, s, c](bool) {
        const Stream& st = engine_.streams[s];
        if (st.active && st.channel == c) kick();
      });
    }
  }
  hclk_.subscribe([this](std::uint64_t) { clock_changed(); });
}

Dma::~Dma() {
  if (wake_) scheduler_.cancel(*wake_);
}

Line& Dma::request(unsigned stream, unsigned channel) {
  if (stream >= kStreams || channel >= kChannels)
    throw std::out_of_range(name_ + ": no stream " + std::to_string(stream) + " channel " + std::to_string(channel));
  return *requests_[stream][channel];
}

Line& Dma::acknowledge(unsigned stream, unsigned channel) {
  request(stream, channel);  // checks the numbers
  return *acknowledges_[stream][channel];
}

Line& Dma::last_transfer(unsigned stream, unsigned channel) {
  request(stream, channel);
  return *last_transfers_[stream][channel];
}

Line& Dma::interrupt(unsigned stream) {
  if (stream >= kStreams) throw std::out_of_range(name_ + ": no stream " + std::to_string(stream));
  return *irqs_[stream];
}

bool Dma::stream_active(unsigned stream) const { return engine_.streams.at(stream).active; }

std::string_view Dma::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

// --- registers ---

std::uint32_t Dma::read(std::uint32_t offset) {
  if (offset >= stream_base(0) && offset < stream_base(kStreams)) {
    const unsigned s = (offset - stream_base(0)) / 0x18;
    const std::uint32_t reg = (offset - stream_base(0)) % 0x18;
    // NDTR and the FIFO's level move with transfers that have no event of their own.
    if ((reg == kSxNdtr || reg == kSxFcr) && engine_.streams[s].active) {
      advance(scheduler_.now());
      refresh(s);
    }
  }
  return regs_.read(*this, offset);
}

void Dma::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  advance(scheduler_.now());
  regs_.write(*this, offset, value, mask);
  kick();
}

bool Dma::read_is_stable(std::uint32_t offset) const {
  if (offset < stream_base(0) || offset >= stream_base(kStreams)) return true;
  const unsigned s = (offset - stream_base(0)) / 0x18;
  const std::uint32_t reg = (offset - stream_base(0)) % 0x18;
  if (reg != kSxNdtr && reg != kSxFcr) return true;
  return !(engine_.busy && engine_.op.stream == s && plain(engine_));
}

bool Dma::locked(std::uint8_t lock) const {
  const auto enabled = [this](unsigned s) { return (stream_reg(s, kSxCr) & kCrEn) != 0; };
  const auto target = [this](unsigned s) { return (stream_reg(s, kSxCr) & kCrCt) != 0; };
  const auto double_buffer = [this](unsigned s) { return (stream_reg(s, kSxCr) & kCrDbm) != 0; };
  if (lock >= kLockEnabled && lock < kLockEnabled + kStreams) return enabled(lock - kLockEnabled);
  if (lock >= kLockM0InUse && lock < kLockM0InUse + kStreams) {
    const unsigned s = lock - kLockM0InUse;
    return enabled(s) && !(double_buffer(s) && target(s));
  }
  if (lock >= kLockM1InUse && lock < kLockM1InUse + kStreams) {
    const unsigned s = lock - kLockM1InUse;
    return enabled(s) && !(double_buffer(s) && !target(s));
  }
  return false;
}

void Dma::reset() {
  if (wake_) scheduler_.cancel(*wake_);
  wake_.reset();
  engine_ = Engine{};
  programmed_ndt_ = {};
  regs_.reset();
  for (unsigned s = 0; s < kStreams; ++s) irqs_[s]->lower();
}

template <unsigned S>
void Dma::write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  if ((old & kCrEn) && ((old ^ value) & mask & ~std::uint32_t{kCrEn | kCrTcie | kCrHtie | kCrTeie | kCrDmeie}))
    notice_once("protected", std::string(kRegisterNames[S][0]) +
                                 " written while the stream is enabled: the fields the manual protects keep their "
                                 "values (only EN and the interrupt enables take writes then)");
  cr_written(S, old);
}

template <unsigned S>
void Dma::write_ndtr(std::uint32_t, std::uint32_t, std::uint32_t) {
  if (!(stream_reg(S, kSxCr) & kCrEn)) programmed_ndt_[S] = stream_reg(S, kSxNdtr);
}

template <unsigned S>
void Dma::write_m0ar(std::uint32_t, std::uint32_t, std::uint32_t) {
  buffer_written(S, false);
}

template <unsigned S>
void Dma::write_m1ar(std::uint32_t, std::uint32_t, std::uint32_t) {
  buffer_written(S, true);
}

template <unsigned S>
void Dma::write_fcr(std::uint32_t, std::uint32_t, std::uint32_t) {
  refresh(S);
  update_irq(S);
}

void Dma::write_lifcr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  regs_[kLisr] &= ~value;
  for (unsigned s = 0; s < 4; ++s) update_irq(s);
}

void Dma::write_hifcr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  regs_[kHisr] &= ~value;
  for (unsigned s = 4; s < kStreams; ++s) update_irq(s);
}

void Dma::cr_written(unsigned s, std::uint32_t old) {
  const std::uint32_t cr = stream_reg(s, kSxCr);
  if (!(old & kCrEn) && (cr & kCrEn)) {
    enable(s);
  } else if ((old & kCrEn) && !(cr & kCrEn) && engine_.streams[s].active) {
    stop_request(s);
  }
  update_irq(s);
}

void Dma::buffer_written(unsigned s, bool m1) {
  // "Double-buffer mode": the register of the memory in use may not be written while the
  // stream runs; such a write (which the lock kept out) is a transfer error.
  const std::uint32_t cr = stream_reg(s, kSxCr);
  const bool in_use = ((cr & kCrCt) != 0) == m1;
  if (engine_.streams[s].active && (cr & kCrDbm) && in_use) {
    notice_once("buffer" + std::to_string(s), std::string(kRegisterNames[s][m1 ? 4 : 3]) +
                                                  " written while it is the memory in use: a transfer error "
                                                  "(TEIF), the stream is disabled");
    transfer_error(s);
  }
}

// --- streams ---

void Dma::enable(unsigned s) {
  std::uint32_t& cr = stream_reg(s, kSxCr);
  std::uint32_t& fcr = stream_reg(s, kSxFcr);
  const std::string stream_name = "stream " + std::to_string(s);
  if ((regs_[status_register(s)] >> flag_shift(s)) & kStreamFlags) {
    cr &= ~std::uint32_t{kCrEn};
    notice_once("flags" + std::to_string(s),
                stream_name + " enabled while flags of its last transfer are still set in " +
                    (s < 4 ? "LISR" : "HISR") +
                    ": the manual asks for them cleared first; the stream stays disabled (EN reads 0)");
    return;
  }
  Stream st;
  st.dir = static_cast<Dir>(kCrDir.get(cr));
  if (st.dir == Dir::MemoryToMemory) {
    cr &= ~std::uint32_t{kCrPfctrl};  // "forced to 0 by hardware" memory to memory
    fcr |= kFcrDmdis;                 // "set by hardware ... the direct mode is not allowed"
  }
  const bool direct = !(fcr & kFcrDmdis);
  if (direct) {
    // Direct mode: MSIZE forced to PSIZE, single transfers on both sides.
    cr = (cr & ~std::uint32_t{kCrMsize | kCrPburst | kCrMburst}) | kCrMsize.put(kCrPsize.get(cr));
  }
  if (direct || kCrPburst.get(cr) != 0) cr &= ~std::uint32_t{kCrPincos};  // PINCOS only with single transfers
  if (cr & kCrDbm) cr |= kCrCirc;                                         // DBM forces circular mode
  stream_reg(s, kSxNdtr) = programmed_ndt_[s];
  if (cr & kCrPfctrl) {
    cr &= ~std::uint32_t{kCrCirc};  // the peripheral ends the transfer: no circular mode
    stream_reg(s, kSxNdtr) = 0xFFFF;
  }
  if (kCrPsize.get(cr) == 3 || kCrMsize.get(cr) == 3)
    notice_once("size", stream_name + ": PSIZE or MSIZE 11 is reserved; the model takes a word");
  if (st.dir == Dir::Reserved) notice_once("dir", stream_name + ": DIR 11 is reserved; the stream makes no transfer");

  st.psize = size_bytes(kCrPsize.get(cr));
  st.msize = size_bytes(kCrMsize.get(cr));
  st.pbeats = kBurstBeats[kCrPburst.get(cr)];
  st.mbeats = kBurstBeats[kCrMburst.get(cr)];
  st.pstep = (cr & kCrPinc) ? ((cr & kCrPincos) ? 4 : st.psize) : 0;
  st.mstep = (cr & kCrMinc) ? st.msize : 0;
  const unsigned threshold = 4 * (kFcrFth.get(fcr) + 1);
  if (direct) {
    st.capacity = st.psize;
    st.threshold = st.psize;
    st.refill_level = 0;
  } else {
    st.capacity = kFifoBytes;
    st.threshold = threshold;
    st.refill_level = threshold;
  }
  st.circular = (cr & kCrCirc) != 0;
  st.double_buffer = (cr & kCrDbm) != 0;
  st.channel = kCrChsel.get(cr);
  st.priority = kCrPl.get(cr);
  st.ndt = st.ndtr = kNdtrNdt.get(stream_reg(s, kSxNdtr));
  st.ct = st.mem_ct = (cr & kCrCt) != 0;
  st.block_bytes = st.ndt * st.psize;

  if (configuration_error(s, st)) {
    cr &= ~std::uint32_t{kCrEn};
    set_flag(s, kFeif);
    return;
  }
  const std::uint32_t par = stream_reg(s, kSxPar);
  const std::uint32_t mar = stream_reg(s, st.ct ? kSxM1ar : kSxM0ar);
  if (par % st.psize != 0 || mar % st.msize != 0)
    notice_once("align" + std::to_string(s), stream_name + ": an address register is not aligned to its data size; the "
                                                           "accesses take the aligned address below it");
  if (st.msize > st.psize && st.block_bytes % st.msize != 0)
    notice_once("ndt" + std::to_string(s), stream_name + ": NDTR is not a multiple of MSIZE / PSIZE, which the manual "
                                                         "does not allow; the bytes left over are lost");
  if (st.dir == Dir::MemoryToMemory && st.circular)
    notice_once("m2mcirc", stream_name + ": circular mode memory to memory, which the manual does not allow; the model "
                                         "repeats the transfer");
  st.pptr = par & ~(st.psize - 1);
  st.mptr = mar & ~(st.msize - 1);
  st.mem_left = st.dir == Dir::MemoryToPeripheral ? st.block_bytes : st.block_bytes / st.msize * st.msize;
  st.active = true;
  engine_.streams[s] = st;
  refresh(s);
}

bool Dma::configuration_error(unsigned s, const Stream& st) {
  if (st.capacity != kFifoBytes) return false;  // direct mode
  // "FIFO threshold configurations": a memory burst must fill the threshold a whole number of
  // times (and fit the FIFO); a peripheral burst must fit the FIFO.
  const unsigned mburst = st.mbeats * st.msize, pburst = st.pbeats * st.psize;
  if (mburst <= st.threshold && st.threshold % mburst == 0 && pburst <= kFifoBytes) return false;
  notice_once("fifo" + std::to_string(s), "stream " + std::to_string(s) +
                                              ": the memory burst does not match the FIFO threshold (or a burst "
                                              "exceeds the FIFO): FEIF, the stream is not enabled");
  return true;
}

void Dma::stop_request(unsigned s) {
  Stream& st = engine_.streams[s];
  st.stopping = true;
  stream_reg(s, kSxCr) |= kCrEn;  // reads 1 until the stream has stopped
  stopped_if_idle(s);
}

void Dma::stopped_if_idle(unsigned s) {
  const Stream& st = engine_.streams[s];
  if (!st.stopping || (engine_.busy && engine_.op.stream == s)) return;
  if (next_op(st, s).kind == OpKind::None) finish(s, true);
}

void Dma::finish(unsigned s, bool complete_flag) {
  Stream& st = engine_.streams[s];
  st.active = false;
  st.stopping = false;
  st.level = 0;
  st.drain_left = 0;
  stream_reg(s, kSxCr) &= ~std::uint32_t{kCrEn};
  stream_reg(s, kSxNdtr) = st.ndtr;
  refresh(s);
  if (complete_flag) set_flag(s, kTcif);
  update_irq(s);
}

void Dma::transfer_error(unsigned s) {
  if (engine_.busy && engine_.op.stream == s) engine_.busy = false;  // the transaction in flight is dropped
  set_flag(s, kTeif);
  finish(s, false);
}

void Dma::reload_block(unsigned s) {
  // Circular mode: NDTR and the pointers start again; with DBM the other memory.
  Stream& st = engine_.streams[s];
  st.ndtr = st.ndt;
  st.pptr = stream_reg(s, kSxPar) & ~(st.psize - 1);
  st.dest_done = 0;
  st.half_seen = false;
  if (st.double_buffer) {
    st.ct = !st.ct;
    stream_reg(s, kSxCr) ^= kCrCt;
  }
  if (st.dir != Dir::MemoryToPeripheral) {
    st.mptr = stream_reg(s, st.ct ? kSxM1ar : kSxM0ar) & ~(st.msize - 1);
    st.mem_left = st.block_bytes / st.msize * st.msize;
    st.level = 0;  // bytes left over (an NDTR the sizes do not divide) are lost
    st.drain_left = 0;
  }
}

// --- transactions ---

Dma::Op Dma::next_op(const Stream& st, unsigned s) const {
  if (!st.active) return {};
  const unsigned room = st.capacity - st.level;
  const bool request = requests_[s][st.channel]->level();
  switch (st.dir) {
    case Dir::PeripheralToMemory:
    case Dir::MemoryToMemory: {
      // The memory port first: a threshold's drain, or, once the peripheral side is done or
      // the stream stops, whatever whole items the FIFO holds.
      const bool flushing = st.ndtr == 0 || st.stopping;
      if ((st.drain_left > 0 || st.level >= st.threshold || flushing) && st.level >= st.msize &&
          st.mem_left >= st.msize) {
        const unsigned burst = st.mbeats * st.msize;
        const bool whole = st.level >= burst && st.mem_left >= burst && (st.drain_left == 0 || st.drain_left >= burst);
        return {OpKind::FifoToMemory, s, whole ? st.mbeats : 1};
      }
      if (flushing) return {};
      // Then the peripheral port: on its request, or memory to memory up to the threshold.
      if (st.dir == Dir::MemoryToMemory ? st.level >= st.threshold : !request) return {};
      const unsigned beats = std::min<std::uint32_t>(st.pbeats, st.ndtr);
      if (room < beats * st.psize) return {};
      return {OpKind::PeripheralToFifo, s, beats};
    }
    case Dir::MemoryToPeripheral: {
      if (st.stopping) return {};
      if (request && st.ndtr > 0) {
        const unsigned beats = std::min<std::uint32_t>(st.pbeats, st.ndtr);
        if (st.level >= beats * st.psize) return {OpKind::FifoToPeripheral, s, beats};
      }
      if (st.mem_left > 0 && (st.filling || st.level <= st.refill_level) && room >= st.msize) {
        const unsigned burst = st.mbeats * st.msize;
        return {OpKind::MemoryToFifo, s, room >= burst && st.mem_left >= burst ? st.mbeats : 1};
      }
      return {};
    }
    case Dir::Reserved: break;
  }
  return {};
}

Dma::Op Dma::arbitrate(const Engine& e) const {
  // The highest PL first, then the lower stream number ("DMA arbiter").
  Op best;
  unsigned best_priority = 0;
  for (unsigned s = 0; s < kStreams; ++s) {
    const Stream& st = e.streams[s];
    if (!st.active) continue;
    const Op op = next_op(st, s);
    if (op.kind == OpKind::None) continue;
    if (best.kind == OpKind::None || st.priority > best_priority) {
      best = op;
      best_priority = st.priority;
    }
  }
  return best;
}

bool Dma::served_request(const Stream& st, const Op& op) const {
  return (op.kind == OpKind::PeripheralToFifo && st.dir == Dir::PeripheralToMemory) ||
         op.kind == OpKind::FifoToPeripheral;
}

bool Dma::op_on_peripheral_port(const Op& op, const Stream&) const {
  return op.kind == OpKind::PeripheralToFifo || op.kind == OpKind::FifoToPeripheral;
}

std::uint32_t Dma::op_address(const Stream& st, const Op& op) const {
  return op_on_peripheral_port(op, st) ? st.pptr : st.mptr;
}

std::uint64_t Dma::access_cycles(std::uint32_t a) const {
  if (bus_.plain_memory(a, 1, false)) return kMemoryBeatCycles;
  const auto apb = [this](const Clock& pclk) {
    const std::uint64_t p = pclk.hz();
    const std::uint64_t ratio = p == 0 || p >= hz_ ? 1 : (hz_ + p - 1) / p;
    return kApbBridgeCycles + kApbBeatPclkCycles * ratio;
  };
  if (ports_.apb1.contains(a)) return apb(pclk1_);
  if (ports_.apb2.contains(a)) return apb(pclk2_);
  return kAhbBeatCycles;
}

std::uint64_t Dma::op_cycles(const Stream& st, const Op& op) const {
  return kTransactionCycles + op.beats * access_cycles(op_address(st, op));
}

Dma::Outcome Dma::book(Stream& st, const Op& op) const {
  Outcome out;
  const unsigned n = op.beats;
  unsigned delivered = 0;  // bytes that reached the destination
  switch (op.kind) {
    case OpKind::None: return out;
    case OpKind::PeripheralToFifo:
      st.ndtr -= n;
      st.pptr += n * st.pstep;
      st.level += n * st.psize;
      break;
    case OpKind::FifoToMemory: {
      const unsigned bytes = n * st.msize;
      if (st.drain_left == 0 && st.level >= st.threshold) st.drain_left = st.threshold;  // a threshold's drain
      st.drain_left = st.drain_left > bytes ? st.drain_left - bytes : 0;
      st.level -= bytes;
      st.head = (st.head + bytes) % kFifoBytes;
      st.mptr += n * st.mstep;
      st.mem_left -= bytes;
      delivered = bytes;
      break;
    }
    case OpKind::MemoryToFifo: {
      const unsigned bytes = std::min<std::uint32_t>(n * st.msize, st.mem_left);
      st.level += bytes;
      st.mptr += n * st.mstep;
      st.mem_left -= bytes;
      st.filling = st.capacity - st.level >= st.msize;
      if (st.mem_left == 0 && st.circular) {
        // The memory side starts its next block (with DBM, in the other memory) while the
        // peripheral side still takes what the FIFO holds.
        if (st.double_buffer) st.mem_ct = !st.mem_ct;
        st.mem_left = st.block_bytes;
        st.mptr = regs_[stream_base(op.stream) + (st.mem_ct ? kSxM1ar : kSxM0ar)] & ~(st.msize - 1);
      }
      break;
    }
    case OpKind::FifoToPeripheral: {
      const unsigned bytes = n * st.psize;
      st.level -= bytes;
      st.head = (st.head + bytes) % kFifoBytes;
      st.ndtr -= n;
      st.pptr += n * st.pstep;
      if (st.level <= st.refill_level) st.filling = true;
      delivered = bytes;
      break;
    }
  }
  if (delivered != 0) {
    st.dest_done += delivered;
    if (!st.half_seen && 2 * std::uint64_t{st.dest_done} >= st.block_bytes) {
      st.half_seen = true;
      out.half = true;
    }
  }
  out.block_end =
      st.ndtr == 0 && (st.dir == Dir::MemoryToPeripheral ? op.kind == OpKind::FifoToPeripheral : st.mem_left == 0);
  return out;
}

bool Dma::plain(const Engine& e) const {
  if (!e.busy) return false;
  const Op& op = e.op;
  const Stream& st = e.streams[op.stream];
  if (st.dir != Dir::MemoryToMemory || st.stopping) return false;
  const bool peripheral_side = op_on_peripheral_port(op, st);
  const unsigned size = peripheral_side ? st.psize : st.msize;
  const unsigned step = peripheral_side ? st.pstep : st.mstep;
  const std::uint32_t a = op_address(st, op);
  const std::uint32_t span = (op.beats - 1) * step + size;
  if (!bus_.plain_memory(a, span, !peripheral_side)) return false;
  if (peripheral_side && !(ports_.peripheral_port.contains(a) && ports_.peripheral_port.contains(a + span - 1)))
    return false;
  Stream after = st;
  const Outcome out = book(after, op);
  return !out.half && !out.block_end;
}

bool Dma::move(Stream& st, const Op& op, unsigned& done) {
  const bool peripheral_side = op_on_peripheral_port(op, st);
  const unsigned size = peripheral_side ? st.psize : st.msize;
  const unsigned step = peripheral_side ? st.pstep : st.mstep;
  const bool into_fifo = op.kind == OpKind::PeripheralToFifo || op.kind == OpKind::MemoryToFifo;
  std::uint32_t a = op_address(st, op);
  unsigned at = into_fifo ? st.head + st.level : st.head;  // the FIFO byte it fills or empties next
  // memory to peripheral: the last item of a block the sizes do not divide brings fewer bytes
  unsigned keep =
      op.kind == OpKind::MemoryToFifo ? std::min<std::uint32_t>(op.beats * size, st.mem_left) : op.beats * size;
  for (done = 0; done < op.beats; ++done, a += step) {
    if (peripheral_side && !(ports_.peripheral_port.contains(a) && ports_.peripheral_port.contains(a + size - 1))) {
      notice_once("port" + std::to_string(op.stream),
                  "stream " + std::to_string(op.stream) + ": " + hex(a) +
                      " lies outside what its peripheral port reaches: a transfer error (TEIF)");
      return false;
    }
    std::uint32_t v = 0;
    if (into_fifo) {
      if (!bus_.read(a, size, v)) break;
      for (unsigned b = 0; b < size && keep > 0; ++b, --keep)
        st.fifo[at++ % kFifoBytes] = static_cast<std::uint8_t>(v >> (8 * b));
    } else {
      for (unsigned b = 0; b < size; ++b) v |= std::uint32_t{st.fifo[at++ % kFifoBytes]} << (8 * b);
      if (!bus_.write(a, size, v)) break;
    }
  }
  if (done == op.beats) return true;
  notice_once("bus" + std::to_string(op.stream), "stream " + std::to_string(op.stream) + ": a bus error at " + hex(a) +
                                                     " (nothing there): TEIF, the stream is disabled");
  return false;
}

void Dma::decide(Engine& e, std::uint64_t at) const {
  e.busy = false;
  if (hz_ == 0) return;  // the controller's clock is stopped
  const Op op = arbitrate(e);
  if (op.kind == OpKind::None) return;
  e.busy = true;
  e.op = op;
  e.end = at + op_cycles(e.streams[op.stream], op);
  e.end_time = time_at(e.end);
}

std::uint64_t Dma::batch_rounds(const Engine& e, std::uint64_t by, std::uint64_t max_rounds) const {
  // A memory-to-memory stream at the start of a round (an empty FIFO, a fill next): each round
  // fills the threshold and drains it, the same transactions every time, while the rounds
  // neither reach the half of the block nor its end.
  const Op& op = e.op;
  const Stream& st = e.streams[op.stream];
  if (op.kind != OpKind::PeripheralToFifo || st.level != 0 || st.drain_left != 0 || st.dir != Dir::MemoryToMemory)
    return 0;
  const std::uint64_t t = st.threshold, pburst = st.pbeats * st.psize, mburst = st.mbeats * st.msize;
  if (t % pburst != 0 || t % mburst != 0 || op.beats != st.pbeats || st.mem_left != st.ndtr * st.psize) return 0;
  std::uint64_t rounds = std::min<std::uint64_t>(max_rounds, (st.mem_left - 1) / t);
  if (!st.half_seen) {
    const std::uint64_t twice = 2 * std::uint64_t{st.dest_done};
    rounds = std::min<std::uint64_t>(rounds, st.block_bytes > twice ? (st.block_bytes - twice - 1) / (2 * t) : 0);
  }
  const std::uint64_t round_cycles = t / pburst * (kTransactionCycles + st.pbeats * kMemoryBeatCycles) +
                                     t / mburst * (kTransactionCycles + st.mbeats * kMemoryBeatCycles);
  const std::uint64_t start = e.end - op_cycles(st, op);
  if (by < start + round_cycles) return 0;
  rounds = std::min(rounds, (by - start) / round_cycles);
  if (rounds == 0) return 0;
  // Every address of those rounds in plain memory, the sources within the peripheral port's reach.
  const std::uint64_t pitems = rounds * t / st.psize, mitems = rounds * t / st.msize;
  const std::uint64_t pspan = (pitems - 1) * st.pstep + st.psize, mspan = (mitems - 1) * st.mstep + st.msize;
  if (pspan > 0xFFFFFFFFu || mspan > 0xFFFFFFFFu) return 0;
  if (!bus_.plain_memory(st.pptr, static_cast<std::uint32_t>(pspan), false) ||
      !bus_.plain_memory(st.mptr, static_cast<std::uint32_t>(mspan), true) ||
      !ports_.peripheral_port.contains(st.pptr) ||
      !ports_.peripheral_port.contains(static_cast<std::uint32_t>(st.pptr + pspan - 1)))
    return 0;
  return rounds;
}

void Dma::do_rounds(Engine& e, std::uint64_t rounds, bool move_data) {
  const unsigned s = e.op.stream;
  Stream& st = e.streams[s];
  const std::uint64_t t = st.threshold;
  const std::uint64_t pitems = t / st.psize, mitems = t / st.msize;
  const std::uint64_t start = e.end - op_cycles(st, e.op);
  if (move_data) {
    const std::uint64_t pspan = (rounds * pitems - 1) * st.pstep + st.psize;
    const std::uint64_t mspan = (rounds * mitems - 1) * st.mstep + st.msize;
    const std::uint8_t* src = bus_.memory(st.pptr, static_cast<std::uint32_t>(pspan), false);
    std::uint8_t* dst = bus_.memory(st.mptr, static_cast<std::uint32_t>(mspan), true);
    const bool contiguous = st.pstep == st.psize && st.mstep == st.msize;
    if (contiguous && (dst + mspan <= src || src + pspan <= dst)) {
      // both sides step through memory that does not overlap: the rounds' bytes in one copy
      std::memcpy(dst, src, rounds * t);
    } else {
      std::array<std::uint8_t, kFifoBytes> round{};
      for (std::uint64_t r = 0; r < rounds; ++r) {
        // each round reads its threshold's bytes before it writes them, as the transactions do
        if (st.pstep == st.psize) {
          std::memcpy(round.data(), src + r * t, t);
        } else {
          for (std::uint64_t i = 0; i < pitems; ++i)
            std::memcpy(round.data() + i * st.psize, src + (r * pitems + i) * st.pstep, st.psize);
        }
        if (st.mstep == st.msize) {
          std::memcpy(dst + r * t, round.data(), t);
        } else {
          for (std::uint64_t i = 0; i < mitems; ++i)
            std::memcpy(dst + (r * mitems + i) * st.mstep, round.data() + i * st.msize, st.msize);
        }
      }
    }
  }
  st.ndtr -= static_cast<std::uint32_t>(rounds * pitems);
  st.pptr += static_cast<std::uint32_t>(rounds * pitems * st.pstep);
  st.mptr += static_cast<std::uint32_t>(rounds * mitems * st.mstep);
  st.mem_left -= static_cast<std::uint32_t>(rounds * t);
  st.dest_done += static_cast<std::uint32_t>(rounds * t);
  st.head = static_cast<unsigned>((st.head + rounds * t) % kFifoBytes);
  const std::uint64_t pburst = st.pbeats * st.psize, mburst = st.mbeats * st.msize;
  const std::uint64_t round_cycles = t / pburst * (kTransactionCycles + st.pbeats * kMemoryBeatCycles) +
                                     t / mburst * (kTransactionCycles + st.mbeats * kMemoryBeatCycles);
  decide(e, start + rounds * round_cycles);
}

void Dma::complete() {
  Engine& e = engine_;
  const Op op = e.op;
  const std::uint64_t at = e.end;
  e.busy = false;
  Stream& st = e.streams[op.stream];
  unsigned done = 0;
  // What the accesses and the flags set off (a peripheral's request, a write to this
  // controller from a model that follows its interrupt) waits for the decision below.
  in_op_ = true;
  if (!move(st, op, done)) {
    Op part = op;
    part.beats = done;
    book(st, part);
    set_flag(op.stream, kTeif);
    finish(op.stream, false);
  } else {
    const Outcome outcome = book(st, op);
    if (served_request(st, op)) {
      // the request this transaction served: acknowledged, and, at NDTR 0, the last one
      Line& ack = *acknowledges_[op.stream][st.channel];
      ack.raise();
      ack.lower();
      if (st.ndtr == 0) {
        Line& last = *last_transfers_[op.stream][st.channel];
        last.raise();
        last.lower();
      }
    }
    after_op(op.stream, outcome);
  }
  in_op_ = false;
  decide(e, at);
}

void Dma::after_op(unsigned s, const Outcome& outcome) {
  Stream& st = engine_.streams[s];
  if (outcome.half) set_flag(s, kHtif);
  if (outcome.block_end) {
    if (!st.circular) {
      finish(s, true);
      return;
    }
    set_flag(s, kTcif);
    reload_block(s);
  }
  stopped_if_idle(s);
}

// --- time ---

std::uint64_t Dma::cycle_at(Time t) const {
  if (t <= t_base_ || hz_ == 0) return c_base_;
  const Wide num = static_cast<Wide>(t - t_base_) * hz_;
  return c_base_ + static_cast<std::uint64_t>((num + kS - 1) / kS);
}

Time Dma::time_at(std::uint64_t cycle) const { return t_base_ + cycles_to_time(cycle - c_base_, hz_); }

void Dma::advance(Time t) {
  if (in_op_) return;
  while (engine_.busy && engine_.end_time <= t) {
    if (plain(engine_)) {
      // the last cycle that ends by t
      const std::uint64_t by =
          t < t_base_ ? c_base_
                      : c_base_ + static_cast<std::uint64_t>(((static_cast<Wide>(t - t_base_) + 1) * hz_ - 1) / kS);
      if (const std::uint64_t rounds = batch_rounds(engine_, by, ~std::uint64_t{0})) {
        do_rounds(engine_, rounds, true);
        continue;
      }
    }
    complete();
  }
}

void Dma::kick() {
  if (in_op_) return;
  const Time now = scheduler_.now();
  advance(now);
  if (!engine_.busy) decide(engine_, cycle_at(now));
  reschedule();
}

void Dma::reschedule() {
  if (wake_) scheduler_.cancel(*wake_);
  wake_.reset();
  if (!engine_.busy) return;
  Time when = engine_.end_time;
  if (plain(engine_)) {
    // The transfers that need no event of their own, up to the first that does (or
    // kPlainBytesPerEvent of them): the controller wakes at its end.
    Engine e = engine_;
    std::uint64_t bytes = 0;
    while (e.busy && plain(e) && bytes < kPlainBytesPerEvent) {
      const Stream& st = e.streams[e.op.stream];
      const std::uint64_t rounds = batch_rounds(e, ~std::uint64_t{0}, (kPlainBytesPerEvent - bytes) / st.threshold);
      if (rounds > 0) {
        bytes += rounds * st.threshold;
        do_rounds(e, rounds, false);
        continue;
      }
      if (e.op.kind == OpKind::FifoToMemory) bytes += e.op.beats * st.msize;
      when = e.end_time;
      const std::uint64_t at = e.end;
      book(e.streams[e.op.stream], e.op);
      decide(e, at);
    }
    if (e.busy) when = e.end_time;
  }
  wake_ = scheduler_.at(when, [this] {
    wake_.reset();
    advance(scheduler_.now());
    reschedule();
  });
}

void Dma::clock_changed() {
  const Time now = scheduler_.now();
  if (hz_ != 0) advance(now);  // what was due at the old rate
  if (engine_.busy) {
    // the transaction in flight keeps its end; the next ones count at the new rate
    t_base_ = engine_.end_time;
    c_base_ = engine_.end;
  } else {
    t_base_ = now;
    c_base_ = 0;
  }
  hz_ = hclk_.hz();
  kick();
}

// --- flags ---

void Dma::set_flag(unsigned s, unsigned flag) {
  regs_[status_register(s)] |= bit(flag_shift(s) + flag);
  update_irq(s);
}

void Dma::update_irq(unsigned s) {
  const std::uint32_t flags = regs_[status_register(s)] >> flag_shift(s);
  const std::uint32_t cr = stream_reg(s, kSxCr);
  const bool level = ((flags & bit(kTcif)) && (cr & kCrTcie)) || ((flags & bit(kHtif)) && (cr & kCrHtie)) ||
                     ((flags & bit(kTeif)) && (cr & kCrTeie)) || ((flags & bit(kDmeif)) && (cr & kCrDmeie)) ||
                     ((flags & bit(kFeif)) && (stream_reg(s, kSxFcr) & kFcrFeie));
  if (level == irqs_[s]->level()) return;
  irqs_[s]->set(level);
  if (level) scheduler_.request_attention();
}

void Dma::refresh(unsigned s) {
  const Stream& st = engine_.streams[s];
  if (st.active) stream_reg(s, kSxNdtr) = st.ndtr;
  std::uint32_t fs = kFsEmpty;
  if (st.active && st.level != 0) fs = st.level >= kFifoBytes ? kFsFull : st.level / 4;
  std::uint32_t& fcr = stream_reg(s, kSxFcr);
  fcr = (fcr & ~std::uint32_t{kFcrFs}) | kFcrFs.put(fs);
}

}  // namespace sim::periph
