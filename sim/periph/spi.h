// SPI: a serial peripheral interface of the STM32F746 (RM0385 section 32, "Serial peripheral
// interface / inter-IC sound"), one class for any of SPI1..SPI6, in SPI mode; SPI1, SPI2 and
// SPI3 also have the I2S registers (I2SCFGR, I2SPR), which are kept and reported, not modelled.
//
// Data ("Data transmission and reception procedures", "Data packing"): a 32-bit TX FIFO and a
// 32-bit RX FIFO, counted in bytes. A frame of DS bits (4..16) takes one byte of a FIFO up to 8
// bits and two above. A byte write to DR puts one frame into the TX FIFO; a half-word (or word)
// write with DS <= 8 puts two, the low byte first ("data packing"); with DS > 8 one. A byte read
// of DR takes one frame; a half-word read with DS <= 8 takes two packed, the first in the low
// byte. TXE is set while the TX FIFO holds at most half its capacity (2 bytes); RXNE while the
// RX FIFO holds at least a quarter (FRXTH 1: 8 bits) or a half (FRXTH 0: 16 bits); FTLVL and
// FRLVL give each FIFO's level (0, 1/4, 1/2, full: 3 or 4 bytes read as full). A frame received
// while the RX FIFO cannot take it is lost and sets OVR; every frame after it is lost too until
// OVR is cleared (a DR read, then an SR read). The FIFOs keep their contents while SPE is 0;
// only the block's reset empties them.
//
// Master ("Configuration of SPI", "Communication formats"): with SPE and MSTR set the block
// takes a frame from the TX FIFO as soon as it is there and shifts it out at the baud rate
// f_PCLK / 2^(BR + 1), the next one right after it while the FIFO has more (no gap; with NSSP a
// one-period NSS pulse between frames). Every SCK edge is its own event: CPOL gives SCK's idle
// level; CPHA 0 puts each bit on MOSI half a period before its sampling (leading) edge and
// samples MISO there, CPHA 1 puts it out on the leading edge and samples on the trailing one;
// LSBFIRST sends the least significant bit first. The received frame enters the RX FIFO at its
// last sampling edge. BSY is set from the first frame's start to the last frame's end. In
// receive-only mode (RXONLY, or BIDIMODE with BIDIOE 0) the clock runs frame after frame while
// SPE is set, whatever the TX FIFO holds; clearing SPE ends it after the frame in progress, as
// the manual's procedure expects. With BIDIMODE the one data line is MOSI (master) or MISO
// (slave): BIDIOE 1 transmits (nothing is received), 0 receives.
//
// Slave: the block follows SCK on its pin, selected while SPE is set, MSTR clear and NSS low
// (the NSS pin, or SSI with SSM). It drives MISO only while selected; each selection starts a
// frame, each DS sampling edges complete one. A frame is taken from the TX FIFO when it starts;
// with the FIFO empty the slave shifts out its last frame again (the manual leaves the case
// open; the shift register keeps what it held).
//
// NSS ("Slave select (NSS) pin management"): SSM 1 takes SSI for the internal NSS and leaves the
// pin alone; SSM 0 with a master and SSOE 1 drives the NSS pin low while SPE is set (with NSSP
// and CPHA 0: low during each frame, high between frames for at least one SCK period); SSM 0
// with SSOE 0 makes the pin an input, and a master that sees it low (or SSI 0 with SSM) has a
// mode fault: MODF, SPE and MSTR cleared, the transfer stopped, every output released. SPE and
// MSTR cannot be set while MODF is set; MODF clears with an SR read (or write) while it is set,
// then a CR1 write.
//
// TI mode (FRF 1, "TI mode"): the clock polarity and phase are those of the TI protocol (SCK
// idle low, data out on the rising edge, sampled on the falling one) whatever CPOL and CPHA say,
// NSS is a frame pulse the master drives high for the SCK period before each frame's first bit
// (during the last bit of the frame before it when they follow each other), and SSM, SSI, SSOE
// are ignored. A slave that sees the pulse in the middle of a frame sets FRE and starts a new
// frame.
//
// CRC ("CRC calculation"): with CRCEN each bit sent updates TXCRCR and each bit received
// RXCRCR, serially, MSB of the CRC first, with the polynomial of CRCPR and a length of 8 bits
// (CRCL 0) or 16 (CRCL 1). CRCNEXT set (after the last data is written to DR) makes the frame
// after the TX FIFO's last one the CRC: CRCL bits of TXCRCR. The frame received in its place is
// compared with RXCRCR and sets CRCERR when they differ; it goes into the RX FIFO like data.
// CRCNEXT is cleared when the CRC frame has gone. Writing CRCEN (either way) clears both CRC
// registers. With DMA ("CRC transfer managed by DMA") the block needs no CRCNEXT: with CRCEN and
// TXDMAEN, the TX stream's last transfer (the DMA's end-of-transfer signal, as the stream's
// NDTR reaches 0 with the last data frame written to DR) makes the CRC follow that frame; the
// CRC received stays in the RX FIFO, for software to flush. A receiver that sends nothing
// (receive-only mode) still needs CRCNEXT, as the manual says.
//
// Interrupt: one line, TXEIE with TXE, RXNEIE with RXNE, ERRIE with MODF, OVR, CRCERR or FRE.
// DMA ("Communication using DMA"): the TX request is high while TXDMAEN and TXE are, the RX
// request while RXDMAEN and RXNE are.
//
// Left out (kept, reported once when used): the I2S mode (I2SCFGR, I2SPR; I2SMOD selects it, the
// block then still behaves as an SPI); LDMA_TX and LDMA_RX (the odd last transfer of a packed
// DMA stream: the model never knows the DMA's count). Not modelled and not reported: the delay of a
// few PCLK cycles between a DR write and the frame's start, and the slave's TI-mode MISO release
// time (TRELEASE); a change of f_PCLK takes effect from the next frame.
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

namespace spi {
inline constexpr std::uint32_t kCr1 = 0x00;
inline constexpr std::uint32_t kCr2 = 0x04;
inline constexpr std::uint32_t kSr = 0x08;
inline constexpr std::uint32_t kDr = 0x0C;
inline constexpr std::uint32_t kCrcpr = 0x10;
inline constexpr std::uint32_t kRxcrcr = 0x14;
inline constexpr std::uint32_t kTxcrcr = 0x18;
inline constexpr std::uint32_t kI2scfgr = 0x1C;
inline constexpr std::uint32_t kI2spr = 0x20;

using enum Access;

// Conditions that lock fields against writes.
enum Lock : std::uint8_t {
  kWhileModeFault = 1,  // SPE and MSTR, while MODF is set
};

// CR1. Reset 0.
inline constexpr Field kCr1Cpha = flag("CPHA", 0);
inline constexpr Field kCr1Cpol = flag("CPOL", 1);
inline constexpr Field kCr1Mstr = flag("MSTR", 2).locked_by(kWhileModeFault);
inline constexpr Field kCr1Br = bits("BR", 5, 3);
inline constexpr Field kCr1Spe = flag("SPE", 6).locked_by(kWhileModeFault);
inline constexpr Field kCr1Lsbfirst = flag("LSBFIRST", 7);
inline constexpr Field kCr1Ssi = flag("SSI", 8);
inline constexpr Field kCr1Ssm = flag("SSM", 9);
inline constexpr Field kCr1Rxonly = flag("RXONLY", 10);
inline constexpr Field kCr1Crcl = flag("CRCL", 11);
inline constexpr Field kCr1Crcnext = flag("CRCNEXT", 12);
inline constexpr Field kCr1Crcen = flag("CRCEN", 13);
inline constexpr Field kCr1Bidioe = flag("BIDIOE", 14);
inline constexpr Field kCr1Bidimode = flag("BIDIMODE", 15);
inline constexpr std::array kCr1Fields = {kCr1Cpha,     kCr1Cpol,  kCr1Mstr,   kCr1Br,      kCr1Spe,
                                          kCr1Lsbfirst, kCr1Ssi,   kCr1Ssm,    kCr1Rxonly,  kCr1Crcl,
                                          kCr1Crcnext,  kCr1Crcen, kCr1Bidioe, kCr1Bidimode};

// CR2. Reset 0x0700 (DS 0111: 8 bits).
inline constexpr Field kCr2Rxdmaen = flag("RXDMAEN", 0);
inline constexpr Field kCr2Txdmaen = flag("TXDMAEN", 1);
inline constexpr Field kCr2Ssoe = flag("SSOE", 2);
inline constexpr Field kCr2Nssp = flag("NSSP", 3);
inline constexpr Field kCr2Frf = flag("FRF", 4);
inline constexpr Field kCr2Errie = flag("ERRIE", 5);
inline constexpr Field kCr2Rxneie = flag("RXNEIE", 6);
inline constexpr Field kCr2Txeie = flag("TXEIE", 7);
inline constexpr Field kCr2Ds = bits("DS", 11, 8);
inline constexpr Field kCr2Frxth = flag("FRXTH", 12);
// The odd last transfer of a packed DMA stream: the model never learns the DMA's count.
inline constexpr Field kCr2LdmaRx = flag("LDMA_RX", 13).not_modelled();
inline constexpr Field kCr2LdmaTx = flag("LDMA_TX", 14).not_modelled();
inline constexpr std::array kCr2Fields = {kCr2Rxdmaen, kCr2Txdmaen, kCr2Ssoe, kCr2Nssp,  kCr2Frf,    kCr2Errie,
                                          kCr2Rxneie,  kCr2Txeie,   kCr2Ds,   kCr2Frxth, kCr2LdmaRx, kCr2LdmaTx};
inline constexpr std::uint32_t kCr2Reset = 0x0700;

// SR. Reset 0x0002 (TXE). CRCERR is rc_w0; every other flag is read-only, cleared by the
// sequences the model follows (OVR: DR read then SR read; MODF: SR access then CR1 write).
inline constexpr Field kSrRxne = flag("RXNE", 0, ReadOnly);
inline constexpr Field kSrTxe = flag("TXE", 1, ReadOnly);
inline constexpr Field kSrChside = flag("CHSIDE", 2, ReadOnly);  // I2S only: stays 0
inline constexpr Field kSrUdr = flag("UDR", 3, ReadOnly);        // I2S only: stays 0
inline constexpr Field kSrCrcerr = flag("CRCERR", 4, ClearOnZero);
inline constexpr Field kSrModf = flag("MODF", 5, ReadOnly);
inline constexpr Field kSrOvr = flag("OVR", 6, ReadOnly);
inline constexpr Field kSrBsy = flag("BSY", 7, ReadOnly);
inline constexpr Field kSrFre = flag("FRE", 8, ReadOnly);
inline constexpr Field kSrFrlvl = bits("FRLVL", 10, 9, ReadOnly);
inline constexpr Field kSrFtlvl = bits("FTLVL", 12, 11, ReadOnly);
inline constexpr std::array kSrFields = {kSrRxne, kSrTxe, kSrChside, kSrUdr,   kSrCrcerr, kSrModf,
                                         kSrOvr,  kSrBsy, kSrFre,    kSrFrlvl, kSrFtlvl};

// DR: 16 bits; what a read returns and a write takes is the FIFOs' (Spi::write_dr, read_dr).
inline constexpr std::array kDrFields = {bits("DR", 15, 0)};
// CRCPR: reset 0x0007 (x^8 + x^2 + x + 1 without its x^8 term).
inline constexpr std::array kCrcprFields = {bits("CRCPOLY", 15, 0)};
inline constexpr std::array kRxcrcrFields = {bits("RXCRC", 15, 0, ReadOnly)};
inline constexpr std::array kTxcrcrFields = {bits("TXCRC", 15, 0, ReadOnly)};

// I2SCFGR and I2SPR (SPI1..3 only; reserved on SPI4..6): the I2S mode, kept and reported.
inline constexpr Field kI2scfgrI2smod = flag("I2SMOD", 11).not_modelled();
inline constexpr std::array kI2scfgrFields = {flag("CHLEN", 0).not_modelled(),   bits("DATLEN", 2, 1).not_modelled(),
                                              flag("CKPOL", 3).not_modelled(),   bits("I2SSTD", 5, 4).not_modelled(),
                                              flag("PCMSYNC", 7).not_modelled(), bits("I2SCFG", 9, 8).not_modelled(),
                                              flag("I2SE", 10).not_modelled(),   kI2scfgrI2smod,
                                              flag("ASTRTEN", 12).not_modelled()};
// I2SPR: reset 0x0002 (I2SDIV 2).
inline constexpr std::array kI2sprFields = {bits("I2SDIV", 7, 0).not_modelled(), flag("ODD", 8).not_modelled(),
                                            flag("MCKOE", 9).not_modelled()};

inline constexpr unsigned kFifoBytes = 4;  // each FIFO: 32 bits
}  // namespace spi

// Which of the two kinds of instance (RM0385, "SPI implementation"): SPI1, 2 and 3 have the I2S
// mode, SPI4, 5 and 6 not.
enum class SpiVariant { WithI2s, SpiOnly };

class Spi final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  Spi(Scheduler& scheduler, std::string name, SpiVariant variant);
  Spi(const Spi&) = delete;
  Spi& operator=(const Spi&) = delete;

  std::string_view name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset) override { return read_lanes(offset, 0xFFFF); }
  std::uint32_t read_lanes(std::uint32_t offset, std::uint32_t mask) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  bool read_is_stable(std::uint32_t offset) const override;
  std::string_view register_name(std::uint32_t offset) const { return regs_.name_at(offset); }
  std::vector<RegisterView> registers() const override;  // SPI4..6: without I2SCFGR and I2SPR
  void reset() override;
  bool locked(std::uint8_t lock) const;

  // --- ports ---
  Clock clock{"PCLK"};  // the APB clock of the block (0 while it stops)
  PinSignal sck;
  PinSignal miso;
  PinSignal mosi;
  PinSignal nss;
  Line irq;
  Line tx_dma;       // TX DMA request
  Line rx_dma;       // RX DMA request
  Line tx_dma_last;  // input: the TX stream's last transfer (a pulse), which sends the CRC

  // The ports the chip connects from its tables (periph::Device).
  Line* nvic_request(unsigned index) override { return index == 0 ? &irq : nullptr; }
  Clock* rcc_clock_input() override { return &clock; }
  PinSignal* pin_signal(std::string_view, chip::Signal signal) override {
    switch (signal) {
      case chip::Signal::Sck: return &sck;
      case chip::Signal::Miso: return &miso;
      case chip::Signal::Mosi: return &mosi;
      case chip::Signal::Nss: return &nss;
      default: return nullptr;
    }
  }
  DmaEnds dma_request(std::string_view, std::string_view request) override {
    if (request == "TX") return {&tx_dma, nullptr, &tx_dma_last};
    return {request == "RX" ? &rx_dma : nullptr};
  }

  // The SR value now (as a read would return it, without the read's effects).
  std::uint32_t sr() const { return regs_[spi::kSr]; }
  unsigned tx_level() const { return tx_count_; }  // bytes in the TX FIFO
  unsigned rx_level() const { return rx_count_; }  // bytes in the RX FIFO
  // One SCK period at the present settings; nullopt while the clock stands still.
  std::optional<Time> bit_time() const;

 private:
  static constexpr std::size_t kRegisterCount = 9;
  using Table = std::array<Register<Spi>, kRegisterCount>;
  static const Table kI2sTable;
  static const Table kSpiTable;

  void write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_sr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_dr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void read_sr();
  std::uint32_t read_dr(std::uint32_t mask);

  // --- settings ---
  std::uint32_t cr1() const { return regs_[spi::kCr1]; }
  std::uint32_t cr2() const { return regs_[spi::kCr2]; }
  bool enabled() const { return (cr1() & spi::kCr1Spe) != 0; }
  bool master() const { return (cr1() & spi::kCr1Mstr) != 0; }
  bool ti_mode() const { return (cr2() & spi::kCr2Frf) != 0; }
  unsigned data_bits() const { return spi::kCr2Ds.get(cr2()) + 1; }
  unsigned frame_bytes() const { return data_bits() > 8 ? 2 : 1; }
  unsigned crc_bits() const { return (cr1() & spi::kCr1Crcl) ? 16 : 8; }
  bool cpol() const { return !ti_mode() && (cr1() & spi::kCr1Cpol); }
  bool cpha() const { return ti_mode() || (cr1() & spi::kCr1Cpha); }
  bool receive_only() const;  // the master clocks on its own, whatever the TX FIFO holds
  bool transmits() const;     // the data output is used
  bool receives() const;      // frames go into the RX FIFO
  bool internal_nss() const;  // the NSS the block's logic sees (SSI, or the pin)
  std::uint64_t half_period_cycles() const { return std::uint64_t{1} << spi::kCr1Br.get(cr1()); }

  // --- FIFOs and flags ---
  void push_tx(std::uint8_t byte);
  std::optional<std::uint16_t> pop_tx_frame();
  void push_rx_frame(std::uint16_t frame, unsigned bytes);
  std::uint8_t pop_rx();
  void update();  // SR's level flags, BSY, the interrupt and DMA lines
  void set_sr(std::uint32_t bits, bool on);

  // --- the shift register ---
  struct Frame {
    std::uint16_t tx = 0;
    std::uint16_t rx = 0;
    unsigned bits = 8;
    unsigned done = 0;  // bits sampled (slave) or edges made (master)
    bool crc = false;   // the CRC phase
  };
  void bit_out(unsigned index);  // puts bit `index` of the frame on the data output
  void bit_in(unsigned index);   // samples bit `index` of the frame from the data input
  void frame_complete();
  unsigned wire_position(unsigned index) const;  // bit `index` on the wire -> bit of the word
  static std::uint16_t crc_step(std::uint16_t crc, bool bit, std::uint16_t poly, unsigned width);

  // Master.
  bool master_has_next() const;  // a frame is due after this one
  void master_kick();            // starts a frame when one is due
  void master_start_frame();
  void master_edge();
  void schedule_edge();
  void master_stop();  // the clock stops; outputs stay as they are
  Time edge_time(std::uint64_t half) const;
  void rebase();         // the timing from the last edge on, at the present clock and baud rate
  void drive_outputs();  // what the pins carry in the present mode

  // Slave.
  void slave_sck(bool level);
  void slave_nss_changed();
  void slave_begin_frame();

  void mode_fault();
  void check_mode_fault();
  void clock_changed(std::uint64_t hz);

  Scheduler& scheduler_;
  std::string name_;
  SpiVariant variant_;
  RegisterFile<Spi, kRegisterCount> regs_;

  std::array<std::uint8_t, spi::kFifoBytes> tx_fifo_{};
  unsigned tx_head_ = 0, tx_count_ = 0;
  std::array<std::uint8_t, spi::kFifoBytes> rx_fifo_{};
  unsigned rx_head_ = 0, rx_count_ = 0;

  std::optional<Frame> frame_;  // the frame in the shift register
  std::uint16_t last_tx_ = 0;   // the slave's last frame, sent again with an empty FIFO
  bool crc_pending_ = false;    // CRCNEXT seen: the CRC goes after the TX FIFO's last frame
  std::uint16_t tx_crc_ = 0, rx_crc_ = 0;
  bool ovr_dr_read_ = false;       // OVR clearing: the DR read was made
  bool modf_sr_seen_ = false;      // MODF clearing: the SR access was made
  bool stop_after_frame_ = false;  // receive-only master: SPE cleared during the frame

  // Master timing: the frame's edges counted in half periods of `origin_cycles_` cycles of
  // `origin_hz_`, half period `origin_half_` at `frame_origin_` (moved to the last edge when the
  // clock or the baud rate changes).
  std::optional<Scheduler::EventId> edge_event_;
  Time frame_origin_ = 0;
  std::uint64_t origin_hz_ = 0;
  std::uint64_t origin_cycles_ = 1;
  std::uint64_t origin_half_ = 0;
  std::uint64_t next_half_ = 0;     // the half period of the next edge
  std::uint64_t frame_halves_ = 0;  // the frame's length in half periods (its preamble included)
  unsigned preamble_halves_ = 0;    // before the first bit: NSSP's and TI's NSS pulse
  bool gap_pending_ = false;        // NSSP: NSS high for one period before the next frame
  bool ti_pulse_next_ = false;      // TI: the next frame follows this one (pulse in its LSB)
  bool sck_level_ = false;

  // Slave state.
  bool selected_ = false;
  bool ti_sync_ = false;  // TI slave: a frame pulse seen, the next rising edge starts a frame
};

}  // namespace sim::periph
