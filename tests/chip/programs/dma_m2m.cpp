// Memory to memory on DMA2 (RM0385 DMA chapter: "Memory-to-memory mode", "Programmable data
// width, packing/unpacking, endianness", "Error management"), at the 16 MHz HSI:
// 1. a 1 KB table from the flash into the DTCM, words in INCR4 bursts, FIFO threshold full,
//    polled on TCIF; PB0 toggles as EN is set and as TCIF is seen;
// 2. 64 bytes packed into 16 words, SRAM to SRAM, ending in the transfer-complete interrupt;
// 3. a source where the chip has nothing: a transfer error;
// 4. the same copy as 1 on DMA1, which has no memory-to-memory mode: a transfer error.
// Records, per case, NDTR, EN and the stream's flags, and how many words differ from what the
// packing gives.
#include "dma_program.h"

using namespace dma_program;

namespace {

constexpr unsigned kWords = 256;
struct Table {
  std::uint32_t w[kWords];
};
constexpr Table make_table() {
  Table t{};
  for (unsigned i = 0; i < kWords; ++i) t.w[i] = i * 0x9E3779B9u + 0x01020304u;
  return t;
}
constexpr Table kSource = make_table();  // in the flash

std::uint32_t copy[kWords];  // in the DTCM
// in SRAM1, above the DTCM
std::uint8_t* const bytes = reinterpret_cast<std::uint8_t*>(0x20010000);
constexpr unsigned kBytes = 64;
std::uint32_t* const packed = reinterpret_cast<std::uint32_t*>(0x20010100);
volatile std::uint32_t interrupts, flags_at_interrupt;

void record_stream(std::uint32_t dma, unsigned n) {
  program::record(stream(dma, n, kNdtr));
  program::record(stream(dma, n, kCr) & kEn);
  program::record(flags(dma, n));
}

// A memory-to-memory stream from `src` to `dst`, `items` source items, FIFO threshold full.
void start(std::uint32_t dma, unsigned n, const void* src, void* dst, std::uint32_t items, std::uint32_t cr) {
  clear_flags(dma, n);
  stream(dma, n, kPar) = reinterpret_cast<std::uint32_t>(src);
  stream(dma, n, kM0ar) = reinterpret_cast<std::uint32_t>(dst);
  stream(dma, n, kNdtr) = items;
  stream(dma, n, kFcr) = kDmdis | fth(3);
  stream(dma, n, kCr) = kM2M | cr;
  stream(dma, n, kCr) = kM2M | cr | kEn;
}

void wait_done(std::uint32_t dma, unsigned n) {
  while (stream(dma, n, kCr) & kEn) {
  }
}

}  // namespace

extern "C" void DMA2_Stream1_IRQHandler() {
  flags_at_interrupt = flags(kDma2, 1);
  clear_flags(kDma2, 1);
  interrupts = interrupts + 1;
}

int main() {
  start_clocks();

  const std::uint32_t words = psize(2) | msize(2) | kPinc | kMinc;
  start(kDma2, 0, kSource.w, copy, kWords, words | pburst(1) | mburst(1));
  mark();
  while (!(flags(kDma2, 0) & kTcif)) {
  }
  mark();
  wait_done(kDma2, 0);
  record_stream(kDma2, 0);
  std::uint32_t wrong = 0;
  for (unsigned i = 0; i < kWords; ++i) wrong += copy[i] != kSource.w[i];
  program::record(wrong);

  for (unsigned i = 0; i < kBytes; ++i) bytes[i] = static_cast<std::uint8_t>(5 * i + 1);
  program::nvic_enable(57);  // DMA2 stream 1
  start(kDma2, 1, bytes, packed, kBytes, psize(0) | msize(2) | kPinc | kMinc | kTcie);
  while (interrupts == 0) {
  }
  program::record(interrupts);
  program::record(flags_at_interrupt);
  wrong = 0;
  for (unsigned i = 0; i < 16; ++i) {
    const std::uint32_t b = 4 * i;
    const std::uint32_t little_endian =
        bytes[b] | (bytes[b + 1] << 8) | (bytes[b + 2] << 16) | (std::uint32_t{bytes[b + 3]} << 24);
    wrong += packed[i] != little_endian;
  }
  program::record(wrong);

  start(kDma2, 2, reinterpret_cast<const void*>(0x30000000), copy, 8, words);
  wait_done(kDma2, 2);
  record_stream(kDma2, 2);

  start(kDma1, 0, copy, packed, 4, words);
  wait_done(kDma1, 0);
  record_stream(kDma1, 0);
  return 0;
}
