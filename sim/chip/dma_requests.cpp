/*
 * Turns the two request tables into one flat list of routes and answers queries on it. The first
 * call of dma_routes() splits the cells into single requests and keeps the list for the rest of
 * the run. Both query functions filter that list and return copies in its order. The names in a
 * route are views into the tables' string literals, so a copied route stays valid on its own.
 */
#include "chip/dma_requests.h"

#include <stdexcept>

namespace sim::chip {
namespace {

// The two tables as RM0385 prints them (the STM32F74xxx/75xxx columns), a row per channel, a
// column per stream; the requests of a cell separated by spaces. CRYP and HASH (DMA2 channel 2,
// streams 5 to 7) are those of the STM32F756 and left out here: the STM32F746 has neither block.
using Row = std::string_view[kDmaStreams];
constexpr Row kDma1[kDmaChannels] = {
    {"SPI3_RX", "SPDIFRX_DT", "SPI3_RX", "SPI2_RX", "SPI2_TX", "SPI3_TX", "SPDIFRX_CS", "SPI3_TX"},
    {"I2C1_RX", "I2C3_RX", "TIM7_UP", "", "TIM7_UP", "I2C1_RX", "I2C1_TX", "I2C1_TX"},
    {"TIM4_CH1", "", "I2C4_RX", "TIM4_CH2", "", "I2C4_TX", "TIM4_UP", "TIM4_CH3"},
    {"", "TIM2_UP TIM2_CH3", "I2C3_RX", "", "I2C3_TX", "TIM2_CH1", "TIM2_CH2 TIM2_CH4", "TIM2_UP TIM2_CH4"},
    {"UART5_RX", "USART3_RX", "UART4_RX", "USART3_TX", "UART4_TX", "USART2_RX", "USART2_TX", "UART5_TX"},
    {"UART8_TX", "UART7_TX", "TIM3_CH4 TIM3_UP", "UART7_RX", "TIM3_CH1 TIM3_TRIG", "TIM3_CH2", "UART8_RX", "TIM3_CH3"},
    {"TIM5_CH3 TIM5_UP", "TIM5_CH4 TIM5_TRIG", "TIM5_CH1", "TIM5_CH4 TIM5_TRIG", "TIM5_CH2", "", "TIM5_UP", ""},
    {"", "TIM6_UP", "I2C2_RX", "I2C2_RX", "USART3_TX", "DAC_CH1", "DAC_CH2", "I2C2_TX"},
};
constexpr Row kDma2[kDmaChannels] = {
    {"ADC1", "SAI1_A", "TIM8_CH1 TIM8_CH2 TIM8_CH3", "SAI1_A", "ADC1", "SAI1_B", "TIM1_CH1 TIM1_CH2 TIM1_CH3",
     "SAI2_B"},
    {"", "DCMI", "ADC2", "ADC2", "SAI1_B", "SPI6_TX", "SPI6_RX", "DCMI"},
    {"ADC3", "ADC3", "", "SPI5_RX", "SPI5_TX", "", "", ""},
    {"SPI1_RX", "", "SPI1_RX", "SPI1_TX", "SAI2_A", "SPI1_TX", "SAI2_B", "QUADSPI"},
    {"SPI4_RX", "SPI4_TX", "USART1_RX", "SDMMC1", "", "USART1_RX", "SDMMC1", "USART1_TX"},
    {"", "USART6_RX", "USART6_RX", "SPI4_RX", "SPI4_TX", "", "USART6_TX", "USART6_TX"},
    {"TIM1_TRIG", "TIM1_CH1", "TIM1_CH2", "TIM1_CH1", "TIM1_CH4 TIM1_TRIG TIM1_COM", "TIM1_UP", "TIM1_CH3", ""},
    {"", "TIM8_UP", "TIM8_CH1", "TIM8_CH2", "TIM8_CH3", "SPI5_RX", "SPI5_TX", "TIM8_CH4 TIM8_TRIG TIM8_COM"},
};

// The loops run controller, stream, channel, which gives the list its documented order, although
// the tables are indexed by channel first.
std::vector<DmaRoute> build() {
  std::vector<DmaRoute> routes;
  for (unsigned controller = 1; controller <= kDmaControllers; ++controller)
    for (unsigned stream = 0; stream < kDmaStreams; ++stream)
      for (unsigned channel = 0; channel < kDmaChannels; ++channel) {
        std::string_view cell = (controller == 1 ? kDma1 : kDma2)[channel][stream];
        // Takes one name off the front per pass: DMA1 channel 3, stream 1 yields TIM2_UP, then
        // TIM2_CH3. An empty cell adds no route.
        while (!cell.empty()) {
          const std::size_t space = cell.find(' ');
          const std::string_view name = cell.substr(0, space);
          cell = space == std::string_view::npos ? std::string_view{} : cell.substr(space + 1);
          // Splits at the first underscore: SPDIFRX_DT becomes block SPDIFRX and request DT; ADC1
          // has no underscore, so it stays whole and its request is empty.
          const std::size_t underscore = name.find('_');
          routes.push_back({static_cast<std::uint8_t>(controller), static_cast<std::uint8_t>(stream),
                            static_cast<std::uint8_t>(channel), name.substr(0, underscore),
                            underscore == std::string_view::npos ? std::string_view{} : name.substr(underscore + 1)});
        }
      }
  return routes;
}

}  // namespace

std::span<const DmaRoute> dma_routes() {
  // Initialised once, on the first call, and const from then on, so spans returned earlier keep
  // pointing at the same elements.
  static const std::vector<DmaRoute> routes = build();
  return routes;
}

std::vector<DmaRoute> dma_requests_at(unsigned controller, unsigned stream, unsigned channel) {
  // Checked before the scan, because a number out of range would otherwise give an empty result,
  // just like an empty cell.
  if (controller < 1 || controller > kDmaControllers || stream >= kDmaStreams || channel >= kDmaChannels)
    throw std::out_of_range("the chip has DMA1 and DMA2, streams 0..7, channels 0..7: no DMA" +
                            std::to_string(controller) + " stream " + std::to_string(stream) + " channel " +
                            std::to_string(channel));
  std::vector<DmaRoute> out;
  for (const DmaRoute& r : dma_routes())
    if (r.controller == controller && r.stream == stream && r.channel == channel) out.push_back(r);
  return out;
}

// Both names must match exactly; an unknown one gives an empty vector, not an exception. SPI3 with
// RX gives DMA1 channel 0 on stream 0, then on stream 2.
std::vector<DmaRoute> dma_routes_of(std::string_view block, std::string_view request) {
  std::vector<DmaRoute> out;
  for (const DmaRoute& r : dma_routes())
    if (r.block == block && r.request == request) out.push_back(r);
  return out;
}

}  // namespace sim::chip
