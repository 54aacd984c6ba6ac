// ADC1 started by its external triggers (RM0385 section 15, ADC, conversion on external trigger and
// trigger polarity; ADC_CR2 EXTSEL, EXTEN, JEXTSEL, JEXTEN; the timers' TIMx_CR2 MMS):
//  1. EXTSEL 1111, EXTI line 11, on PB11 (SYSCFG EXTICR3 EXTI11 = port B), which the program
//     drives itself; EXTEN 10: the falling edge converts, the rising one does not.
//  2. EXTSEL 1011, TIM2_TRGO, EXTEN 01: TIM2 (16 MHz / 16, ARR 999) gives an update event every
//     1 ms, and TRGO with it (MMS 010); each one converts PA0. PB0 toggles at each EOC seen. With
//     TIM2 stopped no conversion follows: PB0 toggles before and after a wait of a few ms.
//  3. JEXTSEL 0010, TIM2_TRGO, JEXTEN 01: the injected group (PA1 into JDR1) at each update event;
//     PB0 toggles at each JEOC.
// Results: SR after the rising edge of PB11, DR after its falling one; the five codes from TIM2's
// updates, SR after the wait with TIM2 stopped; the two injected codes. A flag that does not come within
// its loop records 0xDEAD.
#include "adc_program.h"

using namespace adc;
using program::record;

namespace {

constexpr std::uint32_t kRccApb1enr = 0x40023840;
constexpr std::uint32_t kSyscfgExticr3 = 0x40013810;
constexpr std::uint32_t kTim2 = 0x40000000;
constexpr std::uint32_t kTimCr1 = 0x00, kTimCr2 = 0x04, kTimEgr = 0x14, kTimPsc = 0x28, kTimArr = 0x2C;
constexpr std::uint32_t kJsqr = 0x38, kJdr1 = 0x3C;
constexpr std::uint32_t kJeoc = 1u << 2;
constexpr std::uint32_t kExtenRising = 1u << 28, kExtenFalling = 2u << 28, kJextenRising = 1u << 20;
constexpr std::uint32_t kExtselExti11 = 15u << 24, kExtselTim2Trgo = 11u << 24, kJextselTim2Trgo = 2u << 16;
constexpr std::uint32_t kGpiobOdr = kGpiob + 0x14;

// Waits for `flag` in SR; false when it does not come within the loop (about 10 ms at 16 MHz).
bool wait_for(std::uint32_t flag) {
  for (unsigned i = 0; i < 40'000; ++i)
    if (adc1(kSr) & flag) return true;
  return false;
}

void toggle_mark() { reg(kGpiobOdr) = reg(kGpiobOdr) ^ 1u; }

}  // namespace

int main() {
  enable_clock(kRccAhb1enr, 0);  // GPIOA: PA0, PA1 analog
  enable_clock(kRccAhb1enr, 1);  // GPIOB: PB0 the mark, PB11 EXTI line 11
  reg(kGpiob) = (reg(kGpiob) & ~((3u << 0) | (3u << 22))) | (1u << 0) | (1u << 22);
  analog_pin(kGpioa, 0);
  analog_pin(kGpioa, 1);
  enable_clock(kRccApb2enr, 14);   // SYSCFG
  reg(kSyscfgExticr3) = 1u << 12;  // EXTI11 from port B
  adc1_on();
  sampling(0, 0);
  sampling(1, 0);
  adc1(kSqr3) = 0;

  // 1. EXTI line 11, the falling edge.
  adc1(kCr2) = kAdon | kExtenFalling | kExtselExti11;
  reg(kGpiobOdr) = reg(kGpiobOdr) | (1u << 11);
  pause(200);
  record(adc1(kSr));
  reg(kGpiobOdr) = reg(kGpiobOdr) & ~(1u << 11);
  record(wait_for(kEoc) ? adc1(kDr) : 0xDEAD);

  // 2. TIM2's TRGO on its update event.
  enable_clock(kRccApb1enr, 0);
  program::reg(kTim2 + kTimPsc) = 15;
  program::reg(kTim2 + kTimArr) = 999;
  program::reg(kTim2 + kTimCr2) = 2u << 4;  // MMS 010: update
  adc1(kCr2) = kAdon | kExtenRising | kExtselTim2Trgo;
  adc1(kSr) = 0;
  program::reg(kTim2 + kTimCr1) = 1;  // CEN
  for (int k = 0; k < 5; ++k) {
    if (!wait_for(kEoc)) {
      record(0xDEAD);
      break;
    }
    toggle_mark();
    record(adc1(kDr));
  }
  program::reg(kTim2 + kTimCr1) = 0;
  adc1(kSr) = 0;
  toggle_mark();
  for (unsigned i = 0; i < 20'000; ++i) {
    const std::uint32_t sr = adc1(kSr);
    (void)sr;
  }
  toggle_mark();
  record(adc1(kSr));

  // 3. The injected group on the same trigger: JL 0, JSQ4 = IN1.
  adc1(kCr2) = kAdon | kJextenRising | kJextselTim2Trgo;
  adc1(kCr1) = 0;
  adc1(kJsqr) = 1u << 15;
  program::reg(kTim2 + kTimEgr) = 1;  // UG: the counter from 0 (a trigger too)
  if (wait_for(kJeoc)) adc1(kSr) = 0;
  program::reg(kTim2 + kTimCr1) = 1;
  for (int k = 0; k < 2; ++k) {
    if (!wait_for(kJeoc)) {
      record(0xDEAD);
      break;
    }
    toggle_mark();
    adc1(kSr) = 0;
    record(adc1(kJdr1));
  }
  return 0;
}
