// The ADCs against RM0385 section 15 and the datasheet's ADC figures: power-up, conversion
// times from ADCCLK, sampling times and resolutions, alignment, the regular group's single,
// scan, continuous and discontinuous modes with EOC, EOCS and the overrun rule, the DMA request
// with DDS, the injected group with its offsets and JAUTO, the analogue watchdog, the internal
// channels, the external triggers, the shared interrupt.
#include "periph/adc.h"
#include "periph/system_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::adc;
using periph_test::write32;

constexpr std::uint64_t kPclk2 = 16'000'000;  // the HSI, APB2 /1

class Volts final : public AnalogSource {
 public:
  explicit Volts(double v) : v_(v) {}
  double volts(Time) const override { return v_; }
  double v_;
};

// The ideal 12-bit code of `v` at VREF+ 3.3 V.
std::uint32_t code12(double v) { return static_cast<std::uint32_t>(std::lround(v / 3.3 * 4096)); }

class AdcTest : public ::testing::Test {
 protected:
  AdcTest() {
    connect(pclk2, adc.clock_input(0));
    pclk2.set(kPclk2);
    for (unsigned ch = 0; ch < 16; ++ch) adc.set_input(0, ch, &pins[ch]);
    adc.set_notices([this](const std::string& m) { notices.push_back(m); }, 0x40012000);
  }
  void run_for(Time t) { sched.run_until(sched.now() + t); }
  void run_to(Time t) { sched.run_until(t); }
  std::uint32_t reg(std::uint32_t offset) { return adc.read(offset); }
  void set(std::uint32_t offset, std::uint32_t v) { write32(adc, offset, v); }
  // ADON, then the stabilisation time.
  void power_on(std::uint32_t cr2 = 0) {
    set(kCr2, kCr2Adon | cr2);
    run_for(10 * kUs);
  }
  // The time of the first ADCCLK edge at or after `t` for a clock of `hz` started at 0.
  static Time edge_at_or_after(Time t, std::uint64_t hz) {
    const std::uint64_t c = static_cast<std::uint64_t>((static_cast<Wide>(t) * hz + kS - 1) / kS);
    return static_cast<Time>((static_cast<Wide>(c) * kS + hz - 1) / hz);
  }
  // Steps the scheduler event by event to `until`, calling `each` after every event.
  template <class F>
  void step_to(Time until, F each) {
    while (true) {
      const auto next = sched.next_time();
      if (!next || *next > until) break;
      run_to(*next);
      each();
    }
    run_to(until);
  }

  Scheduler sched;
  Clock pclk2{"PCLK2"};
  Adc adc{sched};
  std::vector<Volts> pins = std::vector<Volts>(16, Volts{0});
  std::vector<std::string> notices;
};

TEST_F(AdcTest, ResetValues) {
  // RM0385 15.13: every register resets to 0 but HTR (0x0FFF).
  for (std::uint32_t off = 0; off <= kDr; off += 4) EXPECT_EQ(reg(off), off == kHtr ? 0x0FFFu : 0u) << off;
  EXPECT_EQ(reg(kCommon + kCcr), 0u);
  EXPECT_EQ(reg(kCommon + kCsr), 0u);
}

TEST_F(AdcTest, EachConverterAnswersOnlyWithItsClock) {
  // The bus clock of each converter is PCLK2 behind its own enable bit (RCC APB2ENR ADC1EN,
  // ADC2EN, ADC3EN); the common registers answer while any runs.
  set(kUnitStride + kCr1, kCr1Scan);
  EXPECT_EQ(reg(kUnitStride + kCr1), 0u) << "ADC2 not clocked";
  Clock adc2{"ADC2"};
  connect(adc2, adc.clock_input(1));
  adc2.set(kPclk2);
  set(kUnitStride + kCr1, kCr1Scan);
  EXPECT_EQ(reg(kUnitStride + kCr1), kCr1Scan.mask());
  pclk2.set(0);
  set(kCommon + kCcr, kCcrTsvrefe);
  EXPECT_EQ(reg(kCommon + kCcr), kCcrTsvrefe.mask()) << "ADC2's clock runs";
  EXPECT_EQ(reg(kCr1), 0u);
}

struct TimingCase {
  const char* name;
  unsigned adcpre;  // PCLK2 / 2 (adcpre + 1)
  unsigned smp;     // SMP code
  unsigned res;     // RES code
  std::uint64_t cycles;
};

class AdcTiming : public AdcTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(AdcTiming, EocComesTheSamplingTimeAndTheResolutionsCyclesAfterTheStart) {
  // RM0385 15.6: "Tconv = Sampling time + 12 cycles" at 12 bits (10, 8, 6 at the lower
  // resolutions); the conversion starts at the ADCCLK edge after SWSTART, SWSTART then falls
  // and STRT rises.
  const TimingCase& c = GetParam();
  const std::uint64_t hz = kPclk2 / (2 * (c.adcpre + 1));
  set(kCommon + kCcr, kCcrAdcpre.put(c.adcpre));
  set(kSmpr2, c.smp);  // channel 0
  set(kCr1, kCr1Res.put(c.res));
  power_on();
  const Time t0 = sched.now() + 3 * kNs;
  run_to(t0);
  set(kCr2, kCr2Adon | kCr2Swstart);
  EXPECT_TRUE(reg(kCr2) & kCr2Swstart) << "until the conversion starts";
  const Time start = edge_at_or_after(t0, hz);
  run_to(start);
  EXPECT_FALSE(reg(kCr2) & kCr2Swstart);
  EXPECT_EQ(reg(kSr), kSrStrt.mask());
  const Time end = start + static_cast<Time>(static_cast<Wide>(c.cycles) * kS / hz);
  run_to(end - 1 * kNs);
  EXPECT_FALSE(reg(kSr) & kSrEoc);
  run_to(end + 1 * kNs);
  EXPECT_EQ(reg(kSr), (kSrStrt | kSrEoc));
  reg(kDr);
  EXPECT_EQ(reg(kSr), kSrStrt.mask()) << "reading DR clears EOC";
}

INSTANTIATE_TEST_SUITE_P(
    , AdcTiming,
    ::testing::Values(TimingCase{"Div4Smp480Bits12", 1, 7, 0, 492}, TimingCase{"Div2Smp3Bits12", 0, 0, 0, 15},
                      TimingCase{"Div8Smp144Bits10", 3, 6, 1, 154}, TimingCase{"Div6Smp28Bits8", 2, 2, 2, 36},
                      TimingCase{"Div2Smp56Bits6", 0, 3, 3, 62}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResolutionCase {
  const char* name;
  unsigned res;
  bool left;
  std::uint32_t dr;
};

class AdcResolution : public AdcTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(AdcResolution, TheCodeInTheResolutionsBitsAlignedAsAlignSays) {
  // RM0385 15.5, data alignment: right-aligned, or left-aligned on the half-word (the 6-bit
  // result on the byte). 1.0 V of 3.3 V: 12 bits 1241, 10 bits 310, 8 bits 78, 6 bits 19.
  const ResolutionCase& c = GetParam();
  pins[0].v_ = 1.0;
  set(kCr1, kCr1Res.put(c.res));
  power_on(c.left ? kCr2Align.mask() : 0);
  set(kCr2, reg(kCr2) | kCr2Swstart);
  run_for(10 * kUs);
  EXPECT_EQ(reg(kDr), c.dr);
}

INSTANTIATE_TEST_SUITE_P(
    , AdcResolution,
    ::testing::Values(ResolutionCase{"Right12", 0, false, 1241}, ResolutionCase{"Left12", 0, true, 1241u << 4},
                      ResolutionCase{"Right10", 1, false, 310}, ResolutionCase{"Left10", 1, true, 310u << 6},
                      ResolutionCase{"Right8", 2, false, 78}, ResolutionCase{"Left8", 2, true, 78u << 8},
                      ResolutionCase{"Right6", 3, false, 19}, ResolutionCase{"Left6", 3, true, 19u << 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdcTest, VoltagesBeyondTheReferenceGiveTheEndsOfTheScale) {
  pins[0].v_ = 3.6;
  pins[1].v_ = -0.3;
  pins[2].v_ = 3.3 * 2047.5 / 4096;  // the transition between 2047 and 2048
  power_on();
  std::vector<std::uint32_t> got;
  for (unsigned ch : {0u, 1u, 2u}) {
    set(kSqr3, ch);
    set(kCr2, kCr2Adon | kCr2Swstart);
    run_for(10 * kUs);
    got.push_back(reg(kDr));
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{4095, 0, 2048}));
}

TEST_F(AdcTest, ScanConvertsTheSequenceInRankOrderWithEocAfterEachOrAtTheEnd) {
  // RM0385 15.3.5 scan mode, SQRx ranks, L; EOCS (15.8.1): 1 sets EOC after each conversion, 0
  // at the end of the sequence.
  pins[3].v_ = 0.5, pins[1].v_ = 1.0, pins[2].v_ = 2.0;
  set(kSqr1, kSqr1L.put(2));
  set(kSqr3, 3 | (1 << 5) | (2 << 10));
  set(kCr1, kCr1Scan);
  power_on(kCr2Eocs.mask());
  set(kCr2, kCr2Adon | kCr2Eocs | kCr2Swstart);
  std::vector<std::uint32_t> got;
  step_to(sched.now() + 50 * kUs, [&] {
    if (reg(kSr) & kSrEoc) got.push_back(reg(kDr));
  });
  EXPECT_EQ(got, (std::vector<std::uint32_t>{code12(0.5), code12(1.0), code12(2.0)}));
  // EOCS 0: one EOC, at the end; DR the last rank's.
  set(kSr, 0);
  set(kCr2, kCr2Adon | kCr2Swstart);
  unsigned eocs = 0;
  step_to(sched.now() + 50 * kUs, [&] {
    if (reg(kSr) & kSrEoc) {
      ++eocs;
      EXPECT_EQ(reg(kDr), code12(2.0));
    }
  });
  EXPECT_EQ(eocs, 1u);
}

TEST_F(AdcTest, WithoutScanOnlyTheFirstRankConverts) {
  pins[3].v_ = 0.5, pins[1].v_ = 1.0;
  set(kSqr1, kSqr1L.put(1));
  set(kSqr3, 3 | (1 << 5));
  power_on(kCr2Eocs.mask());
  set(kCr2, kCr2Adon | kCr2Eocs | kCr2Swstart);
  unsigned eocs = 0;
  step_to(sched.now() + 50 * kUs, [&] {
    if (reg(kSr) & kSrEoc) {
      ++eocs;
      EXPECT_EQ(reg(kDr), code12(0.5));
    }
  });
  EXPECT_EQ(eocs, 1u);
}

TEST_F(AdcTest, ContinuousModeWithEocsSetsOvrWhenAResultIsNotRead) {
  // RM0385 15.8.2 overrun: with EOCS (or DMA) a conversion that ends while DR is unread sets OVR,
  // the result is lost and the regular conversions stop until OVR is cleared.
  pins[0].v_ = 1.0;
  power_on(kCr2Eocs | kCr2Cont);
  set(kCr1, kCr1Ovrie);
  set(kCr2, kCr2Adon | kCr2Eocs | kCr2Cont | kCr2Swstart);
  run_for(10 * kUs);  // 15-cycle conversions at 8 MHz: many
  EXPECT_TRUE(reg(kSr) & kSrOvr);
  EXPECT_TRUE(adc.irq_output().level());
  EXPECT_EQ(reg(kDr), code12(1.0)) << "the first result, kept";
  run_for(10 * kUs);
  EXPECT_FALSE(reg(kSr) & kSrEoc) << "stopped";
  set(kSr, 0);
  EXPECT_FALSE(adc.irq_output().level());
  set(kCr2, kCr2Adon | kCr2Eocs | kCr2Cont | kCr2Swstart);
  run_for(2 * kUs);
  EXPECT_TRUE(reg(kSr) & kSrEoc) << "runs again after OVR is cleared";
}

TEST_F(AdcTest, WithoutEocsAndDmaThereIsNoOverrunDrHoldsTheLatest) {
  pins[0].v_ = 1.0;
  power_on(kCr2Cont.mask());
  set(kCr2, kCr2Adon | kCr2Cont | kCr2Swstart);
  run_for(10 * kUs);
  pins[0].v_ = 2.0;
  run_for(5 * kUs);
  EXPECT_FALSE(reg(kSr) & kSrOvr);
  EXPECT_EQ(reg(kDr), code12(2.0));
}

TEST_F(AdcTest, TheDmaRequestFollowsEachResultAndDdsSaysWhetherItOutlivesTheTransfer) {
  // RM0385 15.8.1: DMA = 1: a request after each regular conversion; DDS = 0: none after the
  // DMA's last transfer until DMA is cleared and set again; DDS = 1: requests go on.
  pins[0].v_ = 1.0;
  Line last{"EOT"};
  connect(last, adc.dma_last_transfer_input(0));
  unsigned requests = 0;
  adc.dma_request(0).subscribe([&](bool l) {
    if (l) ++requests;
  });
  power_on(kCr2Dma | kCr2Cont);
  set(kCr2, kCr2Adon | kCr2Dma | kCr2Cont | kCr2Swstart);
  // The DMA serves each request by reading DR: a result every 15 cycles at 8 MHz, 1.875 us.
  step_to(sched.now() + 40 * kUs, [&] {
    if (adc.dma_request(0).level()) reg(kDr);
  });
  const unsigned before = requests;
  EXPECT_GE(before, 20u);
  EXPECT_FALSE(reg(kSr) & kSrOvr);
  last.raise();  // the DMA's last transfer
  step_to(sched.now() + 20 * kUs, [] {});
  EXPECT_LE(requests, before + 1);
  EXPECT_FALSE(reg(kSr) & kSrOvr) << "no overrun without requests";
  // The ADC stopped, DMA cleared and set again, a new start: requests again.
  set(kCr2, 0);
  reg(kDr);
  power_on(kCr2Cont.mask());
  set(kCr2, kCr2Adon | kCr2Cont | kCr2Dma | kCr2Swstart);
  step_to(sched.now() + 10 * kUs, [&] {
    if (adc.dma_request(0).level()) reg(kDr);
  });
  EXPECT_GE(requests, before + 5);
}

TEST_F(AdcTest, DiscontinuousModeConvertsDiscnumPlusOneRanksATrigger) {
  // RM0385 15.3.10: DISCEN, DISCNUM = 1: two ranks per trigger of a five-rank sequence: 2, 2,
  // then 1; EOC (EOCS 0) at the sequence's end only; then it starts over.
  for (unsigned ch = 0; ch < 5; ++ch) pins[ch].v_ = 0.5 * (ch + 1);
  set(kSqr1, kSqr1L.put(4));
  set(kSqr3, 0 | (1 << 5) | (2 << 10) | (3 << 15) | (4 << 20));
  set(kCr1, kCr1Scan | kCr1Discen | kCr1Discnum.put(1));
  power_on(kCr2Dma.mask());  // the DMA request shows each conversion
  std::vector<std::uint32_t> results;
  const auto burst = [&] {
    set(kCr2, kCr2Adon | kCr2Dma | kCr2Swstart);
    step_to(sched.now() + 20 * kUs, [&] {
      if (adc.dma_request(0).level()) results.push_back(reg(kDr));
    });
  };
  burst();
  EXPECT_EQ(results.size(), 2u);
  EXPECT_FALSE(reg(kSr) & kSrEoc);
  burst();
  EXPECT_EQ(results.size(), 4u);
  burst();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[4], code12(2.5));
  burst();
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results[5], code12(0.5)) << "the sequence starts over";
}

TEST_F(AdcTest, InjectedGroupWithOffsetsAndTheLastRanksOfJsqr) {
  // RM0385 15.3.4 and ADC_JSQR: JL = 1 converts JSQ3 then JSQ4 into JDR1 and JDR2; JDRx is the
  // result less JOFRx, right-aligned with the sign extended; JEOC at the end.
  pins[5].v_ = 1.0, pins[6].v_ = 0.5;
  set(kJsqr, kJsqrJl.put(1) | (5 << 10) | (6 << 15));
  set(kCr1, kCr1Scan);
  set(kJofr1, 100);
  set(kJofr1 + 4, 1000);
  power_on();
  set(kCr2, kCr2Adon | kCr2Jswstart);
  run_for(20 * kUs);
  EXPECT_EQ(reg(kSr), (kSrJstrt | kSrJeoc));
  EXPECT_EQ(reg(kJdr1), code12(1.0) - 100);
  EXPECT_EQ(reg(kJdr1 + 4), (code12(0.5) - 1000) & 0xFFFF) << "negative: sign-extended";
  // Left-aligned: the sign in bit 15, the value from bit 14 down (12 bits: shifted by 3).
  set(kCr2, kCr2Adon | kCr2Align | kCr2Jswstart);
  run_for(20 * kUs);
  EXPECT_EQ(reg(kJdr1), (code12(1.0) - 100) << 3);
}

TEST_F(AdcTest, AnInjectedTriggerInterruptsTheRegularGroupWhichThenResumes) {
  // RM0385 15.3.4: "If JSWSTART is set during a regular conversion, the current conversion is
  // reset and the injected channel sequence switches are launched"; the regular group resumes.
  pins[0].v_ = 1.0, pins[7].v_ = 2.0;
  set(kSmpr2, 7);       // channel 0: 480 cycles, a long regular conversion
  set(kJsqr, 7 << 15);  // JL 0: JSQ4 = channel 7
  power_on(kCr2Eocs.mask());
  set(kCr2, kCr2Adon | kCr2Eocs | kCr2Swstart);
  run_for(30 * kUs);  // a third of the way
  set(kCr2, kCr2Adon | kCr2Eocs | kCr2Jswstart);
  run_for(3 * kUs);  // 15 cycles at 8 MHz
  EXPECT_EQ(reg(kSr) & (kSrJeoc | kSrEoc), kSrJeoc.mask()) << "the injected conversion first";
  EXPECT_EQ(reg(kJdr1), code12(2.0));
  run_for(60 * kUs);
  EXPECT_FALSE(reg(kSr) & kSrEoc) << "the regular conversion started over";
  run_for(10 * kUs);
  EXPECT_TRUE(reg(kSr) & kSrEoc);
  EXPECT_EQ(reg(kDr), code12(1.0));
}

TEST_F(AdcTest, JautoConvertsTheInjectedGroupAfterTheRegularOne) {
  pins[0].v_ = 1.0, pins[4].v_ = 3.0;
  set(kJsqr, 4 << 15);
  set(kCr1, kCr1Jauto);
  power_on();
  set(kCr2, kCr2Adon | kCr2Swstart);
  run_for(10 * kUs);
  EXPECT_EQ(reg(kSr) & (kSrEoc | kSrJeoc), (kSrEoc | kSrJeoc));
  EXPECT_EQ(reg(kJdr1), code12(3.0));
}

TEST_F(AdcTest, TheAnalogueWatchdogFlagsAResultOutsideItsThresholds) {
  // RM0385 15.3.7: AWDEN with AWDSGL guards channel AWDCH; AWD when the result is above HTR or
  // below LTR; AWDIE raises the interrupt.
  pins[2].v_ = 2.0, pins[3].v_ = 2.0;
  set(kHtr, code12(1.5));
  set(kLtr, code12(0.5));
  set(kCr1, kCr1Awden | kCr1Awdsgl | kCr1Awdch.put(3) | kCr1Awdie);
  power_on();
  set(kSqr3, 2);
  set(kCr2, kCr2Adon | kCr2Swstart);
  run_for(10 * kUs);
  EXPECT_FALSE(reg(kSr) & kSrAwd) << "not the guarded channel";
  set(kSqr3, 3);
  set(kCr2, kCr2Adon | kCr2Swstart);
  run_for(10 * kUs);
  EXPECT_TRUE(reg(kSr) & kSrAwd);
  EXPECT_TRUE(adc.irq_output().level());
  set(kSr, 0);
  pins[3].v_ = 1.0;
  set(kCr2, kCr2Adon | kCr2Swstart);
  run_for(10 * kUs);
  EXPECT_FALSE(reg(kSr) & kSrAwd) << "within LTR..HTR";
}

struct InternalCase {
  const char* name;
  unsigned adc;  // 0..2
  unsigned channel;
  std::uint32_t ccr;
  double volts;
};

class AdcInternal : public AdcTest, public ::testing::WithParamInterface<InternalCase> {};

TEST_P(AdcInternal, ChannelsSeventeenAndEighteenOfAdc1) {
  // RM0385 15.10, 15.11; datasheet typical values: VREFINT 1.21 V; the sensor 0.76 V at 25
  // degrees; VBAT / 4 with VBATE (3.3 V on the board), which wins over TSVREFE.
  const InternalCase& c = GetParam();
  Clock clk{"ADC"};
  if (c.adc != 0) {
    connect(clk, adc.clock_input(c.adc));
    clk.set(kPclk2);
  }
  const std::uint32_t base = c.adc * kUnitStride;
  set(kCommon + kCcr, c.ccr);
  set(base + kSmpr1, 7u << (3 * (c.channel - 10)));  // 480 cycles: 60 us at 8 MHz
  set(base + kSqr3, c.channel);
  set(base + kCr2, kCr2Adon);
  run_for(10 * kUs);
  set(base + kCr2, kCr2Adon | kCr2Swstart);
  run_for(100 * kUs);
  EXPECT_EQ(reg(base + kDr), code12(c.volts));
}

INSTANTIATE_TEST_SUITE_P(, AdcInternal,
                         ::testing::Values(InternalCase{"Vrefint", 0, 17, kCcrTsvrefe.mask(), 1.21},
                                           InternalCase{"VrefintOff", 0, 17, 0, 0},
                                           InternalCase{"Sensor25C", 0, 18, kCcrTsvrefe.mask(), 0.76},
                                           InternalCase{"Vbat", 0, 18, kCcrVbate.mask(), 3.3 / 4},
                                           InternalCase{"VbatWins", 0, 18, kCcrVbate | kCcrTsvrefe, 3.3 / 4},
                                           InternalCase{"Adc2HasNone", 1, 17, kCcrTsvrefe.mask(), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdcTest, TheSensorFollowsTheBoardsTemperature) {
  adc.set_supply({3.3, 3.3, 3.3, 85.0});
  set(kCommon + kCcr, kCcrTsvrefe);
  set(kSmpr1, 7u << 24);
  set(kSqr3, 18);
  power_on();
  set(kCr2, kCr2Adon | kCr2Swstart);
  run_for(100 * kUs);
  EXPECT_EQ(reg(kDr), code12(0.76 + 0.0025 * 60));
}

TEST_F(AdcTest, TheFactoryCalibrationInTheSystemMemoryIsWhatTheConvertersGive) {
  // Datasheet DS10916: VREFIN_CAL at VDDA 3.3 V and 30 degrees; TS_CAL1 and TS_CAL2 at 30 and
  // 110 degrees. Firmware computes VDDA = 3.3 V x VREFIN_CAL / VREFINT_DATA and the temperature
  // from the two points: on the board both come out exact.
  SystemMemory memory{"SYSTEM MEMORY"};
  const std::uint32_t vrefin_cal = memory.read(system_memory::kVrefinCal) >> 16;
  const std::uint32_t ts = memory.read(system_memory::kTsCal);
  const auto convert = [&](unsigned channel, double temperature) {
    adc.set_supply({3.3, 3.3, 3.3, temperature});
    set(kCommon + kCcr, kCcrTsvrefe);
    set(kSmpr1, 7u << 21 | 7u << 24);
    set(kSqr3, channel);
    set(kCr2, kCr2Adon);
    run_for(10 * kUs);
    set(kCr2, kCr2Adon | kCr2Swstart);
    run_for(100 * kUs);
    return reg(kDr);
  };
  EXPECT_EQ(convert(17, 30), vrefin_cal);
  EXPECT_EQ(convert(18, 30), ts & 0xFFFF);
  EXPECT_EQ(convert(18, 110), ts >> 16);
}

TEST_F(AdcTest, AConversionRightAfterAdonWaitsForTheStabilisationTime) {
  // Datasheet tSTAB: 2 us.
  set(kCr2, kCr2Adon);
  set(kCr2, kCr2Adon | kCr2Swstart);
  run_for(1 * kUs + 875 * kNs);  // 15 cycles at 8 MHz after 0 would be done by now
  EXPECT_FALSE(reg(kSr) & kSrStrt);
  run_for(3 * kUs);
  EXPECT_TRUE(reg(kSr) & kSrEoc);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("tSTAB"), std::string::npos);
}

TEST_F(AdcTest, SwstartNeedsAdon) {
  set(kCr2, kCr2Swstart);
  EXPECT_EQ(reg(kCr2), 0u) << "no conversion is launched";
  run_for(10 * kUs);
  EXPECT_EQ(reg(kSr), 0u);
}

TEST_F(AdcTest, AnExternalTriggerStartsOnTheEdgeExtenSelects) {
  // RM0385 15.3.13: EXTEN 01 rising, 10 falling, 11 both; EXTSEL 1111 is EXTI line 11.
  Line exti11{"EXTI11"};
  adc.wire_trigger(AdcUnit::Group::Regular, 15);
  connect(exti11, adc.trigger_input(AdcUnit::Group::Regular, 15));
  power_on(kCr2Exten.put(1) | kCr2Extsel.put(15));
  unsigned eocs = 0;
  const auto pulse = [&] {
    exti11.raise();
    run_for(5 * kUs);
    exti11.lower();
    run_for(5 * kUs);
    if (reg(kSr) & kSrEoc) ++eocs, reg(kDr);
  };
  pulse();
  EXPECT_EQ(eocs, 1u);
  set(kCr2, kCr2Adon | kCr2Exten.put(0) | kCr2Extsel.put(15));
  pulse();
  EXPECT_EQ(eocs, 1u) << "EXTEN 00: no trigger";
  EXPECT_TRUE(notices.empty());
  // A trigger nothing drives: said once.
  set(kCr2, kCr2Adon | kCr2Exten.put(1) | kCr2Extsel.put(6));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "ADC ADC1_CR2.EXTSEL 6 (TIM3_CH4) is not modelled: nothing drives that trigger (the "
                        "timers' capture/compare outputs are not modelled), so no conversion starts from it");
}

TEST_F(AdcTest, TheInterruptLineIsSharedByTheThreeConverters) {
  Clock clk{"ADC3"};
  connect(clk, adc.clock_input(2));
  clk.set(kPclk2);
  set(2 * kUnitStride + kCr1, kCr1Eocie);
  set(2 * kUnitStride + kCr2, kCr2Adon);
  run_for(5 * kUs);
  set(2 * kUnitStride + kCr2, kCr2Adon | kCr2Swstart);
  run_for(5 * kUs);
  EXPECT_TRUE(adc.irq_output().level());
  EXPECT_EQ(reg(kCommon + kCsr), (kSrEoc | kSrStrt) << 16) << "ADC3's flags at CSR[21:16]";
  reg(2 * kUnitStride + kDr);
  EXPECT_FALSE(adc.irq_output().level());
}

TEST_F(AdcTest, AStoppedClockHoldsTheConversion) {
  set(kSmpr2, 7);
  power_on();
  set(kCr2, kCr2Adon | kCr2Swstart);
  run_for(30 * kUs);
  pclk2.set(0);
  run_for(1 * kMs);
  EXPECT_FALSE(reg(kSr) & kSrEoc);
  pclk2.set(kPclk2);
  run_for(40 * kUs);
  EXPECT_TRUE(reg(kSr) & kSrEoc);
}

TEST_F(AdcTest, MultiModeIsReportedWhenUsed) {
  set(kCommon + kCcr, kCcrMulti.put(6));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "ADC CCR.MULTI (0x40012304 bits 4:0) is not modelled: kept, no effect");
}

TEST_F(AdcTest, AdonClearedStopsAConversion) {
  set(kSmpr2, 7);
  power_on();
  set(kCr2, kCr2Adon | kCr2Swstart);
  run_for(30 * kUs);
  set(kCr2, 0);
  run_for(100 * kUs);
  EXPECT_FALSE(reg(kSr) & kSrEoc);
}

}  // namespace
