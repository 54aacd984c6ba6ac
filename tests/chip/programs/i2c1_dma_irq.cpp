// I2C1 through DMA1 (RM0385's DMA1 request mapping: I2C1_TX on stream 6 channel 1, I2C1_RX on
// stream 0 channel 1; the I2C chapter's "Transmission using DMA", "Reception using DMA":
// TXDMAEN, RXDMAEN): 10 bytes written to the 24C256 at 0x50 (the address 0x0040 and 8 data
// bytes) from memory, the write cycle polled, the 8 bytes read back into memory after the address
// (a repeated START). Then the LM75B at 0x48 read by the event interrupt: TXIE, RXIE, TCIE,
// STOPIE, the handler does the whole transfer (pointer 0, a repeated START, two bytes).
#include "bus_program.h"
#include "dma_program.h"

using namespace bus_program;
using program::record;

namespace {

constexpr std::uint32_t kTxdmaen = 1u << 14, kRxdmaen = 1u << 15;
std::uint8_t out[10] = {0x00, 0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
std::uint8_t in[8];

volatile std::uint32_t events, temperature, phase;

}  // namespace

extern "C" void I2C1_EV_IRQHandler() {
  events = events + 1;
  const std::uint32_t isr = reg(kI2c1 + kI2cIsr);
  if (isr & kTxis) {
    reg(kI2c1 + kI2cTxdr) = 0x00;  // the pointer: Temp
  } else if (isr & kTc) {
    // the pointer went: a repeated START for two bytes to read
    reg(kI2c1 + kI2cCr2) = (0x48u << 1) | (2u << 16) | kRdWrn | kAutoend | kStart;
  } else if (isr & kRxneI2c) {
    temperature = (temperature << 8) | (reg(kI2c1 + kI2cRxdr) & 0xFF);
  } else if (isr & kStopf) {
    reg(kI2c1 + kI2cIcr) = kStopf;
    phase = 1;
  }
}

int main() {
  using namespace dma_program;
  start_clocks();
  i2c1_start();

  // the page write from memory
  reg(kI2c1 + kI2cCr1) = kPe | kTxdmaen;
  clear_flags(kDma1, 6);
  stream(kDma1, 6, kPar) = kI2c1 + kI2cTxdr;
  stream(kDma1, 6, kM0ar) = reinterpret_cast<std::uint32_t>(out);
  stream(kDma1, 6, kNdtr) = sizeof out;
  stream(kDma1, 6, kCr) = chsel(1) | kM2P | kMinc | kEn;
  reg(kI2c1 + kI2cCr2) = (0x50u << 1) | (10u << 16) | kAutoend | kStart;
  record(i2c1_end());                       // 1: acknowledged
  record(flags(kDma1, 6) & kTcif ? 1 : 0);  // 2
  while (!i2c1_write(0x50, nullptr, 0)) {
  }

  // the read into memory
  reg(kI2c1 + kI2cCr1) = kPe | kRxdmaen;
  clear_flags(kDma1, 0);
  stream(kDma1, 0, kPar) = kI2c1 + kI2cRxdr;
  stream(kDma1, 0, kM0ar) = reinterpret_cast<std::uint32_t>(in);
  stream(kDma1, 0, kNdtr) = sizeof in;
  stream(kDma1, 0, kCr) = chsel(1) | kP2M | kMinc | kEn;
  const std::uint8_t address[] = {0x00, 0x40};
  record(i2c1_write(0x50, address, 2, false));  // 3
  reg(kI2c1 + kI2cCr2) = (0x50u << 1) | (8u << 16) | kRdWrn | kAutoend | kStart;
  record(i2c1_end());                       // 4
  record(flags(kDma1, 0) & kTcif ? 1 : 0);  // 5
  record(std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24);
  record(std::uint32_t{in[4]} | std::uint32_t{in[5]} << 8 | std::uint32_t{in[6]} << 16 | std::uint32_t{in[7]} << 24);

  // the sensor by interrupts
  reg(kI2c1 + kI2cCr1) = kPe | kTxie | kRxie | bus_program::kTcie | kStopie;
  program::nvic_enable(31);
  reg(kI2c1 + kI2cCr2) = (0x48u << 1) | (1u << 16) | kStart;
  while (phase == 0) {
  }
  record(temperature);  // 8: Temp
  record(events);       // 9: TXIS, TC, RXNE, RXNE, STOPF
  return 0;
}
