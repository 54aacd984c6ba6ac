// After the whole board set-up (at the banner's send): every register of every GPIO port
// against the pin table, the key's EXTI line, the interrupt scheme, the serial port and its
// handle.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "board_fixture.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;

enum Mode : std::uint32_t { kInput = 0, kOutput = 1, kAlternate = 2 };

// One row of the pin table.
struct PinGroup {
  char port;
  std::uint16_t pins;
  Mode mode;
  std::uint32_t pull;   // 0 none, 1 up
  std::uint32_t speed;  // applied to outputs and alternate functions only
  std::uint32_t af;     // applied to alternate functions only
};

constexpr std::array<PinGroup, 10> kPinTable = {{
    {'C', 0x2000, kInput, 0, 0, 0},       // PC13 user key, EXTI rising edge
    {'C', 0x0032, kAlternate, 0, 3, 11},  // PC1 PC4 PC5 Ethernet RMII
    {'A', 0x0086, kAlternate, 0, 3, 11},  // PA1 PA2 PA7 Ethernet RMII
    {'B', 0x4081, kOutput, 0, 0, 0},      // PB0 PB7 PB14 LEDs
    {'B', 0x2000, kAlternate, 0, 3, 11},  // PB13 Ethernet RMII
    {'G', 0x0040, kOutput, 0, 0, 0},      // PG6
    {'G', 0x0080, kInput, 0, 0, 0},       // PG7
    {'A', 0x1D00, kAlternate, 0, 3, 10},  // PA8 PA10 PA11 PA12 USB OTG FS
    {'G', 0x2800, kAlternate, 0, 3, 11},  // PG11 PG13 Ethernet RMII
    {'D', 0x0300, kAlternate, 1, 3, 7},   // PD8 PD9 USART3, pulled up
}};

struct PortRegs {
  std::uint32_t moder = 0, otyper = 0, ospeedr = 0, pupdr = 0, afrl = 0, afrh = 0;
};

// What every port must hold: its reset values with the pin table laid over them.
std::map<char, PortRegs> expected_ports() {
  std::map<char, PortRegs> ports;
  for (char p = 'A'; p <= 'K'; ++p) ports[p] = {};
  ports['A'] = {c::kModerResetA, 0, c::kOspeedrResetA, c::kPupdrResetA, 0, 0};
  ports['B'] = {c::kModerResetB, 0, c::kOspeedrResetB, c::kPupdrResetB, 0, 0};
  for (const auto& g : kPinTable) {
    PortRegs& r = ports[g.port];
    for (unsigned pin = 0; pin < 16; ++pin) {
      if (!(g.pins & (1u << pin))) continue;
      const unsigned s2 = 2 * pin;
      r.moder = (r.moder & ~(3u << s2)) | (g.mode << s2);
      r.pupdr = (r.pupdr & ~(3u << s2)) | (g.pull << s2);
      if (g.mode != kInput) {
        r.ospeedr = (r.ospeedr & ~(3u << s2)) | (g.speed << s2);
        r.otyper &= ~(1u << pin);  // push-pull
      }
      if (g.mode == kAlternate) {
        std::uint32_t& afr = pin < 8 ? r.afrl : r.afrh;
        const unsigned s4 = 4 * (pin % 8);
        afr = (afr & ~(0xFu << s4)) | (g.af << s4);
      }
    }
  }
  return ports;
}

// The board just after set-up: stopped at the banner's send, PB7 already high.
class AfterSetUp : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) return;
    fw_ = std::make_unique<Firmware>();
    fw_->run_to("HAL_UART_Transmit", 500 * kMs);
  }
  Firmware& fw() { return *fw_; }
  std::unique_ptr<Firmware> fw_;
};

TEST_F(AfterSetUp, EveryPortMatchesThePinTableAndOtherPinsKeepTheirResetState) {
  const auto expected = expected_ports();
  for (const auto& [port, e] : expected) {
    // The registers as the port holds them, also for the ports whose clock stays off.
    auto& gpio = fw().board().chip().gpio(port);
    EXPECT_EQ(gpio.read(c::GPIO_MODER), e.moder) << "GPIO" << port << " MODER";
    EXPECT_EQ(gpio.read(c::GPIO_OTYPER), e.otyper) << "GPIO" << port << " OTYPER";
    EXPECT_EQ(gpio.read(c::GPIO_OSPEEDR), e.ospeedr) << "GPIO" << port << " OSPEEDR";
    EXPECT_EQ(gpio.read(c::GPIO_PUPDR), e.pupdr) << "GPIO" << port << " PUPDR";
    EXPECT_EQ(gpio.read(c::GPIO_AFRL), e.afrl) << "GPIO" << port << " AFRL";
    EXPECT_EQ(gpio.read(c::GPIO_AFRH), e.afrh) << "GPIO" << port << " AFRH";
    const std::uint32_t odr = port == 'B' ? 0x0080u : 0u;  // only PB7, driven high before the banner
    EXPECT_EQ(gpio.read(c::GPIO_ODR), odr) << "GPIO" << port << " ODR";
  }
}

TEST_F(AfterSetUp, PortClocksAreCAHBDGAndTheUsartSyscfgAndPwrClocksRun) {
  EXPECT_EQ(fw().read32(c::RCC_AHB1ENR), c::kAhb1enrDtcmRamReset | c::kAhb1enrGpioA | c::kAhb1enrGpioB |
                                             c::kAhb1enrGpioC | c::kAhb1enrGpioD | c::kAhb1enrGpioG | c::kAhb1enrGpioH);
  EXPECT_EQ(fw().read32(c::RCC_APB1ENR), c::kApb1enrPwr | c::kApb1enrUsart3);
  EXPECT_EQ(fw().read32(c::RCC_APB2ENR), c::kApb2enrSyscfg);
}

TEST_F(AfterSetUp, KeyLineIsRoutedFromPortCAndArmedForRisingEdgesOnly) {
  EXPECT_EQ(fw().read32(c::SYSCFG_EXTICR1 + 0), 0u);
  EXPECT_EQ(fw().read32(c::SYSCFG_EXTICR1 + 4), 0u);
  EXPECT_EQ(fw().read32(c::SYSCFG_EXTICR1 + 8), 0u);
  EXPECT_EQ(fw().read32(c::SYSCFG_EXTICR1 + 12), 2u << 4) << "EXTI13 = PC";
  EXPECT_EQ(fw().read32(c::EXTI_IMR), c::kLine13);
  EXPECT_EQ(fw().read32(c::EXTI_EMR), 0u);
  EXPECT_EQ(fw().read32(c::EXTI_RTSR), c::kLine13);
  EXPECT_EQ(fw().read32(c::EXTI_FTSR), 0u);
  EXPECT_EQ(fw().read32(c::EXTI_PR), 0u);
}

TEST_F(AfterSetUp, OnlyLines39And40AreEnabledWithThePriorityTable) {
  EXPECT_EQ((fw().read32(c::SCB_AIRCR) & c::kAircrPrigroup) >> c::kAircrPrigroupShift, 5u);
  EXPECT_EQ(fw().read8(c::kSysTickPriorityByte), 0x00u);
  for (unsigned w = 0; w < 4; ++w) {
    const std::uint32_t expected = w == 1 ? (1u << (c::kUsart3Irq - 32)) | (1u << (c::kExti15_10Irq - 32)) : 0u;
    EXPECT_EQ(fw().read32(c::NVIC_ISER0 + 4 * w), expected) << "ISER" << w;
  }
  for (unsigned line = 0; line < c::kDeviceLines; ++line) {
    const std::uint8_t expected = line == c::kExti15_10Irq ? 0xF0 : 0x00;  // (3, 3) under grouping 5
    EXPECT_EQ(fw().read8(c::NVIC_IPR0 + line), expected) << "priority byte of line " << line;
  }
  // No configurable fault is enabled: every fault is taken as HardFault.
  EXPECT_EQ(fw().read32(c::SCB_SHCSR) & 0x00070000u, 0u);
}

TEST_F(AfterSetUp, Usart3Runs8N1At468AndItsHandleIsReadyAndUnlocked) {
  EXPECT_EQ(fw().read32(c::USART_BRR), d::brr(d::kPclk1_216));
  EXPECT_EQ(fw().read32(c::USART_CR1), c::kCr1Ue | c::kCr1Re | c::kCr1Te);
  EXPECT_EQ(fw().read32(c::USART_CR1), 0xDu);
  EXPECT_EQ(fw().read32(c::USART_CR2), 0u);
  EXPECT_EQ(fw().read32(c::USART_CR3), 0u);

  namespace h = d::huart;
  EXPECT_EQ(fw().huart(h::kInstance), c::USART3);
  EXPECT_EQ(fw().huart(h::kBaudRate), d::kBaud);
  EXPECT_EQ(fw().huart(h::kWordLength), 0u);
  EXPECT_EQ(fw().huart(h::kStopBits), 0u);
  EXPECT_EQ(fw().huart(h::kParity), 0u);
  EXPECT_EQ(fw().huart(h::kMode), h::kModeTxRx);
  EXPECT_EQ(fw().huart(h::kHwFlowCtl), 0u);
  EXPECT_EQ(fw().huart(h::kOverSampling), 0u);
  EXPECT_EQ(fw().huart(h::kOneBitSampling), 0u);
  EXPECT_EQ(fw().huart(h::kAdvFeatureInit), 0u);
  EXPECT_EQ(fw().huart(h::kState), h::kStateReady);
  EXPECT_EQ(fw().huart(h::kLock), h::kUnlocked);
  EXPECT_EQ(fw().huart(h::kErrorCode), 0u);
  // Nothing else of the handle is set before the first send (no DMA, no transfer yet).
  for (std::uint32_t off = h::kAdvFeatureInit; off < h::kLock; off += 4)
    EXPECT_EQ(fw().huart(off), 0u) << "offset " << off;
}

TEST_F(AfterSetUp, OutputsStartLowExceptPB7AndTheSerialPinsIdleHigh) {
  EXPECT_TRUE(fw().board().pin_level('B', 7));
  EXPECT_FALSE(fw().board().pin_level('B', 14));
  EXPECT_FALSE(fw().board().pin_level('B', 0));
  EXPECT_FALSE(fw().board().pin_level('G', 6));
  EXPECT_TRUE(fw().board().pin_level('D', 9)) << "undriven RX reads idle through its pull-up";
}

// Directly after MX_GPIO_Init, before the serial set-up: every output still low, PD8/PD9 not
// yet configured, and the key line armed.
TEST_F(BoardTest, PinSetUpLeavesEveryOutputLowAndTheSerialPinsToTheSerialSetUp) {
  Firmware fw;
  fw.run_to("MX_USART3_UART_Init", 500 * kMs);
  EXPECT_EQ(fw.board().chip().gpio('B').read(c::GPIO_ODR), 0u);
  EXPECT_EQ(fw.board().chip().gpio('G').read(c::GPIO_ODR), 0u);
  EXPECT_FALSE(fw.board().pin_level('B', 7));
  EXPECT_FALSE(fw.board().pin_level('B', 14));
  EXPECT_EQ(fw.board().chip().gpio('D').read(c::GPIO_MODER), 0u) << "PD8 and PD9 belong to HAL_UART_MspInit";
  EXPECT_EQ(fw.read32(c::NVIC_ISER0 + 4), 1u << (c::kExti15_10Irq - 32)) << "only the key line so far";
  EXPECT_EQ(fw.read8(c::NVIC_IPR0 + c::kExti15_10Irq), 0xF0u);
  EXPECT_EQ(fw.huart(d::huart::kState), d::huart::kStateReset) << "untouched until the serial set-up";
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

namespace c = chip;

// The priority encoding the key line's byte depends on, called on the board: the pair (3, 3)
// gives 0xF0 under grouping 5 but 0x30 under grouping 3, which is why the grouping is fixed in
// HAL_MspInit before any pair but (0, 0) is set. Levels beyond a field's width are cut off.
struct Encoding {
  std::uint32_t prigroup, preempt, sub;
  std::uint8_t byte;
};

class PriorityEncoding : public BoardTestP<Encoding> {};

TEST_P(PriorityEncoding, GivesTheByteOfThePairUnderTheGroupingInForce) {
  const Encoding& e = GetParam();
  Firmware fw;
  fw.run_to("HAL_Delay", 500 * kMs);
  fw.call("HAL_NVIC_SetPriorityGrouping", {e.prigroup});
  EXPECT_EQ((fw.read32(c::SCB_AIRCR) & c::kAircrPrigroup) >> c::kAircrPrigroupShift, e.prigroup);
  fw.call("HAL_NVIC_SetPriority", {c::kExti15_10Irq, e.preempt, e.sub});
  EXPECT_EQ(fw.read8(c::NVIC_IPR0 + c::kExti15_10Irq), e.byte);
}

INSTANTIATE_TEST_SUITE_P(, PriorityEncoding,
                         ::testing::Values(Encoding{5, 3, 3, 0xF0}, Encoding{3, 3, 3, 0x30}, Encoding{5, 0, 0, 0x00},
                                           Encoding{3, 0, 0, 0x00}, Encoding{5, 1, 2, 0x60},
                                           // (5, 6) under grouping 5: 5 & 3 = 1, 6 & 3 = 2
                                           Encoding{5, 5, 6, 0x60}, Encoding{3, 15, 3, 0xF0}));

}  // namespace
}  // namespace board_test
