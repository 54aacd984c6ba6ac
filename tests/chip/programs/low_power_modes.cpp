// The low-power modes as firmware enters them (RM0385 4.3; the Cortex-M7's SCR), over three boots:
// Standby loses the RAM, so the values go to the RTC's backup registers (BKP0R: the stage,
// BKP1R: their count, BKP2R on: the values) and to the results at the last boot.
// Boot 1 (SBF 0):
//   Sleep (SLEEPDEEP 0), woken by SysTick after 1 ms: TIM2 on 1 MHz counts through it with
//   TIM2LPEN set (the reset value), and not at all once APB1LPENR's TIM2LPEN is cleared.
//   Stop (SLEEPDEEP 1, PDDS 0, LPDS 1) from the HSE as system clock, woken by the RTC's wake-up
//   timer through EXTI line 22 and its interrupt, 0.5 s on: TIM2 stood still, the system clock
//   is the HSI and the HSE is off. PB0 toggles in the handler.
//   Stop again, entered by WFE (the event register emptied first with SEV and WFE), woken by the
//   user key on PC13 through EXTI line 13 in event mode (EMR, no interrupt): PB0 toggles right
//   after the WFE.
//   Standby (PDDS 1) once the key is released, with WKUP4 (PC13) enabled on its rising edge
//   (CSR2 EWUP4, CR2 WUPP4 0) and the flags cleared (CWUPF, CSBF).
// Boot 2, after the key's next press: CSR1's WUIF and SBF, CSR2's WUPF; the RAM lost (the boot
//   count kept in RAM starts again); SBF and WUPF4 cleared; then Standby again, with EIWUP, ended
//   by the RTC's wake-up timer (the LSI on again: the reset cleared LSION).
// Boot 3: CSR1's WUIF, SBF and EIWUP, WUIF once WUTF is cleared, the RAM lost again; the results.
// PB0 is set by each boot after the first.
#include "rtc_program.h"

using namespace rtc;
using program::record;

namespace {
constexpr std::uint32_t kRccCr = 0x40023800, kRccCfgr = 0x40023808, kRccApb2enr = 0x40023844,
                        kRccApb1lpenr = 0x40023860;
constexpr std::uint32_t kPwrCsr1 = 0x40007004, kPwrCr2 = 0x40007008, kPwrCsr2 = 0x4000700C;
constexpr std::uint32_t kExtiEmr = 0x40013C04;
constexpr std::uint32_t kSyscfgExticr4 = 0x40013814;
constexpr std::uint32_t kGpiocIdr = 0x40020810;
constexpr std::uint32_t kTim2Cr1 = 0x40000000, kTim2Egr = 0x40000014, kTim2Cnt = 0x40000024, kTim2Psc = 0x40000028;
constexpr std::uint32_t kScr = 0xE000ED10, kSystCsr = 0xE000E010, kSystRvr = 0xE000E014, kSystCvr = 0xE000E018;

constexpr std::uint32_t kHseon = 1u << 16, kHserdy = 1u << 17;
constexpr std::uint32_t kLpds = 1u << 0, kPdds = 1u << 1, kCsbf = 1u << 3;
constexpr std::uint32_t kEiwup = 1u << 8, kEwup4 = 1u << 11, kCwupfAll = 0x3F;
constexpr std::uint32_t kSleepDeep = 1u << 2;
constexpr std::uint32_t kTim2 = 1u << 0;
constexpr unsigned kRtcWkupIrq = 3, kKeyLine = 13, kRtcWakeupLine = 22;

// The stages, in BKP0R.
constexpr std::uint32_t kWokenByKey = 0x57A1'0001, kWokenByRtc = 0x57A1'0002;

__attribute__((section(".noinit"))) volatile program::KeptOverReset kept;
volatile unsigned ticks, wakeups;

void keep(std::uint32_t value) {
  const std::uint32_t n = reg(kBkp0r + 4);
  reg(kBkp0r + 4 * (2 + n)) = value;
  reg(kBkp0r + 4) = n + 1;
}

// RTC wake-up timer: 1000 periods of RTCCLK / 16 (the LSI's 32 kHz): 0.5 s, with its interrupt.
void start_wakeup_timer() {
  unlock();
  reg(kCr) = 0;
  while (!(reg(kIsr) & kWutwf)) {
  }
  reg(kWutr) = 999;
  clear_flags(kWutf);
  reg(kCr) = kWute | kWutie;
}

void standby() {
  reg(kPwrCr2) = kCwupfAll;
  reg(kPwrCr1) = reg(kPwrCr1) | kCsbf | kPdds;
  reg(kScr) = reg(kScr) | kSleepDeep;
  for (;;) __asm volatile("wfi");
}

std::uint32_t tim2() { return reg(kTim2Cnt); }

void first_boot() {
  reg(kBkp0r + 4) = 0;
  kept.boot();
  mark_pin();
  clock_from_lsi();

  // Sleep, woken by SysTick each time (1 ms at the HSI's 16 MHz).
  enable_clock(kRccApb1enr, 0);
  reg(kTim2Psc) = 15;
  reg(kTim2Egr) = 1;
  reg(kTim2Cr1) = 1;
  reg(kSystRvr) = 16000 - 1;
  reg(kSystCsr) = 7;  // processor clock, TICKINT, ENABLE
  for (int gated = 0; gated < 2; ++gated) {
    if (gated) reg(kRccApb1lpenr) = reg(kRccApb1lpenr) & ~kTim2;
    const unsigned before_ticks = ticks;
    reg(kSystCvr) = 0;
    const std::uint32_t before = tim2();
    while (ticks == before_ticks) __asm volatile("wfi");
    keep(tim2() - before);
  }
  reg(kSystCsr) = 0;
  reg(kRccApb1lpenr) = reg(kRccApb1lpenr) | kTim2;

  // Stop from the HSE, woken by the RTC's wake-up timer.
  reg(kRccCr) = reg(kRccCr) | kHseon;  // the board's 8 MHz crystal
  while (!(reg(kRccCr) & kHserdy)) {
  }
  reg(kRccCfgr) = (reg(kRccCfgr) & ~3u) | 1u;
  while ((reg(kRccCfgr) & 0xC) != 0x4) {
  }
  keep(reg(kRccCfgr) & 0xC);
  exti_rising(kRtcWakeupLine);
  program::nvic_enable(kRtcWkupIrq);
  reg(kPwrCr1) = (reg(kPwrCr1) & ~kPdds) | kLpds;
  reg(kScr) = reg(kScr) | kSleepDeep;
  start_wakeup_timer();
  const std::uint32_t before = tim2();
  while (wakeups == 0) __asm volatile("wfi");
  keep(tim2() - before);
  keep(reg(kRccCfgr) & 0xC);
  keep(reg(kRccCr) & kHseon);
  reg(kCr) = 0;

  // Stop by WFE, woken by the key's event on EXTI line 13.
  enable_clock(kRccAhb1enr, 2);
  enable_clock(kRccApb2enr, 14);
  reg(kSyscfgExticr4) = (reg(kSyscfgExticr4) & ~0xF0u) | (2u << 4);  // PC13
  reg(kExtiEmr) = reg(kExtiEmr) | (1u << kKeyLine);
  reg(kExtiRtsr) = reg(kExtiRtsr) | (1u << kKeyLine);
  __asm volatile("sev\n wfe\n wfe");
  toggle_mark();
  keep(reg(kRccCfgr) & 0xC);

  // Standby, ended by the key's next press on WKUP4.
  reg(kExtiEmr) = 0;
  while (reg(kGpiocIdr) & (1u << kKeyLine)) {
  }
  reg(kPwrCsr2) = reg(kPwrCsr2) | kEwup4;
  reg(kBkp0r) = kWokenByKey;
  standby();
}
}  // namespace

extern "C" void SysTick_Handler() { ticks = ticks + 1; }

extern "C" void RTC_WKUP_IRQHandler() {
  clear_flags(kWutf);
  reg(kExtiPr) = 1u << kRtcWakeupLine;
  toggle_mark();
  wakeups = wakeups + 1;
}

int main() {
  backup_access();                                 // PWR's clock on (and DBP)
  if (!(reg(kPwrCsr1) & (1u << 1))) first_boot();  // SBF 0: a power-on
  mark_pin();
  toggle_mark();
  const std::uint32_t stage = reg(kBkp0r);
  if (stage == kWokenByKey) {
    keep(reg(kPwrCsr1) & 0x3);
    keep(reg(kPwrCsr2) & kCwupfAll);
    keep(kept.boot());
    reg(kPwrCr1) = reg(kPwrCr1) | kCsbf;
    reg(kPwrCr2) = 1u << 3;  // CWUPF4
    keep(reg(kPwrCsr1) & 0x3);
    keep(reg(kPwrCsr2) & kCwupfAll);
    // Standby again, ended by the RTC's wake-up timer on the internal wake-up line.
    // The reset took LSION (RCC_CSR) back to 0: the LSI on again for the RTC.
    reg(kPwrCsr2) = reg(kPwrCsr2) & ~kEwup4;
    clock_from_lsi();
    start_wakeup_timer();
    reg(kPwrCsr1) = reg(kPwrCsr1) | kEiwup;
    reg(kBkp0r) = kWokenByRtc;
    standby();
  }
  keep(reg(kPwrCsr1) & (0x3 | kEiwup));
  unlock();
  reg(kCr) = 0;
  clear_flags(kWutf);
  keep(reg(kPwrCsr1) & 0x1);
  keep(kept.boot());
  const std::uint32_t n = reg(kBkp0r + 4);
  for (std::uint32_t i = 0; i < n; ++i) record(reg(kBkp0r + 4 * (2 + i)));
  return 0;
}
