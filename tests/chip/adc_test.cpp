// The ADC as programs of our own see it on the board (RM0385 section 15, ADC): voltages the board
// puts on its analogue pins, converted single, in a scan with VREFINT, at 8 bits left-aligned,
// the temperature sensor, and a waveform sampled at the times the conversions start. VREF+ is
// VDDA, 3.3 V; the ideal code of V is V / 3.3 x 4096, rounded.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "board/analog.h"
#include "chip_program.h"

namespace chip_test {
namespace {

std::uint32_t code(double volts, unsigned bits = 12) {
  return static_cast<std::uint32_t>(std::lround(volts / 3.3 * (1u << bits)));
}

TEST(Adc, ConvertsTheBoardsVoltagesSingleInAScanAndAtEightBits) {
  ChipProgram p("adc_board_voltages");
  p.board().set_analog('A', 0, sim::AnalogSignal::constant(1.0));
  p.board().set_analog('A', 1, sim::AnalogSignal::parse("2.5V"));
  p.board().set_analog('C', 0, sim::AnalogSignal::parse("0.3"));
  ASSERT_TRUE(p.run_to_done(10 * kMs));
  // VREFINT 1.21 V and the sensor at 25 degrees, 0.76 V (datasheet typical values).
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{code(1.0), code(1.0), code(2.5), code(0.3), code(1.21),
                                                     code(2.5, 8) << 8, code(0.76)}));
}

TEST(Adc, SamplesAWaveformAtTheEndOfEachSamplingTime) {
  ChipProgram p("adc_sine");
  const sim::AnalogSignal sine = sim::AnalogSignal::parse("sine:1.65:1.0:200Hz");
  p.board().set_analog('A', 0, sine);
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  const std::vector<std::uint32_t> codes = p.results();
  const auto marks = p.board().pin_changes('B', 0);
  ASSERT_EQ(codes.size(), 40u);
  ASSERT_EQ(marks.size(), 40u);
  // SWSTART a few core cycles after the mark, the next ADCCLK edge (4 MHz) and 56 cycles of
  // sampling: 14 to 15 us after the mark; the sine moves at most 2 pi x 200 Hz x 1 V per second,
  // 1.6 codes a microsecond.
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const Time t = marks[k].time + 14 * kUs + 500 * kNs;
    EXPECT_NEAR(static_cast<double>(codes[k]), static_cast<double>(code(sine.volts(t))), 3.0) << "conversion " << k;
  }
}

TEST(Adc, APinNotInAnalogModeIsConvertedAndSaidOnce) {
  // The program leaves PC0 in input mode: its voltage is converted (above), and the run says once
  // that RM0385 asks for analog mode.
  ChipProgram p("adc_board_voltages");
  std::vector<std::string> reports;
  p.machine().on_report = [&](const std::string& m) {
    if (m.find("analog mode") != std::string::npos) reports.push_back(m);
  };
  p.board().set_analog('C', 0, sim::AnalogSignal::constant(0.3));
  ASSERT_TRUE(p.run_to_done(10 * kMs));
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "ADC: PC0 is converted while not in analog mode (RM0385 asks for MODER 11 on an ADC input)"}));
}

TEST(Adc, ExternalTriggersFromExtiLine11AndFromTim2sTrgo) {
  // RM0385 section 15, ADC, conversion on external trigger and trigger polarity: EXTSEL 1111 (EXTI
  // line 11) on its falling edge alone; EXTSEL 1011 and JEXTSEL 0010 (TIM2_TRGO), TIM2's update
  // event every (PSC + 1) x (ARR + 1) / 16 MHz = 1 ms with MMS 010.
  ChipProgram p("adc_external_triggers");
  p.board().set_analog('A', 0, sim::AnalogSignal::constant(1.0));
  p.board().set_analog('A', 1, sim::AnalogSignal::constant(2.0));
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  const std::uint32_t a = code(1.0), b = code(2.0);
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{0, a, a, a, a, a, a, 0, b, b}))
      << "SR after the rising edge; PA0 on the falling one, at five updates; no EOC with TIM2 stopped; PA1 twice";
  const auto marks = p.board().pin_changes('B', 0);
  ASSERT_EQ(marks.size(), 9u);
  // Each EOC 1 ms after the last: the update, the next ADCCLK edge (4 MHz) and 3 + 12 cycles,
  // seen by the polling loop within a few core cycles.
  for (std::size_t k : {1u, 2u, 3u, 4u, 8u})
    EXPECT_NEAR(static_cast<double>(marks[k].time - marks[k - 1].time), static_cast<double>(1 * kMs),
                static_cast<double>(2 * kUs))
        << "mark " << k;
  EXPECT_GT(marks[6].time - marks[5].time, 1 * kMs) << "the wait with TIM2 stopped spans an update period";
}

TEST(Adc, TheAnalogueWatchdogInterruptsAtEachCrossingOfItsThreshold) {
  // RM0385 section 15, ADC, analog watchdog: AWD when a result of the guarded channel is above HTR or
  // below LTR; with AWDIE, the ADC interrupt (NVIC line 18). PA0 rises from 0 to 3.3 V in 5 ms and
  // falls back in 5 more (a triangle at 100 Hz): the code x = 4096 V / 3.3 first exceeds 3000
  // when x reaches 3000.5 and first falls below it when x drops under 2999.5.
  ChipProgram p("adc_watchdog_irq");
  p.board().set_analog('A', 0, sim::AnalogSignal::parse("triangle:0:3.3:100Hz"));
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  const std::vector<std::uint32_t> codes = p.results();
  const auto marks = p.board().pin_changes('B', 0);
  ASSERT_EQ(codes.size(), 6u);
  ASSERT_EQ(marks.size(), 6u);
  const Time half = 5 * kMs;
  const auto at_code = [&](double x) { return static_cast<Time>(x / 4096 * static_cast<double>(half)); };
  for (std::size_t k = 0; k < 6; ++k) {
    const bool up = k % 2 == 0;
    const Time period = (k / 2) * 2 * half;
    const Time crossing = period + (up ? at_code(3000.5) : 2 * half - at_code(2999.5));
    // Seen at the end of the conversion that sampled past it (15 cycles of 4 MHz, 3.75 us, at
    // most), then the interrupt's entry and the handler's first instructions.
    EXPECT_GE(marks[k].time, crossing) << "crossing " << k;
    EXPECT_LE(marks[k].time, crossing + 10 * kUs) << "crossing " << k;
    // The signal moves 0.82 codes a microsecond: the result that set AWD lies a few codes past.
    if (up) {
      EXPECT_GT(codes[k], 3000u) << k;
      EXPECT_LE(codes[k], 3004u) << k;
    } else {
      EXPECT_LT(codes[k], 3000u) << k;
      EXPECT_GE(codes[k], 2996u) << k;
    }
  }
}

}  // namespace
}  // namespace chip_test
