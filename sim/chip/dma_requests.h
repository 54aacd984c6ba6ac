// The DMA request map of the STM32F746 (RM0385, "DMA1 request mapping" and "DMA2 request
// mapping"): which peripheral requests reach each stream of DMA1 and DMA2 on each of its eight
// channels (the stream's CHSEL selects one). Several requests in one cell are ORed into that
// input (TIM2_UP and TIM2_CH3 on DMA1 stream 1, channel 3); one request may reach several
// streams (USART3_TX on DMA1 stream 3 channel 4 and stream 4 channel 7).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::chip {

inline constexpr unsigned kDmaControllers = 2;  // DMA1, DMA2
inline constexpr unsigned kDmaStreams = 8;      // per controller
inline constexpr unsigned kDmaChannels = 8;     // per stream (CHSEL 0..7)

// One request on one stream's channel.
struct DmaRoute {
  std::uint8_t controller;   // 1 or 2
  std::uint8_t stream;       // 0..7
  std::uint8_t channel;      // 0..7
  std::string_view block;    // the instance, as the pin table and the manual name it: "USART3", "TIM2", "DAC"
  std::string_view request;  // its request: "TX", "RX", "UP", "CH3", "TRIG", "COM", "A" (SAI1_A), "" (ADC1)

  // The manual's name of the request: "USART3_TX", "ADC1".
  std::string name() const {
    return request.empty() ? std::string(block) : std::string(block) + "_" + std::string(request);
  }
};

// Every route, by controller, stream and channel.
std::span<const DmaRoute> dma_routes();
// The requests ORed into `stream`'s input on `channel` of DMA `controller` (1 or 2); none for an
// empty cell. std::out_of_range for a controller, stream or channel the chip lacks.
std::vector<DmaRoute> dma_requests_at(unsigned controller, unsigned stream, unsigned channel);
// Where `block`'s `request` reaches a DMA stream, in the order of dma_routes().
std::vector<DmaRoute> dma_routes_of(std::string_view block, std::string_view request);

}  // namespace sim::chip
