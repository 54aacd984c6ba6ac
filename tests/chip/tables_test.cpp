// The chip's tables the wiring is made from: the pins' alternate functions (datasheet DS10916,
// alternate function mapping), the DMA request map (RM0385, DMA1 and DMA2 request mapping), and
// how both name the blocks of the register block table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "chip/blocks.h"
#include "chip/dma_requests.h"
#include "chip/pins.h"

namespace {

using namespace sim::chip;

std::vector<std::string> pin_names(const std::vector<PinFunction>& pins) {
  std::vector<std::string> out;
  for (const auto& p : pins)
    out.push_back(std::string(1, p.port) + std::to_string(p.pin) + "/AF" + std::to_string(p.af));
  return out;
}

TEST(ChipTables, EveryPinSignalAndDmaRequestBelongsToABlockOfTheTable) {
  for (const PinFunction& p : pin_functions()) EXPECT_NO_THROW(instance_block(p.block)) << p.block;
  for (const DmaRoute& r : dma_routes()) EXPECT_NO_THROW(instance_block(r.block)) << r.name();
}

TEST(ChipTables, InstancesFindTheBlockThatHoldsThem) {
  EXPECT_EQ(instance_block("SPI2").base, 0x40003800u);  // SPI2/I2S2
  EXPECT_EQ(instance_block("I2S2").base, 0x40003800u);
  EXPECT_EQ(instance_block("ADC3").name, "ADC1/ADC2/ADC3");
  EXPECT_EQ(instance_block("USART3").base, 0x40004800u);
  EXPECT_THROW(instance_block("SPI7"), std::out_of_range);
  EXPECT_THROW(instance_block("SPI"), std::out_of_range);  // a whole instance name, not a prefix
}

TEST(ChipTables, TheSerialPinsOfTheDatasheet) {
  struct Case {
    const char* block;
    Signal signal;
    std::vector<std::string> pins;
  };
  const Case cases[] = {
      {"USART1", Signal::Tx, {"A9/AF7", "B6/AF7"}},
      {"USART3", Signal::Tx, {"B10/AF7", "C10/AF7", "D8/AF7"}},
      {"USART3", Signal::Rx, {"B11/AF7", "C11/AF7", "D9/AF7"}},
      {"UART4", Signal::Tx, {"A0/AF8", "C10/AF8"}},
      {"UART5", Signal::Rx, {"D2/AF8"}},
      {"USART6", Signal::Tx, {"C6/AF8", "G14/AF8"}},
      {"UART7", Signal::Tx, {"E8/AF8", "F7/AF8"}},
      {"UART8", Signal::Rx, {"E0/AF8"}},
      {"SPI1", Signal::Sck, {"A5/AF5", "B3/AF5"}},
      {"SPI1", Signal::Nss, {"A4/AF5", "A15/AF5"}},
      {"SPI2", Signal::Miso, {"B14/AF5", "C2/AF5", "I2/AF5"}},
      {"SPI3", Signal::Mosi, {"B5/AF6", "C12/AF6", "D6/AF5"}},
      {"SPI6", Signal::Sck, {"G13/AF5"}},
      {"I2C1", Signal::Scl, {"B6/AF4", "B8/AF4"}},
      {"I2C1", Signal::Sda, {"B7/AF4", "B9/AF4"}},
      {"I2C3", Signal::Sda, {"C9/AF4", "H8/AF4"}},
      {"I2C4", Signal::Scl, {"D12/AF4", "F14/AF4", "H11/AF4"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pin_names(pins_of(c.block, c.signal)), c.pins) << c.block << "_" << signal_name(c.signal);
  // Every SPI has its four signals and every I2C its two somewhere.
  for (const char* spi : {"SPI1", "SPI2", "SPI3", "SPI4", "SPI5", "SPI6"})
    for (Signal s : {Signal::Sck, Signal::Miso, Signal::Mosi, Signal::Nss})
      EXPECT_FALSE(pins_of(spi, s).empty()) << spi << "_" << signal_name(s);
  for (const char* i2c : {"I2C1", "I2C2", "I2C3", "I2C4"})
    for (Signal s : {Signal::Scl, Signal::Sda}) EXPECT_FALSE(pins_of(i2c, s).empty()) << i2c << "_" << signal_name(s);
}

TEST(ChipTables, APinOffersOneSignalPerCode) {
  // PC10: SPI3_SCK in AF6, USART3_TX in AF7, UART4_TX in AF8.
  const auto pc10 = functions_of('C', 10);
  ASSERT_EQ(pc10.size(), 3u);
  EXPECT_EQ(pc10[0].block, "SPI3");
  EXPECT_EQ(pc10[1].block, "USART3");
  EXPECT_EQ(pc10[2].block, "UART4");
  EXPECT_TRUE(functions_of('C', 13).empty());  // the key's pin: none of these signals
}

TEST(ChipTables, TheDmaRequestMapOfTheManual) {
  const auto names = [](const std::vector<DmaRoute>& routes) {
    std::vector<std::string> out;
    for (const auto& r : routes) out.push_back(r.name());
    return out;
  };
  EXPECT_EQ(names(dma_requests_at(1, 3, 4)), std::vector<std::string>{"USART3_TX"});
  EXPECT_EQ(names(dma_requests_at(1, 1, 4)), std::vector<std::string>{"USART3_RX"});
  EXPECT_EQ(names(dma_requests_at(1, 1, 3)), (std::vector<std::string>{"TIM2_UP", "TIM2_CH3"}));  // ORed
  EXPECT_EQ(names(dma_requests_at(1, 5, 7)), std::vector<std::string>{"DAC_CH1"});
  EXPECT_EQ(names(dma_requests_at(2, 0, 0)), std::vector<std::string>{"ADC1"});
  EXPECT_EQ(names(dma_requests_at(2, 7, 4)), std::vector<std::string>{"USART1_TX"});
  EXPECT_EQ(names(dma_requests_at(2, 6, 7)), std::vector<std::string>{"SPI5_TX"});
  EXPECT_EQ(names(dma_requests_at(1, 1, 0)), std::vector<std::string>{"SPDIFRX_DT"});
  EXPECT_TRUE(dma_requests_at(2, 5, 2).empty());  // CRYP_OUT on the STM32F756 only
  EXPECT_THROW(dma_requests_at(3, 0, 0), std::out_of_range);
  EXPECT_THROW(dma_requests_at(1, 8, 0), std::out_of_range);
  EXPECT_THROW(dma_requests_at(2, 0, 8), std::out_of_range);

  // USART3_TX reaches two streams; every SPI and I2C transfers both ways somewhere.
  const auto tx3 = dma_routes_of("USART3", "TX");
  ASSERT_EQ(tx3.size(), 2u);
  EXPECT_EQ(tx3[0].stream, 3);
  EXPECT_EQ(tx3[0].channel, 4);
  EXPECT_EQ(tx3[1].stream, 4);
  EXPECT_EQ(tx3[1].channel, 7);
  for (const char* block : {"SPI1", "SPI2", "SPI3", "SPI4", "SPI5", "SPI6", "I2C1", "I2C2", "I2C3", "I2C4", "USART1",
                            "USART2", "USART3", "UART4", "UART5", "USART6", "UART7", "UART8"})
    for (const char* request : {"TX", "RX"})
      EXPECT_FALSE(dma_routes_of(block, request).empty()) << block << "_" << request;
}

}  // namespace
