// SPI1 through DMA2 (RM0385's DMA2 request mapping: SPI1_RX on stream 0 channel 3, SPI1_TX on
// stream 3 channel 3; the SPI chapter's "Communication using DMA": RXDMAEN, the streams, then
// TXDMAEN): a page of the flash programmed (polled), then read back whole, 4 + 256 bytes each
// way, memory to SPI1's DR and DR to memory in bytes, SPI1 at f_PCLK2 / 4 = 4 MHz. Then the
// flash's status by an interrupt: RXNEIE, the handler takes the two bytes of Read Status.
#include "bus_program.h"
#include "dma_program.h"

using namespace bus_program;
using program::record;

namespace {

constexpr std::uint32_t kTxdmaen = 1u << 1, kRxdmaen = 1u << 0;
constexpr std::uint32_t kDr = kSpi1 + kSpiDr;
std::uint8_t tx[4 + 256], rx[4 + 256];

volatile std::uint32_t irq_bytes, irq_status;

std::uint8_t pattern(unsigned i) { return static_cast<std::uint8_t>(i * 7 + 3); }

void wait_ready() {
  for (;;) {
    select(true);
    (void)spi1_byte(0x05);
    const std::uint8_t s = spi1_byte(0);
    spi1_idle();
    select(false);
    if (!(s & 1)) return;
  }
}

}  // namespace

extern "C" void SPI1_IRQHandler() {
  const std::uint8_t b = reg8(kDr);  // reading DR clears RXNE
  if (irq_bytes == 1) irq_status = b;
  irq_bytes = irq_bytes + 1;
  if (irq_bytes == 1) reg8(kDr) = 0;  // the second byte of Read Status
}

int main() {
  dma_program::start_clocks();
  spi1_start(1);

  select(true);
  (void)spi1_byte(0x06);
  spi1_idle();
  select(false);
  select(true);
  const std::uint8_t head[] = {0x02, 0x00, 0x20, 0x00};
  for (std::uint8_t b : head) (void)spi1_byte(b);
  for (unsigned i = 0; i < 256; ++i) (void)spi1_byte(pattern(i));
  spi1_idle();
  select(false);
  wait_ready();

  using namespace dma_program;
  tx[0] = 0x03;
  tx[1] = 0x00;
  tx[2] = 0x20;
  tx[3] = 0x00;
  reg(kSpi1 + kSpiCr1) &= ~kSpe;
  reg(kSpi1 + kSpiCr2) |= kRxdmaen;
  clear_flags(kDma2, 0);
  clear_flags(kDma2, 3);
  stream(kDma2, 0, kPar) = kDr;
  stream(kDma2, 0, kM0ar) = reinterpret_cast<std::uint32_t>(rx);
  stream(kDma2, 0, kNdtr) = sizeof rx;
  stream(kDma2, 0, kCr) = chsel(3) | kP2M | kMinc | kEn;
  stream(kDma2, 3, kPar) = kDr;
  stream(kDma2, 3, kM0ar) = reinterpret_cast<std::uint32_t>(tx);
  stream(kDma2, 3, kNdtr) = sizeof tx;
  stream(kDma2, 3, kCr) = chsel(3) | kM2P | kMinc | kEn;
  select(true);
  reg(kSpi1 + kSpiCr2) |= kTxdmaen;
  reg(kSpi1 + kSpiCr1) |= kSpe;
  while (!(flags(kDma2, 0) & kTcif)) {
  }
  spi1_idle();
  select(false);
  record(flags(kDma2, 0) & kTcif ? 1 : 0);  // 1: the RX stream completed
  record(flags(kDma2, 3) & kTcif ? 1 : 0);  // 2: and the TX one
  record(stream(kDma2, 0, kNdtr));          // 3: 0
  std::uint32_t wrong = 0;
  for (unsigned i = 0; i < 256; ++i) wrong += rx[4 + i] != pattern(i);
  record(wrong);                         // 4: 0
  record(reg(kSpi1 + kSpiSr) & 0xFFFF);  // 5: 0x0002
  reg(kSpi1 + kSpiCr2) &= ~(kTxdmaen | kRxdmaen);

  // Read Status by the SPI's interrupt
  program::nvic_enable(35);
  reg(kSpi1 + kSpiCr2) |= kRxneie;
  select(true);
  reg8(kDr) = 0x05;
  while (irq_bytes < 2) {
  }
  spi1_idle();
  select(false);
  record(irq_bytes);   // 6: 2
  record(irq_status);  // 7: 0 (not busy, WEL cleared by the program)
  return 0;
}
