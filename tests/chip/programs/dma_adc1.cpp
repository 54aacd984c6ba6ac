// ADC1 converts VREFINT (channel 17) continuously into a buffer through DMA2 stream 0 channel 0
// (RM0385: the DMA2 request mapping's ADC1; the ADC chapter's "Using the DMA": CR2.DMA makes
// each end of conversion a request, and with DDS 0 the requests stop after the DMA's last
// transfer). Peripheral to memory, half-words. Records NDTR, EN and the stream's flags, then the
// eight codes.
#include "adc_program.h"
#include "dma_program.h"

namespace {

inline constexpr std::uint32_t kCont = 1u << 1, kDma = 1u << 8;
std::uint16_t samples[8];

}  // namespace

int main() {
  dma_program::start_clocks();
  adc::adc1_on(adc::kTsvrefe);
  adc::sampling(17, 7);  // 480 cycles
  adc::adc1(adc::kSqr3) = 17;

  using namespace dma_program;
  clear_flags(kDma2, 0);
  stream(kDma2, 0, kPar) = adc::kAdc1 + adc::kDr;
  stream(kDma2, 0, kM0ar) = reinterpret_cast<std::uint32_t>(samples);
  stream(kDma2, 0, kNdtr) = 8;
  stream(kDma2, 0, kCr) = chsel(0) | kP2M | kMinc | psize(1) | msize(1) | kEn;
  adc::adc1(adc::kCr2) = adc::kAdon | kCont | kDma;
  adc::adc1(adc::kCr2) = adc::kAdon | kCont | kDma | adc::kSwstart;
  while (!(flags(kDma2, 0) & kTcif)) {
  }
  program::record(stream(kDma2, 0, kNdtr));
  program::record(stream(kDma2, 0, kCr) & kEn);
  program::record(flags(kDma2, 0));
  for (std::uint16_t s : samples) program::record(s);
  adc::adc1(adc::kCr2) = 0;
  return 0;
}
