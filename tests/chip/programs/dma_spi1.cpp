// SPI1 exchanges four bytes through DMA2 (RM0385: the DMA2 request mapping puts SPI1_RX on
// stream 0 channel 3 and SPI1_TX on stream 3 channel 3; the SPI chapter's "Communication using
// DMA": RXDMAEN first, then the streams, then TXDMAEN, then SPE). Master, 8-bit frames with
// FRXTH, software NSS, f_PCLK2 / 256; SCK PA5, MISO PA6 (pulled up: nothing drives it, every bit
// reads 1), MOSI PA7, AF5. Records the RX stream's NDTR, EN and flags, the TX stream's flags,
// then the four bytes received. Then the same exchange with CRCEN ("CRC transfer managed by
// DMA": no CRCNEXT; the CRC frame follows the TX stream's last byte, and the CRC received stays
// in the RX FIFO): records TXCRCR, SR, the CRC frame read from DR, SR again.
#include "dma_program.h"

using namespace dma_program;

namespace {

inline constexpr std::uint32_t kRccApb2enr = 0x40023844;
inline constexpr std::uint32_t kGpioa = 0x40020000, kModer = 0x00, kPupdr = 0x0C, kAfrl = 0x20;
inline constexpr std::uint32_t kSpi1 = 0x40013000, kSpiCr1 = 0x00, kSpiCr2 = 0x04, kSpiSr = 0x08, kSpiDr = 0x0C;
inline constexpr std::uint32_t kSpiTxcrcr = 0x18;
inline constexpr std::uint32_t kMstr = 1u << 2, kBr256 = 7u << 3, kSpe = 1u << 6, kSsi = 1u << 8, kSsm = 1u << 9;
inline constexpr std::uint32_t kCrcen = 1u << 13;
inline constexpr std::uint32_t kRxdmaen = 1u << 0, kTxdmaen = 1u << 1, kDs8 = 7u << 8, kFrxth = 1u << 12;
inline constexpr std::uint32_t kBsy = 1u << 7;

constexpr std::uint8_t kSent[4] = {0xA5, 0x3C, 0x01, 0x80};
std::uint8_t received[4];

void start(unsigned n, std::uint32_t memory, std::uint32_t cr) {
  clear_flags(kDma2, n);
  stream(kDma2, n, kPar) = kSpi1 + kSpiDr;
  stream(kDma2, n, kM0ar) = memory;
  stream(kDma2, n, kNdtr) = 4;
  stream(kDma2, n, kCr) = chsel(3) | kMinc | cr | kEn;
}

// The four bytes out and in through both streams, CR1 holding `crc` beside the master's bits;
// returns once the RX stream is done and the SPI is no longer busy.
void exchange(std::uint32_t crc) {
  reg(kSpi1 + kSpiCr1) = kMstr | kBr256 | kSsm | kSsi | crc;
  reg(kSpi1 + kSpiCr2) = kDs8 | kFrxth | kRxdmaen;
  start(0, reinterpret_cast<std::uint32_t>(received), kP2M);
  start(3, reinterpret_cast<std::uint32_t>(kSent), kM2P);
  reg(kSpi1 + kSpiCr2) = kDs8 | kFrxth | kRxdmaen | kTxdmaen;
  reg(kSpi1 + kSpiCr1) = kMstr | kBr256 | kSsm | kSsi | crc | kSpe;
  while (!(flags(kDma2, 0) & kTcif)) {
  }
  while (reg(kSpi1 + kSpiSr) & kBsy) {
  }
}

}  // namespace

int main() {
  start_clocks();
  reg(kRccAhb1enr) = reg(kRccAhb1enr) | 1u;          // GPIOA
  reg(kRccApb2enr) = reg(kRccApb2enr) | (1u << 12);  // SPI1EN
  const std::uint32_t read_back = reg(kRccApb2enr);
  (void)read_back;
  for (unsigned pin = 5; pin <= 7; ++pin) {
    reg(kGpioa + kAfrl) = (reg(kGpioa + kAfrl) & ~(0xFu << (4 * pin))) | (5u << (4 * pin));
    reg(kGpioa + kModer) = (reg(kGpioa + kModer) & ~(3u << (2 * pin))) | (2u << (2 * pin));
  }
  reg(kGpioa + kPupdr) = (reg(kGpioa + kPupdr) & ~(3u << 12)) | (1u << 12);  // PA6 pulled up

  exchange(0);
  program::record(stream(kDma2, 0, kNdtr));
  program::record(stream(kDma2, 0, kCr) & kEn);
  program::record(flags(kDma2, 0));
  program::record(flags(kDma2, 3));
  for (std::uint8_t b : received) program::record(b);

  reg(kSpi1 + kSpiCr1) = kMstr | kBr256 | kSsm | kSsi;  // SPE 0 (BSY is 0): CRCEN may change
  exchange(kCrcen);
  program::record(reg(kSpi1 + kSpiTxcrcr));
  program::record(reg(kSpi1 + kSpiSr));
  program::record(*reinterpret_cast<volatile std::uint8_t*>(kSpi1 + kSpiDr));
  program::record(reg(kSpi1 + kSpiSr));
  return 0;
}
