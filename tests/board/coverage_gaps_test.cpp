// Paths of the firmware that the running application never takes, reached on the real image
// as a debugger or a caller of the layer would reach them: each exception without a handler
// of its own parks in its own loop; the platform layer's refusals (a SysTick reload out of
// range, a peripheral clock it does not support); the system clock reported from the switch
// status; the USART3 kernel clock choices; the UART interrupt handler's receive, error and
// transmit paths with frames the board delivers.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "board_fixture.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;
namespace h = d::huart;

constexpr std::uint32_t kDemcr = 0xE000EDFC;
constexpr std::uint32_t kUsartIcr = c::USART3 + 0x20, kUsartRdr = c::USART3 + 0x24;
constexpr std::uint32_t kCr1Pce = 1u << 10, kCr1Peie = 1u << 8, kCr1Txeie = 1u << 7, kCr1Tcie = 1u << 6,
                        kCr1Rxneie = 1u << 5;
constexpr std::uint32_t kCr3Eie = 1u << 0;
constexpr std::uint32_t kIsrPe = 1u << 0, kIsrFe = 1u << 1, kIsrNf = 1u << 2, kIsrOre = 1u << 3, kIsrRxne = 1u << 5;
constexpr std::uint32_t kErrorPe = 0x01, kErrorNe = 0x02, kErrorFe = 0x04, kErrorOre = 0x08;  // HAL_UART_ERROR_*
// Free RAM for the arguments of the calls: above the stack and the firmware's data.
constexpr std::uint32_t kScratch = 0x20009000;

// The board past its set-up, in the main loop.
void boot(Firmware& fw) {
  fw.run_to("HAL_Delay", 500 * kMs);
  fw.run_for(10 * kMs);
}

void set32(Firmware& fw, std::uint32_t address, std::uint32_t bits) { fw.write32(address, fw.read32(address) | bits); }

// --- exceptions without a handler of their own ---

struct Unhandled {
  const char* handler;
  unsigned exception;
  std::uint32_t address, bits;  // the register write that makes it pending, as a debugger would
};

std::ostream& operator<<(std::ostream& os, const Unhandled& u) { return os << u.handler; }

class UnhandledException : public BoardTestP<Unhandled> {};

TEST_P(UnhandledException, ParksInItsOwnHandlerWhereADebuggerSeesWhichItWas) {
  const Unhandled& u = GetParam();
  Firmware fw;
  boot(fw);
  const std::size_t frames = fw.board().serial_frames().size();
  set32(fw, u.address, u.bits);
  fw.run_for(600 * kMs);
  EXPECT_TRUE(fw.pc_in(u.handler)) << "pc " << std::hex << fw.pc();
  EXPECT_EQ(fw.machine().active_exception(), u.exception);
  EXPECT_EQ(fw.board().serial_frames().size(), frames) << "nothing more is sent";
}

INSTANTIATE_TEST_SUITE_P(
    , UnhandledException,
    ::testing::Values(Unhandled{"NMI_Handler", 2, c::SCB_ICSR, 1u << 31},                        // NMIPENDSET
                      Unhandled{"MemManage_Handler", 4, c::SCB_SHCSR, (1u << 16) | (1u << 13)},  // enabled, pended
                      Unhandled{"BusFault_Handler", 5, c::SCB_SHCSR, (1u << 17) | (1u << 14)},
                      Unhandled{"UsageFault_Handler", 6, c::SCB_SHCSR, (1u << 18) | (1u << 12)},
                      Unhandled{"SVC_Handler", 11, c::SCB_SHCSR, 1u << 15},                // SVCALLPENDED
                      Unhandled{"DebugMon_Handler", 12, kDemcr, (1u << 16) | (1u << 17)},  // MON_EN, MON_PEND
                      Unhandled{"PendSV_Handler", 14, c::SCB_ICSR, 1u << 28}),             // PENDSVSET
    [](const ::testing::TestParamInfo<Unhandled>& info) { return std::string(info.param.handler); });

// A device line (WWDG, line 0) enabled and made pending by a debugger.
TEST_F(BoardTest, DeviceLineWithoutAHandlerEndsInDefaultHandler) {
  Firmware fw;
  boot(fw);
  fw.write32(c::NVIC_ISER0, 1u << 0);
  fw.write32(c::NVIC_ISPR0, 1u << 0);
  fw.run_for(10 * kMs);
  EXPECT_TRUE(fw.pc_in("Default_Handler"));
  EXPECT_EQ(fw.machine().active_exception(), 16u);
}

// --- the platform layer's refusals ---

TEST_F(BoardTest, SysTickReloadOutOfRangeIsRefusedAndTheTimerKept) {
  Firmware fw;
  boot(fw);
  const std::uint32_t load = fw.read32(c::SYST_RVR), ctrl = fw.read32(c::SYST_CSR) & 0x7;
  EXPECT_EQ(fw.call("HAL_SYSTICK_Config", {0x01000001}), 1u);  // 2^24 + 1 ticks: the reload would be 2^24
  EXPECT_EQ(fw.read32(c::SYST_RVR), load);
  EXPECT_EQ(fw.read32(c::SYST_CSR) & 0x7, ctrl);
  EXPECT_EQ(fw.call("HAL_SYSTICK_Config", {0}), 1u);  // no tick at all: the reload would wrap
  EXPECT_EQ(fw.read32(c::SYST_RVR), load);
  EXPECT_EQ(fw.call("HAL_SYSTICK_Config", {0x01000000}), 0u);  // the largest reload, 2^24 - 1
  EXPECT_EQ(fw.read32(c::SYST_RVR), 0x00FFFFFFu);
}

struct PeriphClock {
  std::uint32_t selection, usart3, status;  // status: HAL_OK 0, HAL_ERROR 1
  std::uint32_t usart3sel;                  // DCKCFGR2.USART3SEL afterwards
};

std::ostream& operator<<(std::ostream& os, const PeriphClock& p) {
  return os << "selection " << p.selection << ", USART3 " << p.usart3;
}

class PeriphClockConfig : public BoardTestP<PeriphClock> {};

TEST_P(PeriphClockConfig, OnlyUsart3AndItsFourSourcesAreTaken) {
  const PeriphClock& p = GetParam();
  Firmware fw;
  boot(fw);
  fw.write32(kScratch, p.selection);
  fw.write32(kScratch + 4, p.usart3);
  EXPECT_EQ(fw.call("HAL_RCCEx_PeriphCLKConfig", {kScratch}), p.status);
  EXPECT_EQ(fw.read32(c::RCC_DCKCFGR2) & c::kDckcfgr2Usart3sel, p.usart3sel);
}

constexpr std::uint32_t kPeriphUsart3 = 0x100;  // RCC_PERIPHCLK_USART3
INSTANTIATE_TEST_SUITE_P(, PeriphClockConfig,
                         ::testing::Values(PeriphClock{kPeriphUsart3, 2u << 4, 0, 2u << 4},  // HSI taken
                                           PeriphClock{0, 2u << 4, 0, 0},  // nothing asked: nothing done
                                           PeriphClock{1u << 0, 0, 1, 0},  // another peripheral
                                           PeriphClock{kPeriphUsart3 | 1u << 0, 2u << 4, 1, 0},
                                           PeriphClock{kPeriphUsart3, 1u << 6, 1, 0}));  // outside USART3SEL

// A call into the layer with what it does not support: its status, and no register of the
// clock controller, the flash interface or USART3 changed, nothing sent; but HAL_UART_Init
// disables the port (UE) before it checks the configuration, as the vendor's layer does, and
// leaves it so when it refuses.
struct Refusal {
  const char* what;
  std::function<std::uint32_t(Firmware&)> call;
  std::uint32_t status;  // HAL_OK 0, HAL_ERROR 1, HAL_BUSY 2
  bool port_disabled = false;
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.what; }

class LayerRefusal : public BoardTestP<Refusal> {};

TEST_P(LayerRefusal, ReturnsItsStatusAndChangesNothing) {
  const Refusal& r = GetParam();
  Firmware fw;
  boot(fw);
  const std::vector<std::uint32_t> watched = {c::RCC_CR,    c::RCC_PLLCFGR, c::RCC_CFGR,  c::RCC_DCKCFGR2, c::FLASH_ACR,
                                              c::USART_CR1, c::USART_CR2,   c::USART_CR3, c::USART_BRR};
  std::vector<std::uint32_t> before;
  for (std::uint32_t a : watched) before.push_back(fw.read32(a));
  const std::size_t frames = fw.board().serial_frames().size();
  EXPECT_EQ(r.call(fw), r.status);
  if (r.port_disabled) before[5] &= ~c::kCr1Ue;  // watched[5]: USART_CR1
  for (std::size_t i = 0; i < watched.size(); ++i)
    EXPECT_EQ(fw.read32(watched[i]), before[i]) << "register at " << std::hex << watched[i];
  EXPECT_EQ(fw.board().serial_frames().size(), frames);
}

// RCC_OscInitTypeDef at kScratch: type, HSE state, three words not used, then the PLL's state.
std::uint32_t osc_config(Firmware& fw, std::uint32_t type, std::uint32_t hse, std::uint32_t pll_state) {
  fw.write32(kScratch, type);
  fw.write32(kScratch + 4, hse);
  for (std::uint32_t o = 8; o < 48; o += 4) fw.write32(kScratch + o, 0);
  fw.write32(kScratch + 24, pll_state);
  return fw.call("HAL_RCC_OscConfig", {kScratch});
}

// RCC_ClkInitTypeDef at kScratch: the types, the source and the three dividers as set up.
std::uint32_t clock_config(Firmware& fw, std::uint32_t types, std::uint32_t source, std::uint32_t latency) {
  const std::uint32_t values[] = {types, source, 0, 5u << 10, 4u << 10};  // AHB /1, APB1 /4, APB2 /2
  for (std::uint32_t i = 0; i < 5; ++i) fw.write32(kScratch + 4 * i, values[i]);
  return fw.call("HAL_RCC_ClockConfig", {kScratch, latency});
}

std::uint32_t transmit(Firmware& fw, std::uint32_t data, std::uint32_t size) {
  return fw.call("HAL_UART_Transmit", {fw.sym("huart3"), data, size, 10});
}

std::uint32_t init_with(Firmware& fw, std::uint32_t offset, std::uint32_t value) {
  fw.write32(fw.sym("huart3") + offset, value);
  return fw.call("HAL_UART_Init", {fw.sym("huart3")}, 200 * kMs);
}

constexpr std::uint32_t kRccHseOn = 1u << 16, kRccHseBypass = (1u << 18) | (1u << 16);

INSTANTIATE_TEST_SUITE_P(
    , LayerRefusal,
    ::testing::Values(
        Refusal{"OscHsi", [](Firmware& fw) { return osc_config(fw, 0x2, 0, 0); }, 1},
        Refusal{"OscHseBypass", [](Firmware& fw) { return osc_config(fw, 0x1, kRccHseBypass, 0); }, 1},
        Refusal{"OscHseOff", [](Firmware& fw) { return osc_config(fw, 0x1, 0, 0); }, 1},
        // the HSE feeds the PLL, the system clock: left as it is, and the PLL not asked for
        Refusal{"OscHseInUse", [](Firmware& fw) { return osc_config(fw, 0x1, kRccHseOn, 0); }, 0},
        Refusal{"OscPllOff", [](Firmware& fw) { return osc_config(fw, 0, 0, 1); }, 1},
        Refusal{"OscPllWhileSystemClock", [](Firmware& fw) { return osc_config(fw, 0, 0, 2); }, 1},
        Refusal{"ClockLatency16", [](Firmware& fw) { return clock_config(fw, 0x2, 2, 16); }, 1},
        Refusal{"ClockSwitchToHse", [](Firmware& fw) { return clock_config(fw, 0x1, 1, 7); }, 1},
        Refusal{"ClockPclk2Only", [](Firmware& fw) { return clock_config(fw, 0x8, 2, 7); }, 0},
        Refusal{"ClockPclk1Only", [](Firmware& fw) { return clock_config(fw, 0x4, 2, 7); }, 0},
        Refusal{"TransmitNothing", [](Firmware& fw) { return transmit(fw, fw.sym("txBuffer2"), 0); }, 1},
        Refusal{"TransmitFromNull", [](Firmware& fw) { return transmit(fw, 0, 5); }, 1},
        Refusal{"TransmitWhileBusy",
                [](Firmware& fw) {
                  fw.write32(fw.sym("huart3") + h::kState, h::kStateBusyTx);
                  return transmit(fw, fw.sym("txBuffer2"), 5);
                },
                2},
        Refusal{"TransmitWhileLocked",
                [](Firmware& fw) {
                  fw.write32(fw.sym("huart3") + h::kLock, h::kLocked);
                  return transmit(fw, fw.sym("txBuffer2"), 5);
                },
                2},
        Refusal{"InitNull", [](Firmware& fw) { return fw.call("HAL_UART_Init", {0}); }, 1},
        Refusal{"InitAnotherPort", [](Firmware& fw) { return init_with(fw, h::kInstance, 0x40011000); }, 1},  // USART1
        Refusal{"InitAdvancedFeatures", [](Firmware& fw) { return init_with(fw, h::kAdvFeatureInit, 1); }, 1, true},
        Refusal{"InitOversampling8", [](Firmware& fw) { return init_with(fw, h::kOverSampling, 1u << 15); }, 1, true},
        Refusal{"InitNineBitsWithoutParity", [](Firmware& fw) { return init_with(fw, h::kWordLength, 1u << 12); }, 1,
                true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.what); });

// --- the other way of what the application's own arguments decide ---

TEST_F(BoardTest, EnablingASystemExceptionThroughTheNvicCallChangesNoLine) {
  Firmware fw;
  boot(fw);
  std::vector<std::uint32_t> iser;
  for (std::uint32_t i = 0; i < 4; ++i) iser.push_back(fw.read32(c::NVIC_ISER0 + 4 * i));
  fw.call("HAL_NVIC_EnableIRQ", {static_cast<std::uint32_t>(-1)});  // SysTick_IRQn
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(fw.read32(c::NVIC_ISER0 + 4 * i), iser[i]);
}

TEST_F(BoardTest, WritePinDrivesALedLowAndHighAgain) {
  Firmware fw;
  boot(fw);
  const std::uint32_t odr = c::gpio_base('B') + c::GPIO_ODR;
  fw.call("HAL_GPIO_WritePin", {c::gpio_base('B'), 1u << 7, 1});
  EXPECT_NE(fw.read32(odr) & (1u << 7), 0u);
  fw.call("HAL_GPIO_WritePin", {c::gpio_base('B'), 1u << 7, 0});  // GPIO_PIN_RESET: the BSRR's upper half
  EXPECT_EQ(fw.read32(odr) & (1u << 7), 0u);
}

TEST_F(BoardTest, KeyHandlerEnteredWithoutAnEdgeCallsNoHook) {
  Firmware fw;
  boot(fw);
  Watch w(fw);
  w.watch("EXTI15_10_IRQHandler");
  w.watch("HAL_GPIO_EXTI_Callback");
  fw.write32(c::NVIC_ISPR0 + 4, 1u << (c::kExti15_10Irq - 32));  // pended as a debugger would
  w.run_until(fw.now() + 10 * kMs);
  EXPECT_EQ(w.count("EXTI15_10_IRQHandler"), 1u);
  EXPECT_EQ(w.count("HAL_GPIO_EXTI_Callback"), 0u);
  EXPECT_EQ(fw.read32(c::EXTI_PR) & c::kLine13, 0u);
}

TEST_F(BoardTest, PinSetUpOfAnotherPortDoesNothing) {
  Firmware fw;
  boot(fw);
  const std::uint32_t apb1 = fw.read32(c::RCC_APB1ENR), apb2 = fw.read32(c::RCC_APB2ENR);
  const std::uint32_t moder = fw.read32(c::gpio_base('A') + c::GPIO_MODER);
  fw.write32(kScratch, 0x40011000);  // a handle whose Instance is USART1
  fw.call("HAL_UART_MspInit", {kScratch});
  EXPECT_EQ(fw.read32(c::RCC_APB1ENR), apb1);
  EXPECT_EQ(fw.read32(c::RCC_APB2ENR), apb2);
  EXPECT_EQ(fw.read32(c::gpio_base('A') + c::GPIO_MODER), moder);
}

// A port with one direction only waits for that direction's acknowledgement alone.
class OneDirection : public BoardTestP<std::uint32_t> {};

TEST_P(OneDirection, InitWaitsOnlyForItsAcknowledgement) {
  const std::uint32_t mode = GetParam();
  Firmware fw;
  boot(fw);
  fw.write32(fw.sym("huart3") + h::kMode, mode);
  EXPECT_EQ(fw.call("HAL_UART_Init", {fw.sym("huart3")}, 200 * kMs), 0u);
  EXPECT_EQ(fw.read32(c::USART_CR1) & (c::kCr1Te | c::kCr1Re | c::kCr1Ue), mode | c::kCr1Ue);
  EXPECT_EQ(fw.read32(fw.sym("huart3") + h::kState), h::kStateReady);
}

INSTANTIATE_TEST_SUITE_P(, OneDirection, ::testing::Values(c::kCr1Re, c::kCr1Te),  // UART_MODE_RX, UART_MODE_TX
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return std::string(info.param == c::kCr1Re ? "ReceiveOnly" : "TransmitOnly");
                         });

TEST_F(BoardTest, NineBitFramesWithParityAreTaken) {
  Firmware fw;
  boot(fw);
  const std::uint32_t huart = fw.sym("huart3");
  fw.write32(huart + h::kWordLength, 1u << 12);  // UART_WORDLENGTH_9B: M0
  fw.write32(huart + h::kParity, kCr1Pce);       // even
  EXPECT_EQ(fw.call("HAL_UART_Init", {huart}, 200 * kMs), 0u);
  EXPECT_EQ(fw.read32(c::USART_CR1) & ((1u << 12) | kCr1Pce | c::kCr1Ue), (1u << 12) | kCr1Pce | c::kCr1Ue);
}

TEST_F(BoardTest, HseThatIsTheSystemClockIsLeftAsItIs) {
  Firmware fw;
  boot(fw);
  fw.write32(c::RCC_CFGR, (fw.read32(c::RCC_CFGR) & ~c::kCfgrSw) | 0x1);  // the HSE, by a debugger
  fw.run_for(1 * kMs);
  ASSERT_EQ((fw.read32(c::RCC_CFGR) >> 2) & 0x3, 0x1u);
  const std::uint32_t cr = fw.read32(c::RCC_CR);
  EXPECT_EQ(osc_config(fw, 0x1, kRccHseOn, 0), 0u);
  EXPECT_EQ(fw.read32(c::RCC_CR), cr);
}

// --- clocks from the registers ---

TEST_F(BoardTest, SystemClockIsReportedFromTheSwitchStatus) {
  Firmware fw;
  boot(fw);
  ASSERT_EQ(fw.call("HAL_RCC_GetSysClockFreq"), d::kSysclk216);
  // the HSE as system clock, switched by a debugger: the crystal runs, as the PLL's input
  fw.write32(c::RCC_CFGR, (fw.read32(c::RCC_CFGR) & ~c::kCfgrSw) | 0x1);
  fw.run_for(1 * kMs);
  ASSERT_EQ((fw.read32(c::RCC_CFGR) >> 2) & 0x3, 0x1u);  // SWS: HSE
  EXPECT_EQ(fw.call("HAL_RCC_GetSysClockFreq"), d::kHseHz);
}

struct KernelClock {
  std::uint32_t usart3sel;
  std::uint32_t hz;
};

std::ostream& operator<<(std::ostream& os, const KernelClock& k) { return os << "USART3SEL " << k.usart3sel; }

class Usart3KernelClock : public BoardTestP<KernelClock> {};

TEST_P(Usart3KernelClock, DivisorFollowsTheSelectedClock) {
  const KernelClock& k = GetParam();
  Firmware fw;
  boot(fw);
  fw.write32(c::RCC_DCKCFGR2, (fw.read32(c::RCC_DCKCFGR2) & ~c::kDckcfgr2Usart3sel) | k.usart3sel << 4);
  fw.call("HAL_UART_Init", {fw.sym("huart3")}, 200 * kMs);
  EXPECT_EQ(fw.read32(c::USART_BRR), k.hz / d::kBaud);
}

INSTANTIATE_TEST_SUITE_P(, Usart3KernelClock,
                         ::testing::Values(KernelClock{1, d::kSysclk216}, KernelClock{2, d::kHsiHz}));

// The LSE, which nothing on this board starts: the divisor is 32768 / 115200 = 0 and the
// transmitter, without a kernel clock, never acknowledges; the init waits on TEACK.
TEST_F(BoardTest, Usart3OnTheStoppedLseGetsNoDivisorAndNoAcknowledge) {
  Firmware fw;
  boot(fw);
  fw.write32(c::RCC_DCKCFGR2, fw.read32(c::RCC_DCKCFGR2) | c::kDckcfgr2Usart3sel);
  const std::uint32_t huart = fw.sym("huart3");
  EXPECT_FALSE(fw.machine().call(fw.sym("HAL_UART_Init"), std::vector<std::uint32_t>{huart}, fw.now() + 200 * kMs));
  EXPECT_EQ(fw.read32(c::USART_BRR), 0u);
  EXPECT_EQ(fw.read32(c::USART_ISR) & (1u << 21), 0u);  // TEACK
  EXPECT_EQ(fw.read32(huart + h::kState), h::kStateBusy) << "still waiting";
}

// --- the UART interrupt handler ---

// The board in its main loop with USART3's receiver running, so that frames can arrive.
class UartHandler : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    boot(fw);
    ASSERT_NE(fw.read32(c::USART_CR1) & c::kCr1Re, 0u);
  }
  std::uint32_t error_code() { return fw.read32(fw.sym("huart3") + h::kErrorCode); }
  std::uint32_t state() { return fw.read32(fw.sym("huart3") + h::kState); }
  bool receive(std::uint16_t word, bool framing_error = false) {
    return fw.board().chip().usart(3).receive(word, framing_error);
  }
  Firmware fw;
};

TEST_F(UartHandler, FramingErrorIsClearedAndReportedWithTheErrorInterruptOn) {
  set32(fw, c::USART_CR3, kCr3Eie);
  Watch w(fw);
  w.watch("HAL_UART_ErrorCallback");
  ASSERT_TRUE(receive('x', true));
  w.run_until(fw.now() + 1 * kMs);
  EXPECT_EQ(w.count("HAL_UART_ErrorCallback"), 1u);
  EXPECT_EQ(fw.read32(c::USART_ISR) & kIsrFe, 0u) << "FECF written";
  EXPECT_EQ(error_code(), kErrorFe);
  EXPECT_EQ(state(), h::kStateReady);
  EXPECT_NE(fw.read32(c::USART_ISR) & kIsrRxne, 0u) << "the frame itself stays unread";
}

// Noise on the line: a frame of 0xFF on PD9 whose fourth data bit carries a glitch short enough
// to hit only one of the receiver's three samples at mid-bit (RM0385, "USART receiver": with
// 16-times oversampling the 8th, 9th and 10th samples decide the bit, and samples that disagree
// set NF with the majority kept). The layer's handler reports it as the noise error, not the
// framing one (HAL_UART_ERROR_NE).
TEST_F(UartHandler, NoiseOnTheLineIsReportedAsTheNoiseError) {
  set32(fw, c::USART_CR3, kCr3Eie);
  Watch w(fw);
  w.watch("HAL_UART_ErrorCallback");
  sim::Scheduler& s = fw.board().scheduler();
  sim::periph::Gpio& pd = fw.board().chip().gpio('D');
  const Time bit = sim::kS / 115200;  // the line's bit time, as BRR gives it to 1 part in 1000
  const Time start = fw.now() + 10 * kUs;
  const Time glitch = start + 4 * bit + bit / 2 + bit / 32;  // bit 3 of the word (after the start bit)
  s.at(start, [&] { pd.set_input(9, false); });              // start bit
  s.at(start + bit, [&] { pd.set_input(9, true); });         // 0xFF: every data bit high
  s.at(glitch, [&] { pd.set_input(9, false); });
  s.at(glitch + bit / 16, [&] { pd.set_input(9, true); });
  w.run_until(start + 20 * bit);
  EXPECT_EQ(w.count("HAL_UART_ErrorCallback"), 1u);
  EXPECT_EQ(error_code(), kErrorNe);
  EXPECT_EQ(fw.read32(c::USART_ISR) & (kIsrNf | kIsrFe), 0u) << "NCF written";
  EXPECT_EQ(fw.read32(kUsartRdr) & 0xFF, 0xFFu) << "the majority of the samples kept";
}

TEST_F(UartHandler, OverrunIsClearedAndReported) {
  ASSERT_TRUE(receive('a'));
  ASSERT_TRUE(receive('b'));  // RDR still full: overrun
  ASSERT_NE(fw.read32(c::USART_ISR) & kIsrOre, 0u);
  set32(fw, c::USART_CR3, kCr3Eie);  // the error interrupt, with ORE already up
  fw.run_for(1 * kMs);
  EXPECT_EQ(fw.read32(c::USART_ISR) & kIsrOre, 0u);
  EXPECT_EQ(error_code(), kErrorOre);
  EXPECT_EQ(fw.read32(kUsartRdr) & 0xFF, static_cast<std::uint32_t>('a'));
}

TEST_F(UartHandler, ParityErrorIsReportedWithTheParityInterruptOn) {
  // even parity on 8-bit frames (7 data bits and the parity bit), through the layer's own init
  fw.write32(fw.sym("huart3") + h::kParity, kCr1Pce);
  fw.call("HAL_UART_Init", {fw.sym("huart3")}, 200 * kMs);
  ASSERT_NE(fw.read32(c::USART_CR1) & kCr1Pce, 0u);
  set32(fw, c::USART_CR1, kCr1Peie);
  ASSERT_TRUE(receive(0x01));  // one bit set: odd, wrong for even parity
  fw.run_for(1 * kMs);
  EXPECT_EQ(fw.read32(c::USART_ISR) & kIsrPe, 0u);
  EXPECT_EQ(error_code(), kErrorPe);
}

TEST_F(UartHandler, ReceivedCharacterIsDropped) {
  set32(fw, c::USART_CR1, kCr1Rxneie);
  ASSERT_TRUE(receive('k'));
  fw.run_for(1 * kMs);
  EXPECT_EQ(fw.read32(c::USART_ISR) & kIsrRxne, 0u) << "RXFRQ written";
  EXPECT_EQ(error_code(), 0u);
}

TEST_F(UartHandler, EmptyTransmitRegisterOnlyMasksItsInterrupt) {
  const std::size_t frames = fw.board().serial_frames().size();
  set32(fw, c::USART_CR1, kCr1Txeie);
  fw.run_for(1 * kMs);
  EXPECT_EQ(fw.read32(c::USART_CR1) & kCr1Txeie, 0u);
  EXPECT_EQ(fw.board().serial_frames().size(), frames);
}

TEST_F(UartHandler, ErrorInterruptOnWithoutAnErrorReportsNone) {
  Watch w(fw);
  w.watch("HAL_UART_ErrorCallback");
  set32(fw, c::USART_CR3, kCr3Eie);
  set32(fw, c::USART_CR1, kCr1Peie | kCr1Txeie);  // the handler runs for TXE
  w.run_until(fw.now() + 1 * kMs);
  EXPECT_EQ(fw.read32(c::USART_CR1) & kCr1Txeie, 0u);
  EXPECT_EQ(w.count("HAL_UART_ErrorCallback"), 0u);
  EXPECT_EQ(error_code(), 0u);
}

TEST_F(UartHandler, TransmissionCompleteIsReportedThroughItsCallback) {
  Watch w(fw);
  w.watch("HAL_UART_TxCpltCallback");
  set32(fw, c::USART_CR1, kCr1Tcie);
  w.run_until(fw.now() + 1 * kMs);
  EXPECT_EQ(w.count("HAL_UART_TxCpltCallback"), 1u);
  EXPECT_EQ(fw.read32(c::USART_CR1) & kCr1Tcie, 0u);
  EXPECT_EQ(state(), h::kStateReady);
}

// A frame error with the error interrupt off is not the handler's to report: entered for the
// received character, it drops the character, leaves FE up and calls no error hook.
TEST_F(UartHandler, ErrorWithItsInterruptOffIsLeftUnreported) {
  Watch w(fw);
  w.watch("HAL_UART_ErrorCallback");
  set32(fw, c::USART_CR1, kCr1Peie | kCr1Rxneie);  // parity's interrupt on, not the frame error's
  ASSERT_TRUE(receive('x', true));
  w.run_until(fw.now() + 1 * kMs);
  EXPECT_EQ(w.count("HAL_UART_ErrorCallback"), 0u);
  EXPECT_EQ(error_code(), 0u);
  EXPECT_NE(fw.read32(c::USART_ISR) & kIsrFe, 0u) << "FE not cleared";
  EXPECT_EQ(fw.read32(c::USART_ISR) & kIsrRxne, 0u) << "the character dropped";
}

// Entered while the transmitter is busy (a frame going out and the next one waiting in TDR:
// TXE and TC low), the handler leaves both transmit interrupts on; they end the transfer when
// their flags rise.
TEST_F(UartHandler, EnteredWhileAFrameIsSentLeavesTheTransmitInterruptsOn) {
  constexpr std::uint32_t kIsrTc = 1u << 6, kIsrTxe = 1u << 7, kUsart3Line = 39;
  const std::size_t frames = fw.board().serial_frames().size();
  fw.write32(c::USART_TDR, 'A');
  fw.run_for(2 * kUs);  // 'A' moves into the shift register
  ASSERT_NE(fw.read32(c::USART_ISR) & kIsrTxe, 0u);
  fw.write32(c::USART_TDR, 'B');
  ASSERT_EQ(fw.read32(c::USART_ISR) & (kIsrTxe | kIsrTc), 0u) << "both frames still to go";
  Watch w(fw);
  w.watch("HAL_UART_IRQHandler");
  w.watch("HAL_UART_TxCpltCallback");
  set32(fw, c::USART_CR1, kCr1Txeie | kCr1Tcie);
  fw.write32(c::NVIC_ISPR0 + 4 * (kUsart3Line / 32), 1u << (kUsart3Line % 32));  // as a debugger pends it
  w.run_until(fw.now() + 5 * kUs);
  ASSERT_EQ(w.count("HAL_UART_IRQHandler"), 1u);
  EXPECT_EQ(fw.read32(c::USART_CR1) & (kCr1Txeie | kCr1Tcie), kCr1Txeie | kCr1Tcie);
  EXPECT_EQ(w.count("HAL_UART_TxCpltCallback"), 0u);

  w.run_until(fw.now() + 1 * kMs);
  EXPECT_EQ(fw.read32(c::USART_CR1) & (kCr1Txeie | kCr1Tcie), 0u);
  EXPECT_EQ(w.count("HAL_UART_TxCpltCallback"), 1u);
  EXPECT_EQ(w.count("HAL_UART_IRQHandler"), 3u) << "the pended entry, then TXE, then TC";
  ASSERT_EQ(fw.board().serial_frames().size(), frames + 2);
  EXPECT_EQ(fw.board().serial_text().substr(fw.board().serial_text().size() - 2), "AB");
}

}  // namespace
}  // namespace board_test
