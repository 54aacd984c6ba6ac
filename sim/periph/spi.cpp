#include "periph/spi.h"

#include <algorithm>
#include <utility>

namespace sim::periph {

using namespace spi;

namespace {

// The TX FIFO raises TXE while it holds at most half its 32 bits (RM0385, "TXE flag").
constexpr unsigned kTxeLevel = 2;

// FTLVL / FRLVL: empty, a quarter, a half, full; three bytes read as full (RM0385, SPI_SR: the
// field has no code for three quarters).
std::uint32_t level_code(unsigned bytes) { return std::min(bytes, 3u); }

// The CR1 fields the manual says not to change while a transfer goes on.
constexpr std::uint32_t kCr1FrameSettings =
    kCr1Cpha | kCr1Cpol | kCr1Mstr | kCr1Br | kCr1Lsbfirst | kCr1Crcl | kCr1Crcen | kCr1Bidimode | kCr1Rxonly;

}  // namespace

const Spi::Table Spi::kI2sTable = {{
    {kCr1, "CR1", 0, kCr1Fields, &Spi::write_cr1},
    {kCr2, "CR2", kCr2Reset, kCr2Fields, &Spi::write_cr2},
    {kSr, "SR", kSrTxe, kSrFields, &Spi::write_sr, &Spi::read_sr},
    {kDr, "DR", 0, kDrFields, &Spi::write_dr},
    {kCrcpr, "CRCPR", 0x0007, kCrcprFields},
    {kRxcrcr, "RXCRCR", 0, kRxcrcrFields},
    {kTxcrcr, "TXCRCR", 0, kTxcrcrFields},
    {kI2scfgr, "I2SCFGR", 0, kI2scfgrFields},
    {kI2spr, "I2SPR", 0x0002, kI2sprFields},
}};

// SPI4..6: I2SCFGR and I2SPR are reserved (read 0, writes ignored).
const Spi::Table Spi::kSpiTable = {{
    {kCr1, "CR1", 0, kCr1Fields, &Spi::write_cr1},
    {kCr2, "CR2", kCr2Reset, kCr2Fields, &Spi::write_cr2},
    {kSr, "SR", kSrTxe, kSrFields, &Spi::write_sr, &Spi::read_sr},
    {kDr, "DR", 0, kDrFields, &Spi::write_dr},
    {kCrcpr, "CRCPR", 0x0007, kCrcprFields},
    {kRxcrcr, "RXCRCR", 0, kRxcrcrFields},
    {kTxcrcr, "TXCRCR", 0, kTxcrcrFields},
    {0x1C, "", 0, {}},
    {0x20, "", 0, {}},
}};

Spi::Spi(Scheduler& scheduler, std::string name, SpiVariant variant)
    : sck(name + "_SCK"),
      miso(name + "_MISO"),
      mosi(name + "_MOSI"),
      nss(name + "_NSS", true),
      irq(name),
      tx_dma(name + "_TX"),
      rx_dma(name + "_RX"),
      tx_dma_last(name + "_TX last transfer"),
      scheduler_(scheduler),
      name_(std::move(name)),
      variant_(variant),
      regs_(variant == SpiVariant::WithI2s ? kI2sTable : kSpiTable, kSize) {
  clock.subscribe([this](std::uint64_t hz) { clock_changed(hz); });
  sck.in.subscribe([this](bool level) { slave_sck(level); });
  nss.in.subscribe([this](bool) {
    check_mode_fault();
    slave_nss_changed();
  });
  tx_dma_last.subscribe([this](bool high) {
    // "CRC transfer managed by DMA": the CRC goes after the stream's last frame, as CRCNEXT
    // would send it.
    if (!high || !(cr1() & kCr1Crcen) || !(cr2() & kCr2Txdmaen)) return;
    crc_pending_ = true;
    master_kick();
    update();
  });
  update();
}

// --- bus interface ---

std::uint32_t Spi::read_lanes(std::uint32_t offset, std::uint32_t mask) {
  if (offset == kDr) return read_dr(mask);
  return regs_.read(*this, offset);
}

void Spi::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

bool Spi::read_is_stable(std::uint32_t offset) const {
  if (offset == kDr) return false;  // pops the RX FIFO, or starts clearing OVR
  if (offset == kSr) return !(sr() & kSrModf) && !((sr() & kSrOvr) && ovr_dr_read_);
  return true;
}

void Spi::reset() {
  if (edge_event_) scheduler_.cancel(*edge_event_);
  edge_event_.reset();
  regs_.reset();
  tx_head_ = tx_count_ = rx_head_ = rx_count_ = 0;
  frame_.reset();
  last_tx_ = 0;
  crc_pending_ = false;
  tx_crc_ = rx_crc_ = 0;
  ovr_dr_read_ = modf_sr_seen_ = stop_after_frame_ = false;
  gap_pending_ = ti_pulse_next_ = false;
  selected_ = ti_sync_ = false;
  sck_level_ = false;
  drive_outputs();
  update();
}

std::vector<RegisterView> Spi::registers() const {
  std::vector<RegisterView> views = regs_.views();
  std::erase_if(views, [](const RegisterView& v) { return v.name.empty(); });  // SPI4..6's reserved offsets
  return views;
}

bool Spi::locked(std::uint8_t lock) const { return lock == kWhileModeFault && (sr() & kSrModf); }

// --- settings ---

bool Spi::receive_only() const {
  const std::uint32_t c = cr1();
  return (c & kCr1Bidimode) ? !(c & kCr1Bidioe) : (c & kCr1Rxonly) != 0;
}

bool Spi::transmits() const {
  const std::uint32_t c = cr1();
  return (c & kCr1Bidimode) ? (c & kCr1Bidioe) != 0 : !(c & kCr1Rxonly);
}

bool Spi::receives() const {
  const std::uint32_t c = cr1();
  return (c & kCr1Bidimode) ? !(c & kCr1Bidioe) : true;
}

bool Spi::internal_nss() const { return (cr1() & kCr1Ssm) ? (cr1() & kCr1Ssi) != 0 : nss.in.level(); }

std::optional<Time> Spi::bit_time() const {
  if (!clock.running()) return std::nullopt;
  return cycles_to_time(2 * half_period_cycles(), clock.hz());
}

// --- registers ---

void Spi::write_cr1(std::uint32_t old, std::uint32_t, std::uint32_t) {
  const std::uint32_t c = regs_[kCr1];
  if ((sr() & kSrModf) && modf_sr_seen_) {  // the write that completes MODF's clearing sequence
    set_sr(kSrModf, false);
    modf_sr_seen_ = false;
  }
  const std::uint32_t changed = old ^ c;
  if (frame_ && (changed & kCr1FrameSettings))
    notice_once("busy-settings",
                "CR1: the frame format or baud rate changed during a transfer (RM0385: change them while SPE is 0 or "
                "no transfer goes on)");
  if (changed & kCr1Crcen) {  // CRCEN written either way: both CRC registers start again
    tx_crc_ = rx_crc_ = 0;
    regs_[kTxcrcr] = regs_[kRxcrcr] = 0;
  }
  if ((c & kCr1Crcnext) && !(old & kCr1Crcnext)) crc_pending_ = (c & kCr1Crcen) != 0;
  if ((old & kCr1Crcnext) && !(c & kCr1Crcnext)) crc_pending_ = false;  // withdrawn by software

  if (changed & kCr1Mstr) {  // a new role: whatever was shifting stops
    master_stop();
    frame_.reset();
    gap_pending_ = stop_after_frame_ = ti_pulse_next_ = false;
  } else if ((changed & kCr1Br) && (frame_ || gap_pending_)) {
    rebase();  // the frame goes on at the new rate from its last edge
    schedule_edge();
  }
  const bool was_on = (old & kCr1Spe) != 0;
  if (was_on && !enabled() && (frame_ || gap_pending_) && master()) {
    const bool rx_only = (old & kCr1Bidimode) ? !(old & kCr1Bidioe) : (old & kCr1Rxonly) != 0;
    if (rx_only && frame_) {
      stop_after_frame_ = true;  // the frame in progress is received, then the clock stops
    } else {
      if (frame_)
        notice_once("spe-busy",
                    "CR1.SPE cleared during a transfer: the frame is cut short (RM0385, \"Disabling the SPI\": wait "
                    "for FTLVL 0 and BSY 0 first)");
      master_stop();
      frame_.reset();
      gap_pending_ = ti_pulse_next_ = false;
    }
  }
  if (!was_on && enabled()) stop_after_frame_ = false;
  if (!frame_ && !stop_after_frame_) sck_level_ = cpol();  // SCK idles at CPOL
  check_mode_fault();
  slave_nss_changed();
  drive_outputs();
  master_kick();
  update();
}

void Spi::write_cr2(std::uint32_t old, std::uint32_t, std::uint32_t) {
  std::uint32_t& c = regs_[kCr2];
  // DS 0000..0010 are not used: the hardware forces them to 0111, 8 bits (RM0385, SPI_CR2).
  if (kCr2Ds.get(c) < 3) c = (c & ~kCr2Ds) | kCr2Ds.put(7);
  if (enabled() && ((old ^ c) & (kCr2Ds | kCr2Frf | kCr2Nssp)))
    notice_once("cr2-enabled", "CR2: DS, FRF or NSSP changed while SPE is 1 (RM0385: set them while SPE is 0)");
  check_mode_fault();
  slave_nss_changed();
  drive_outputs();
  update();
}

void Spi::write_sr(std::uint32_t, std::uint32_t, std::uint32_t) {
  if (sr() & kSrModf) modf_sr_seen_ = true;
  update();
}

void Spi::read_sr() {
  if (sr() & kSrModf) modf_sr_seen_ = true;
  if ((sr() & kSrOvr) && ovr_dr_read_) {  // DR read, then SR read: OVR clears
    set_sr(kSrOvr, false);
    ovr_dr_read_ = false;
    update();
  }
}

void Spi::write_dr(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  regs_[kDr] = 0;  // DR stores nothing: the FIFO has it
  std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
  unsigned n = 0;
  if ((mask & 0xFFFF) == 0xFFFF) {
    n = 2;  // a half-word (or word): two packed frames of up to 8 bits, or one larger frame
  } else if ((mask & 0xFFFF) == 0x00FF) {
    n = 1;
    if (data_bits() > 8) {
      notice_once("dr-byte", "DR: a byte written with frames of more than 8 bits (RM0385: a 16-bit access)");
      n = 2;
      bytes[1] = 0;
    }
  } else {
    notice_once("dr-lane", "DR: written at another byte than its first (RM0385: DR is accessed at its address)");
    return;
  }
  if (tx_count_ + n > kFifoBytes) {
    notice_once("tx-full", "DR: written while the TX FIFO is full (RM0385: wait for TXE): the data is lost");
    return;
  }
  for (unsigned i = 0; i < n; ++i) push_tx(bytes[i]);
  master_kick();
  update();
}

std::uint32_t Spi::read_dr(std::uint32_t mask) {
  std::uint32_t value = 0;
  if ((mask & 0xFFFF) == 0xFFFF) {
    value = pop_rx();
    value |= std::uint32_t{pop_rx()} << 8;
  } else if ((mask & 0xFFFF) == 0x00FF) {
    value = pop_rx();
  } else {
    return 0;  // a byte lane DR does not have
  }
  if (sr() & kSrOvr) ovr_dr_read_ = true;
  update();
  return value;
}

// --- FIFOs and flags ---

void Spi::push_tx(std::uint8_t byte) {
  tx_fifo_[(tx_head_ + tx_count_) % kFifoBytes] = byte;
  ++tx_count_;
}

std::optional<std::uint16_t> Spi::pop_tx_frame() {
  const unsigned n = frame_bytes();
  if (tx_count_ < n) return std::nullopt;
  std::uint16_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    v |= static_cast<std::uint16_t>(tx_fifo_[tx_head_] << (8 * i));
    tx_head_ = (tx_head_ + 1) % kFifoBytes;
    --tx_count_;
  }
  return v;
}

void Spi::push_rx_frame(std::uint16_t frame, unsigned bytes) {
  if (sr() & kSrOvr) return;  // lost, as every frame until OVR is cleared
  if (rx_count_ + bytes > kFifoBytes) {
    set_sr(kSrOvr, true);
    ovr_dr_read_ = false;
    return;
  }
  for (unsigned i = 0; i < bytes; ++i) {
    rx_fifo_[(rx_head_ + rx_count_) % kFifoBytes] = static_cast<std::uint8_t>(frame >> (8 * i));
    ++rx_count_;
  }
}

std::uint8_t Spi::pop_rx() {
  if (rx_count_ == 0) return 0;
  const std::uint8_t b = rx_fifo_[rx_head_];
  rx_head_ = (rx_head_ + 1) % kFifoBytes;
  --rx_count_;
  return b;
}

void Spi::set_sr(std::uint32_t bits, bool on) {
  std::uint32_t& s = regs_[kSr];
  s = on ? (s | bits) : (s & ~bits);
}

void Spi::update() {
  std::uint32_t& s = regs_[kSr];
  const bool txe = tx_count_ <= kTxeLevel;
  const bool rxne = rx_count_ >= ((cr2() & kCr2Frxth) ? 1u : 2u);
  bool bsy = false;
  if (frame_) {
    // A master is busy from the first frame's start to the last one's end, except in
    // bidirectional receive mode; a slave from a frame's first bit to its last.
    const bool bidi_rx = (cr1() & kCr1Bidimode) && !(cr1() & kCr1Bidioe);
    bsy = master() ? !bidi_rx : frame_->done > 0;
  }
  if (gap_pending_) bsy = true;
  s &= ~(kSrRxne | kSrTxe | kSrBsy | kSrFrlvl | kSrFtlvl);
  if (rxne) s |= kSrRxne;
  if (txe) s |= kSrTxe;
  if (bsy) s |= kSrBsy;
  s |= kSrFrlvl.put(level_code(rx_count_)) | kSrFtlvl.put(level_code(tx_count_));

  const std::uint32_t c2 = cr2();
  const bool error = (s & (kSrModf | kSrOvr | kSrCrcerr | kSrFre)) != 0;
  irq.set(((c2 & kCr2Txeie) && txe) || ((c2 & kCr2Rxneie) && rxne) || ((c2 & kCr2Errie) && error));
  tx_dma.set((c2 & kCr2Txdmaen) && txe);
  rx_dma.set((c2 & kCr2Rxdmaen) && rxne);
}

// --- the shift register ---

unsigned Spi::wire_position(unsigned index) const { return (cr1() & kCr1Lsbfirst) ? index : frame_->bits - 1 - index; }

std::uint16_t Spi::crc_step(std::uint16_t crc, bool bit, std::uint16_t poly, unsigned width) {
  const std::uint16_t mask = width >= 16 ? 0xFFFF : static_cast<std::uint16_t>((1u << width) - 1);
  const bool top = ((crc >> (width - 1)) & 1) != 0;
  crc = static_cast<std::uint16_t>((crc << 1) & mask);
  if (top != bit) crc = static_cast<std::uint16_t>(crc ^ (poly & mask));
  return crc;
}

void Spi::bit_out(unsigned index) {
  if (!frame_ || index >= frame_->bits || !transmits()) return;
  const bool bit = ((frame_->tx >> wire_position(index)) & 1) != 0;
  (master() ? mosi : miso).out.set(bit);
}

void Spi::bit_in(unsigned index) {
  if (!frame_ || index >= frame_->bits) return;
  // TXCRCR takes each bit sent at the edge that samples it: a bit only put out (CPHA 0's first
  // bit of a frame a slave has ready, which no clock may follow) is not sent yet.
  if (transmits() && (cr1() & kCr1Crcen) && !frame_->crc) {
    const bool sent = ((frame_->tx >> wire_position(index)) & 1) != 0;
    tx_crc_ = crc_step(tx_crc_, sent, static_cast<std::uint16_t>(regs_[kCrcpr]), crc_bits());
    regs_[kTxcrcr] = tx_crc_;
  }
  if (!receives()) return;
  const bool bidi = (cr1() & kCr1Bidimode) != 0;
  const Line& input = master() ? (bidi ? mosi.in : miso.in) : (bidi ? miso.in : mosi.in);
  const bool bit = input.level();
  if (bit) frame_->rx = static_cast<std::uint16_t>(frame_->rx | (1u << wire_position(index)));
  if ((cr1() & kCr1Crcen) && !frame_->crc) {
    rx_crc_ = crc_step(rx_crc_, bit, static_cast<std::uint16_t>(regs_[kCrcpr]), crc_bits());
    regs_[kRxcrcr] = rx_crc_;
  }
}

// The last bit of the frame has been sampled: it goes into the RX FIFO.
void Spi::frame_complete() {
  if (!frame_ || !receives()) return;
  if (frame_->crc) {
    const std::uint16_t mask = crc_bits() == 16 ? 0xFFFF : 0xFF;
    if ((frame_->rx & mask) != (rx_crc_ & mask)) set_sr(kSrCrcerr, true);
  }
  push_rx_frame(frame_->rx, frame_->bits > 8 ? 2 : 1);
}

// --- master ---

Time Spi::edge_time(std::uint64_t half) const {
  return frame_origin_ + cycles_to_time((half - origin_half_) * origin_cycles_, origin_hz_);
}

void Spi::rebase() {
  const std::uint64_t last = next_half_ == 0 ? 0 : next_half_ - 1;
  // the last edge's time at the old rate (now, if the clock stood still)
  frame_origin_ = origin_hz_ != 0 ? std::min(scheduler_.now(), edge_time(last)) : scheduler_.now();
  origin_half_ = last;
  origin_hz_ = clock.hz();
  origin_cycles_ = half_period_cycles();
}

void Spi::schedule_edge() {
  if (edge_event_) scheduler_.cancel(*edge_event_);
  edge_event_.reset();
  if (origin_hz_ == 0) return;  // the clock stands still: the frame waits for it
  edge_event_ = scheduler_.at(edge_time(next_half_), [this] {
    edge_event_.reset();
    master_edge();
  });
}

void Spi::master_stop() {
  if (edge_event_) scheduler_.cancel(*edge_event_);
  edge_event_.reset();
}

void Spi::clock_changed(std::uint64_t) {
  if (frame_ || gap_pending_) {
    rebase();
    schedule_edge();
  } else {
    master_kick();
    update();
  }
}

bool Spi::master_has_next() const {
  return enabled() && master() && (receive_only() || tx_count_ >= frame_bytes() || crc_pending_);
}

void Spi::master_kick() {
  if (frame_ || gap_pending_ || stop_after_frame_ || !clock.running() || (sr() & kSrModf)) return;
  if (!master_has_next()) return;
  master_start_frame();
}

void Spi::master_start_frame() {
  Frame f;
  f.bits = data_bits();
  if (!receive_only()) {
    if (const auto tx = pop_tx_frame()) {
      f.tx = *tx;
    } else if (crc_pending_) {
      f.crc = true;
      f.bits = crc_bits();
      f.tx = tx_crc_;
    } else {
      return;
    }
  }
  frame_ = f;
  preamble_halves_ = ti_mode() && !ti_pulse_next_ ? 2 : 0;
  ti_pulse_next_ = false;
  frame_halves_ = preamble_halves_ + 2u * f.bits;
  frame_origin_ = scheduler_.now();
  origin_hz_ = clock.hz();
  origin_cycles_ = half_period_cycles();
  origin_half_ = 0;
  next_half_ = 0;
  if (ti_mode())
    nss.out.set(preamble_halves_ != 0);  // the frame pulse, before the first bit
  else if ((cr2() & kCr2Nssp) && !cpha())
    nss.out.set(false);
  master_edge();
  update();
}

// The frame's step at half period `next_half_`: SCK's edges, the data bits out and in, the end.
// Counted from the first bit (after the preamble), bit i goes out at 2i and is sampled at 2i + 1;
// SCK changes at 1 .. 2 bits (CPHA 0) or at 0 .. 2 bits - 1 (CPHA 1, and TI); the frame ends at
// 2 bits (and with NSSP the next one starts a period later). At a sampling edge the input is
// read before SCK moves (a device's answer to the edge comes after it); at the other edges SCK
// moves first, then the data.
void Spi::master_edge() {
  if (gap_pending_) {
    gap_pending_ = false;
    master_kick();
    update();
    return;
  }
  if (!frame_) return;
  const std::uint64_t n = next_half_++;
  const unsigned bits = frame_->bits;
  const auto toggle = [this] {
    sck_level_ = !sck_level_;
    sck.out.set(sck_level_);
  };
  if (n < preamble_halves_) {
    toggle();  // TI: one SCK period with the frame pulse
    schedule_edge();
    return;
  }
  const std::uint64_t rel = n - preamble_halves_;
  const bool moves = cpha() ? rel < 2u * bits : rel >= 1;
  const auto i = static_cast<unsigned>(rel / 2);
  if (rel % 2 == 1) {
    bit_in(i);
    if (moves) toggle();
    if (i + 1 == bits) {
      frame_complete();
      update();
    }
    schedule_edge();
    return;
  }
  if (rel < 2u * bits) {
    if (moves) toggle();
    if (ti_mode() && rel == 0) nss.out.set(false);
    bit_out(i);
    if (ti_mode() && i + 1 == bits && !stop_after_frame_) {
      // the last bit: a frame that follows has its pulse now
      ti_pulse_next_ = master_has_next();
      if (ti_pulse_next_) nss.out.set(true);
    }
    schedule_edge();
    return;
  }
  // The end of the frame.
  if (moves) toggle();
  if (frame_->crc) {
    crc_pending_ = false;
    regs_[kCr1] &= ~kCr1Crcnext;
  }
  frame_.reset();
  if (stop_after_frame_) {  // a receive-only master whose SPE was cleared: the clock stops
    stop_after_frame_ = ti_pulse_next_ = false;
    drive_outputs();
    update();
    return;
  }
  const bool more = master_has_next();
  const bool nssp = (cr2() & kCr2Nssp) && !ti_mode() && !cpha();
  if (nssp) nss.out.set(true);
  if (more && nssp) {
    gap_pending_ = true;  // NSS high for one SCK period, then the next frame
    next_half_ = n + 2;
    schedule_edge();
  } else if (more) {
    master_start_frame();
  } else if (ti_mode()) {
    ti_pulse_next_ = false;
    nss.out.set(false);
  }
  update();
}

void Spi::drive_outputs() {
  const bool on = enabled() || stop_after_frame_;
  const std::uint32_t c1 = cr1();
  const bool bidi = (c1 & kCr1Bidimode) != 0;
  if (on && master()) {
    sck.put(sck_level_);
    if (transmits())
      mosi.put(mosi.out.level());
    else
      mosi.release();
    miso.release();
    if (ti_mode()) {
      if (!frame_) nss.out.set(false);
      nss.put(nss.out.level());
    } else if (!(c1 & kCr1Ssm) && (cr2() & kCr2Ssoe)) {
      // NSS output: low while SPE is set, or (NSSP) low during each frame
      const bool nssp = (cr2() & kCr2Nssp) && !cpha();
      nss.put(nssp ? !frame_ : false);
    } else {
      nss.release();
    }
    return;
  }
  sck.release();
  mosi.release();
  nss.release();
  const bool miso_on = on && !master() && (ti_mode() ? frame_.has_value() : selected_) &&
                       (bidi ? (c1 & kCr1Bidioe) != 0 : !(c1 & kCr1Rxonly));
  if (miso_on)
    miso.put(miso.out.level());
  else
    miso.release();
}

// --- slave ---

void Spi::slave_nss_changed() {
  // Motorola: selected while NSS is low; TI: always, frames start at the NSS pulses.
  const bool slave = enabled() && !master();
  const bool select = slave && (ti_mode() || !internal_nss());
  if (select == selected_) return;
  selected_ = select;
  if (!master()) frame_.reset();
  ti_sync_ = false;
  if (select && !ti_mode()) {
    slave_begin_frame();
    drive_outputs();
    if (!cpha()) bit_out(0);
  } else {
    drive_outputs();
  }
  update();
}

void Spi::slave_begin_frame() {
  Frame f;
  f.bits = data_bits();
  if (const auto tx = pop_tx_frame()) {
    f.tx = *tx;
    last_tx_ = *tx;
  } else if (crc_pending_) {
    f.crc = true;
    f.bits = crc_bits();
    f.tx = tx_crc_;
  } else {
    f.tx = last_tx_;  // the shift register sends what it holds
  }
  frame_ = f;
}

// A slave's SCK edge. A frame is taken from the TX FIFO at its first edge (CPHA 0: at the
// selection, or at the trailing edge that ends the frame before), so a deselection between two
// frames leaves the next one in the FIFO.
void Spi::slave_sck(bool level) {
  if (!selected_ || !clock.running()) return;
  const bool leading = level != cpol();
  const bool sampling = cpha() ? !leading : leading;
  if (sampling) {
    if (ti_mode() && nss.in.level()) {
      // a frame pulse: the next rising edge starts a frame; in the middle of one it is an error
      if (frame_ && frame_->done + 1 != frame_->bits) {
        set_sr(kSrFre, true);
        frame_.reset();
      }
      ti_sync_ = true;
    }
    if (!frame_) {
      if (ti_mode()) {
        update();
        return;
      }
      slave_begin_frame();
    }
    bit_in(frame_->done);
    if (++frame_->done == frame_->bits) {
      frame_complete();
      if (frame_->crc) {
        crc_pending_ = false;
        regs_[kCr1] &= ~kCr1Crcnext;
      }
      frame_.reset();
      if (ti_mode()) drive_outputs();
    }
    update();
    return;
  }
  if (!frame_) {
    if (ti_mode()) {
      if (!ti_sync_) return;
      ti_sync_ = false;
      slave_begin_frame();
      drive_outputs();
    } else {
      slave_begin_frame();
    }
  }
  bit_out(frame_->done);
  update();
}

// --- mode fault ---

void Spi::check_mode_fault() {
  if (!enabled() || !master() || ti_mode()) return;
  const std::uint32_t c1 = cr1();
  const bool fault = (c1 & kCr1Ssm) ? !(c1 & kCr1Ssi) : (!(cr2() & kCr2Ssoe) && !nss.in.level());
  if (fault) mode_fault();
}

void Spi::mode_fault() {
  // RM0385, "Mode fault (MODF)": MODF set, SPE and MSTR cleared, the outputs released.
  set_sr(kSrModf, true);
  modf_sr_seen_ = false;
  regs_[kCr1] &= ~(kCr1Spe | kCr1Mstr);
  master_stop();
  frame_.reset();
  gap_pending_ = stop_after_frame_ = ti_pulse_next_ = false;
  drive_outputs();
  update();
}

}  // namespace sim::periph
