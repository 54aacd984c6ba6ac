#include "periph/adc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sim::periph {

using namespace adc;

namespace {

// --- timing (datasheet DS10916, ADC characteristics; RM0385 15.3) ---
// tSTAB, the power-up time after ADON: 2 us typical (3 us at most). A conversion triggered
// sooner starts once it has passed (and the model says so once).
constexpr Time kStabilisation = 2 * kUs;
// The sampling times SMPx selects, in ADCCLK cycles.
constexpr std::array<std::uint64_t, 8> kSamplingCycles = {3, 15, 28, 56, 84, 112, 144, 480};
// fADC: at most 36 MHz at VDDA 2.4..3.6 V (datasheet).
constexpr std::uint64_t kMaxAdcclk = 36'000'000;
// The sensor and VREFINT need a sampling time of at least 10 us (datasheet, TS_temp and
// TS_vrefint).
constexpr Time kInternalSampling = 10 * kUs;

constexpr std::string_view kRegularTriggers[16] = {
    "TIM1_CH1",   "TIM1_CH2",  "TIM1_CH3",   "TIM2_CH2",  "TIM5_TRGO", "TIM4_CH4",  "TIM3_CH4", "TIM8_TRGO",
    "TIM8_TRGO2", "TIM1_TRGO", "TIM1_TRGO2", "TIM2_TRGO", "TIM4_TRGO", "TIM6_TRGO", "reserved", "EXTI11"};
constexpr std::string_view kInjectedTriggers[16] = {
    "TIM1_TRGO",  "TIM1_CH4",  "TIM2_TRGO",  "TIM2_CH1", "TIM3_CH4",  "TIM4_TRGO", "reserved",  "TIM8_CH4",
    "TIM1_TRGO2", "TIM8_TRGO", "TIM8_TRGO2", "TIM3_CH3", "TIM5_TRGO", "TIM3_CH1",  "TIM6_TRGO", "reserved"};

std::string unit_name(unsigned index) { return "ADC" + std::to_string(index + 1); }

}  // namespace

// --- one converter ---

const AdcUnit::Table AdcUnit::kTable = {{
    {kSr, "SR", 0, kSrFields, &AdcUnit::write_sr},
    {kCr1, "CR1", 0, kCr1Fields, &AdcUnit::write_cr1},
    {kCr2, "CR2", 0, kCr2Fields, &AdcUnit::write_cr2},
    {kSmpr1, "SMPR1", 0, kSmpr1Fields},
    {kSmpr2, "SMPR2", 0, kSmpr2Fields},
    {kJofr1, "JOFR1", 0, kJofrFields},
    {kJofr1 + 4, "JOFR2", 0, kJofrFields},
    {kJofr1 + 8, "JOFR3", 0, kJofrFields},
    {kJofr1 + 12, "JOFR4", 0, kJofrFields},
    {kHtr, "HTR", 0x0FFF, kHtrFields},
    {kLtr, "LTR", 0, kLtrFields},
    {kSqr1, "SQR1", 0, kSqr1Fields},
    {kSqr2, "SQR2", 0, kSqr2Fields},
    {kSqr3, "SQR3", 0, kSqr3Fields},
    {kJsqr, "JSQR", 0, kJsqrFields},
    {kJdr1, "JDR1", 0, kJdrFields},
    {kJdr1 + 4, "JDR2", 0, kJdrFields},
    {kJdr1 + 8, "JDR3", 0, kJdrFields},
    {kJdr1 + 12, "JDR4", 0, kJdrFields},
    {kDr, "DR", 0, kDrFields, nullptr, &AdcUnit::read_dr},
}};

AdcUnit::AdcUnit(Adc& owner, unsigned index)
    : owner_(owner), index_(index), name_(unit_name(index)), regs_(kTable, kUnitStride), dma_request_(name_) {}

AdcUnit::~AdcUnit() {
  if (event_) owner_.scheduler_.cancel(*event_);
}

void AdcUnit::report_unmodelled(std::string_view reg, std::uint32_t offset, const Field& field) {
  owner_.Device::report_unmodelled(name_ + "_" + std::string(reg), index_ * kUnitStride + offset, field);
}

std::uint32_t AdcUnit::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void AdcUnit::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
  update();
}

std::uint32_t AdcUnit::status() const { return regs_[kSr]; }

bool AdcUnit::irq() const {
  const std::uint32_t sr = regs_[kSr], cr1 = regs_[kCr1];
  return ((sr & kSrEoc) && (cr1 & kCr1Eocie)) || ((sr & kSrJeoc) && (cr1 & kCr1Jeocie)) ||
         ((sr & kSrAwd) && (cr1 & kCr1Awdie)) || ((sr & kSrOvr) && (cr1 & kCr1Ovrie));
}

void AdcUnit::reset() {
  stop();
  regs_.reset();
  adcclk_.retime(owner_.scheduler_.now(), owner_.adcclk_hz(index_), 1);
  ready_at_ = 0;
  unread_ = false;
  dma_done_ = false;
  dma_request_.lower();
}

void AdcUnit::write_sr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  // OVR cleared: regular triggers are taken again, the sequence starting from its first rank.
  if ((old & ~regs_[kSr]) & kSrOvr) regular_rank_ = 0;
}

void AdcUnit::write_cr1(std::uint32_t, std::uint32_t, std::uint32_t) {
  const std::uint32_t cr1 = regs_[kCr1];
  if ((cr1 & kCr1Jauto) && (cr1 & (kCr1Discen | kCr1Jdiscen)))
    owner_.notice_once(name_ + " JAUTO DISCEN", name_ + "_CR1: JAUTO with discontinuous mode is not allowed (RM0385)");
}

void AdcUnit::write_cr2(std::uint32_t old, std::uint32_t, std::uint32_t mask) {
  std::uint32_t& cr2 = regs_[kCr2];
  const std::uint32_t set = cr2 & ~old;
  // SWSTART and JSWSTART are cleared by the hardware, not by software: a 0 written while a start
  // is pending leaves it.
  cr2 |= old & (kCr2Swstart | kCr2Jswstart);
  if ((old ^ cr2) & kCr2Adon) power((cr2 & kCr2Adon) != 0);
  // "This bit can be set only when ADON = 1, otherwise no conversion is launched"; JSWSTART
  // also needs JAUTO 0.
  if (!(cr2 & kCr2Adon)) cr2 &= ~(kCr2Swstart | kCr2Jswstart);
  if (regs_[kCr1] & kCr1Jauto) cr2 &= ~kCr2Jswstart;
  // DMA cleared and set again: requests come again after a DDS-0 transfer's end.
  if (set & kCr2Dma) dma_done_ = false;
  if ((cr2 & kCr2Cont) && (regs_[kCr1] & kCr1Discen))
    owner_.notice_once(name_ + " CONT DISCEN",
                       name_ +
                           "_CR2: CONT with CR1.DISCEN is not allowed (RM0385); the model converts discontinuously");
  for (const auto& [group, field, code_field] :
       {std::tuple{Group::Regular, kCr2Exten, kCr2Extsel}, std::tuple{Group::Injected, kCr2Jexten, kCr2Jextsel}})
    if ((mask & (field | code_field)) && field.get(cr2) != 0) owner_.check_trigger(index_, group, code_field.get(cr2));
  if (set & cr2 & kCr2Swstart) trigger(Group::Regular);
  if (set & cr2 & kCr2Jswstart) trigger(Group::Injected);
}

void AdcUnit::read_dr() {
  // "EOC ... cleared by software or by reading the ADC_DR register"; the DMA request too.
  regs_[kSr] &= ~std::uint32_t{kSrEoc};
  unread_ = false;
  dma_request_.lower();
  owner_.update_irq();
}

// --- ADCCLK ---

std::uint64_t AdcUnit::next_edge() const {
  const Time now = owner_.scheduler_.now();
  const std::uint64_t c = adcclk_.count(now);
  const auto at = cycle_time(c);
  return at && *at == now ? c : c + 1;
}

void AdcUnit::clock_changed() {
  const std::uint64_t hz = owner_.adcclk_hz(index_);
  if (hz == adcclk_.hz()) return;
  // The ADCCLK cycles counted so far stay counted: a conversion under way takes the cycles it has
  // left at the new rate, none while the clock is stopped.
  adcclk_.retime(owner_.scheduler_.now(), hz, 1);
  if (hz > kMaxAdcclk && (regs_[kCr2] & kCr2Adon))
    owner_.notice_once(name_ + " fADC", name_ + ": ADCCLK " + std::to_string(hz) +
                                            " Hz is above the 36 MHz the datasheet allows; the model runs on");
  if (event_) owner_.scheduler_.cancel(*event_);
  event_.reset();
  if (current_)
    schedule_end();
  else
    schedule();
}

void AdcUnit::schedule_end() {
  const auto at = cycle_time(current_->end);
  if (!at) return;  // ADCCLK stopped: the conversion waits for it
  event_starts_ = false;
  event_ = owner_.scheduler_.at(*at, [this] {
    event_.reset();
    finish();
  });
}

// --- the conversions ---

void AdcUnit::power(bool on) {
  if (on) {
    ready_at_ = owner_.scheduler_.now() + kStabilisation;
    return;
  }
  // ADON cleared: "the ADC is powered down": conversions stop, the sequences start anew.
  stop();
}

void AdcUnit::stop() {
  if (event_) owner_.scheduler_.cancel(*event_);
  event_.reset();
  current_.reset();
  regular_due_ = injected_due_ = false;
  regular_rank_ = injected_rank_ = burst_left_ = 0;
}

void AdcUnit::external_edge(Group group, unsigned code, bool rising) {
  const std::uint32_t cr2 = regs_[kCr2];
  const bool injected = group == Group::Injected;
  const unsigned polarity = (injected ? kCr2Jexten : kCr2Exten).get(cr2);
  if ((injected ? kCr2Jextsel : kCr2Extsel).get(cr2) != code) return;
  // EXTEN: 01 rising, 10 falling, 11 both edges.
  if (!(polarity & (rising ? 1u : 2u))) return;
  if (!(cr2 & kCr2Adon)) return;
  trigger(group);
}

void AdcUnit::dma_last_transfer() {
  if (!(regs_[kCr2] & kCr2Dds)) dma_done_ = true;
}

void AdcUnit::trigger(Group group) {
  const std::uint32_t cr1 = regs_[kCr1];
  if (group == Group::Regular) {
    // OVR set: further regular triggers are ignored until it is cleared. A trigger while the
    // group converts is ignored, except between the bursts of discontinuous mode.
    if (regs_[kSr] & kSrOvr) return;
    if (regular_due_ && burst_left_ > 0) return;
    const bool disc = (cr1 & kCr1Discen) && (cr1 & kCr1Scan);
    if (!regular_due_ && !disc) regular_rank_ = 0;
    regular_due_ = true;
    burst_left_ = disc ? kCr1Discnum.get(cr1) + 1 : regular_length() - regular_rank_;
  } else {
    if (injected_due_) return;
    injected_due_ = true;
    // A regular conversion under way is stopped and made again after the injected ones.
    if (current_ && current_->group == Group::Regular) {
      if (event_) owner_.scheduler_.cancel(*event_);
      event_.reset();
      current_.reset();
    }
  }
  schedule();
}

void AdcUnit::schedule() {
  if (current_ || event_ || adcclk_.hz() == 0) return;
  if (!injected_due_ && !regular_due_) return;
  const Group group = injected_due_ ? Group::Injected : Group::Regular;
  std::uint64_t edge = next_edge();
  const Time now = owner_.scheduler_.now();
  if (ready_at_ > now) {
    owner_.notice_once(name_ + " tSTAB", name_ +
                                             ": a conversion was started within tSTAB (2 us) of ADON; it starts once "
                                             "the converter is stable");
    edge = std::max(edge, adcclk_.count(ready_at_) + 1);
  }
  const auto at = cycle_time(edge);
  if (!at) return;
  if (*at == now) return start(group);
  event_starts_ = true;
  event_ = owner_.scheduler_.at(*at, [this, group] {
    event_.reset();
    start(group);
  });
}

void AdcUnit::start(Group group) {
  std::uint32_t& cr2 = regs_[kCr2];
  const bool injected = group == Group::Injected;
  // "SWSTART ... cleared by hardware as soon as the conversion starts"; STRT or JSTRT set.
  cr2 &= ~(injected ? kCr2Jswstart : kCr2Swstart);
  regs_[kSr] |= injected ? kSrJstrt : kSrStrt;
  const unsigned rank = injected ? injected_rank_ : regular_rank_;
  const unsigned channel = injected ? injected_channel(rank) : regular_channel(rank);
  const std::uint64_t sampling = sampling_cycles(channel);
  const std::uint64_t first = adcclk_.count(owner_.scheduler_.now());
  const auto sample = cycle_time(first + sampling);
  const std::uint64_t hz = adcclk_.hz();
  if (index_ == 0 && (channel == kVrefintChannel || channel == kSensorChannel) && hz != 0 &&
      sampling * kS / hz < kInternalSampling)
    owner_.notice_once("internal sampling",
                       name_ + ": channel " + std::to_string(channel) +
                           " sampled for less than the 10 us the datasheet asks for the internal channels");
  current_ =
      Conversion{group, rank, channel, sample.value_or(owner_.scheduler_.now()), first + sampling + resolution_bits()};
  schedule_end();
  update();
}

void AdcUnit::finish() {
  if (!current_) return;
  const Conversion c = *current_;
  current_.reset();
  const std::uint32_t code = convert(c.channel, c.sample);
  if (c.group == Group::Regular)
    finish_regular(c, code);
  else
    finish_injected(c, code);
  update();
  schedule();
}

void AdcUnit::finish_regular(const Conversion& c, std::uint32_t code) {
  const std::uint32_t cr1 = regs_[kCr1], cr2 = regs_[kCr2];
  std::uint32_t& sr = regs_[kSr];
  // Overrun (RM0385 15.8.1): a result comes while the last one is still unread, with the
  // detection on (DMA set and its requests still coming, or EOCS). The new result is lost, OVR
  // set, the regular group stops; it takes triggers again once OVR is cleared.
  if (unread_ && overrun_detection()) {
    sr |= kSrOvr;
    regular_due_ = false;
    burst_left_ = 0;
    regular_rank_ = 0;
    return;
  }
  const unsigned bits = resolution_bits();
  std::uint32_t dr = code;
  if (cr2 & kCr2Align) dr = bits == 6 ? code << 2 : code << (16 - bits);  // 6 bits: byte-aligned
  regs_[kDr] = dr & 0xFFFF;
  unread_ = true;
  if (cr1 & kCr1Awden) watchdog(c.channel, code);
  const bool scan = (cr1 & kCr1Scan) != 0;
  const unsigned length = scan ? regular_length() : 1;
  regular_rank_ = c.rank + 1;
  if (burst_left_ > 0) --burst_left_;
  const bool sequence_end = regular_rank_ >= length;
  // EOCS 1: EOC at every regular conversion; 0: at the end of each sequence.
  if ((cr2 & kCr2Eocs) || sequence_end) sr |= kSrEoc;
  if ((cr2 & kCr2Dma) && !dma_done_) dma_request_.raise();
  if (sequence_end) {
    regular_rank_ = 0;
    // JAUTO: the injected group follows every regular sequence.
    if (cr1 & kCr1Jauto) injected_due_ = true;
    const bool disc = (cr1 & kCr1Discen) && scan;
    if (!(cr2 & kCr2Cont) || disc) {
      regular_due_ = false;
      burst_left_ = 0;
    } else {
      burst_left_ = length;
    }
  } else if (burst_left_ == 0) {
    regular_due_ = false;  // discontinuous: the next burst waits for the next trigger
  }
}

void AdcUnit::finish_injected(const Conversion& c, std::uint32_t code) {
  const std::uint32_t cr1 = regs_[kCr1], cr2 = regs_[kCr2];
  if (cr1 & kCr1Jawden) watchdog(c.channel, code);
  // JDRx: the result less JOFRx, signed; right-aligned with its sign extended, left-aligned
  // from bit 14 down (the sign in bit 15), the 6-bit result byte-aligned (from bit 6).
  const std::int32_t offset = static_cast<std::int32_t>(kJofrFields[0].get(regs_[kJofr1 + 4 * c.rank]));
  const std::int32_t v = static_cast<std::int32_t>(code) - offset;
  const unsigned bits = resolution_bits();
  const std::int32_t aligned = !(cr2 & kCr2Align) ? v : bits == 6 ? v * 2 : v * (1 << (15 - bits));
  regs_[kJdr1 + 4 * c.rank] = static_cast<std::uint32_t>(aligned) & 0xFFFF;
  const unsigned length = (cr1 & kCr1Scan) ? injected_length() : 1;
  injected_rank_ = c.rank + 1;
  const bool end = injected_rank_ >= length;
  if (end) {
    injected_rank_ = 0;
    regs_[kSr] |= kSrJeoc;
    injected_due_ = false;
  } else if (cr1 & kCr1Jdiscen) {
    injected_due_ = false;  // one channel a trigger
  }
  // With JAUTO and CONT the regular group, still due, goes on after it.
}

unsigned AdcUnit::resolution_bits() const {
  static constexpr unsigned kBits[4] = {12, 10, 8, 6};
  return kBits[kCr1Res.get(regs_[kCr1])];
}

std::uint64_t AdcUnit::sampling_cycles(unsigned channel) const {
  if (channel > 18) return kSamplingCycles[0];
  const std::uint32_t reg = channel >= 10 ? regs_[kSmpr1] : regs_[kSmpr2];
  const unsigned shift = 3 * (channel >= 10 ? channel - 10 : channel);
  return kSamplingCycles[(reg >> shift) & 7];
}

unsigned AdcUnit::regular_length() const { return kSqr1L.get(regs_[kSqr1]) + 1; }
unsigned AdcUnit::injected_length() const { return kJsqrJl.get(regs_[kJsqr]) + 1; }

unsigned AdcUnit::regular_channel(unsigned rank) const {
  // SQ1..SQ6 in SQR3, SQ7..SQ12 in SQR2, SQ13..SQ16 in SQR1, five bits each.
  const std::uint32_t reg = rank < 6 ? regs_[kSqr3] : rank < 12 ? regs_[kSqr2] : regs_[kSqr1];
  return (reg >> (5 * (rank % 6))) & 0x1F;
}

unsigned AdcUnit::injected_channel(unsigned rank) const {
  // "When JL < 3, the sequence is JSQ(4 - JL) .. JSQ4": rank 0 is JSQ(4 - JL).
  const unsigned jsq = 3 - kJsqrJl.get(regs_[kJsqr]) + rank;  // 0-based JSQ index
  return (regs_[kJsqr] >> (5 * jsq)) & 0x1F;
}

std::uint32_t AdcUnit::convert(unsigned channel, Time t) {
  double volts = 0;
  if (channel < kPinChannels) {
    if (const AnalogSource* in = owner_.inputs_[index_][channel]) volts = in->volts(t);
  } else if (channel <= kSensorChannel) {
    volts = owner_.internal_volts(index_, channel);
  } else {
    owner_.notice_once(name_ + " channel",
                       name_ + ": channel " + std::to_string(channel) + " does not exist (0..18); it converts 0 V");
  }
  // The ideal converter: code = V / VREF+ x 2^N, rounded (its transitions half an LSB apart
  // from 0), within 0 .. 2^N - 1.
  const unsigned bits = resolution_bits();
  const double full = static_cast<double>(1u << bits);
  const double vref = owner_.supply_.vref;
  const double x = vref > 0 ? std::round(volts / vref * full) : 0;
  return static_cast<std::uint32_t>(std::clamp(x, 0.0, full - 1));
}

void AdcUnit::watchdog(unsigned channel, std::uint32_t code) {
  const std::uint32_t cr1 = regs_[kCr1];
  if ((cr1 & kCr1Awdsgl) && kCr1Awdch.get(cr1) != channel) return;
  // The thresholds are 12-bit values compared before alignment; a result of fewer bits is
  // compared as its 12-bit value (its low bits 0).
  const std::uint32_t v = code << (12 - resolution_bits());
  if (v > kHtrFields[0].get(regs_[kHtr]) || v < kLtrFields[0].get(regs_[kLtr])) regs_[kSr] |= kSrAwd;
}

bool AdcUnit::overrun_detection() const {
  // RM0385: "the OVR detection is enabled only when DMA = 1 or EOCS = 1". With DDS 0 after the
  // DMA's last transfer no request comes any more, and the model takes the detection as off
  // with them (the conversions that follow are no DMA transfer lost).
  const std::uint32_t cr2 = regs_[kCr2];
  return ((cr2 & kCr2Dma) && !dma_done_) || (cr2 & kCr2Eocs);
}

void AdcUnit::update() { owner_.update_irq(); }

// --- the block ---

const Adc::Table Adc::kTable = {{
    {kCsr, "CSR", 0, kCsrFields},
    {kCcr, "CCR", 0, kCcrFields, &Adc::write_ccr},
    {kCdr, "CDR", 0, kCdrFields},
}};

Adc::Adc(Scheduler& scheduler, AnalogSupply supply)
    : scheduler_(scheduler), supply_(supply), regs_(kTable, kSize - kCommon) {
  for (unsigned n = 0; n < kUnitCount; ++n) {
    units_[n] = std::make_unique<AdcUnit>(*this, n);
    clocks_[n].subscribe([this, n](std::uint64_t) { units_[n]->clock_changed(); });
    dma_last_[n].subscribe([this, n](bool high) {
      if (high) units_[n]->dma_last_transfer();
    });
  }
  for (unsigned g = 0; g < 2; ++g)
    for (unsigned code = 0; code < 16; ++code)
      triggers_[g][code].subscribe([this, g, code](bool level) {
        for (auto& u : units_) u->external_edge(g ? AdcUnit::Group::Injected : AdcUnit::Group::Regular, code, level);
      });
}

AdcUnit& Adc::unit(unsigned n) {
  if (n >= kUnitCount) throw std::out_of_range("no ADC" + std::to_string(n + 1) + " (ADC1..ADC3)");
  return *units_[n];
}

Clock& Adc::clock_input(unsigned n) {
  unit(n);
  return clocks_[n];
}

Line& Adc::dma_request(unsigned n) { return unit(n).dma_request(); }

Line& Adc::dma_last_transfer_input(unsigned n) {
  unit(n);
  return dma_last_[n];
}

void Adc::set_input(unsigned n, unsigned channel, const AnalogSource* source) {
  unit(n);
  if (channel >= kPinChannels)
    throw std::out_of_range("ADC channel " + std::to_string(channel) + ": pins are IN0..IN15");
  inputs_[n][channel] = source;
}

Line& Adc::trigger_input(AdcUnit::Group group, unsigned code) {
  if (code >= 16) throw std::out_of_range("ADC trigger " + std::to_string(code) + " (0..15)");
  return triggers_[group == AdcUnit::Group::Injected][code];
}

void Adc::wire_trigger(AdcUnit::Group group, unsigned code) {
  trigger_input(group, code);
  wired_[group == AdcUnit::Group::Injected][code] = true;
}

std::string_view Adc::trigger_name(AdcUnit::Group group, unsigned code) {
  return group == AdcUnit::Group::Injected ? kInjectedTriggers[code & 15] : kRegularTriggers[code & 15];
}

void Adc::check_trigger(unsigned n, AdcUnit::Group group, unsigned code) {
  if (wired_[group == AdcUnit::Group::Injected][code & 15]) return;
  const bool injected = group == AdcUnit::Group::Injected;
  const std::string field = injected ? "JEXTSEL" : "EXTSEL";
  const std::string name(trigger_name(group, code));
  notice_once(field + name, "ADC" + std::to_string(n + 1) + "_CR2." + field + " " + std::to_string(code) + " (" + name +
                                ") is not modelled: nothing drives that trigger (the timers' " +
                                "capture/compare outputs are not modelled), so no conversion starts from it");
}

bool Adc::read_is_stable(std::uint32_t offset) const {
  // A read of DR clears EOC and the DMA request; every other register changes in events and
  // writes only.
  return offset >= kCommon || offset % kUnitStride != kDr;
}

std::uint32_t Adc::read(std::uint32_t offset) {
  if (offset < kCommon) {
    const unsigned n = offset / kUnitStride;
    if (!clocked(n)) return 0;
    return units_[n]->read(offset % kUnitStride);
  }
  if (!clocked(0) && !clocked(1) && !clocked(2)) return 0;
  if (offset - kCommon == kCsr) {
    regs_[kCsr] = units_[0]->status() | (units_[1]->status() << 8) | (units_[2]->status() << 16);
  } else if (offset - kCommon == kCdr && (kCcrMulti.get(regs_[kCcr]) != 0)) {
    notice_once("CDR", "CDR is not modelled (the multi-ADC modes): it reads 0");
  }
  return regs_.read(*this, offset - kCommon);
}

void Adc::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset < kCommon) {
    const unsigned n = offset / kUnitStride;
    if (clocked(n)) units_[n]->write(offset % kUnitStride, value, mask);
    return;
  }
  if (!clocked(0) && !clocked(1) && !clocked(2)) return;
  regs_.write(*this, offset - kCommon, value, mask);
}

std::string_view Adc::register_name(std::uint32_t offset) const {
  if (offset < kCommon) return units_[offset / kUnitStride]->register_name(offset % kUnitStride);
  return regs_.name_at(offset - kCommon);
}

void Adc::write_ccr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  const std::uint32_t ccr = regs_[kCcr];
  if ((ccr & kCcrVbate) && (ccr & kCcrTsvrefe))
    notice_once("VBATE TSVREFE",
                "CCR: VBATE and TSVREFE both set; the manual asks to clear TSVREFE: channel 18 converts VBAT");
  if ((old ^ ccr) & kCcrAdcpre)
    for (auto& u : units_) u->clock_changed();
}

void Adc::reset() {
  regs_.reset();
  for (auto& u : units_) u->reset();
  update_irq();
}

std::uint64_t Adc::adcclk_hz(unsigned n) const {
  // ADCPRE: PCLK2 / 2, 4, 6 or 8.
  return clocks_[n].hz() / (2 * (kCcrAdcpre.get(regs_[kCcr]) + 1));
}

double Adc::internal_volts(unsigned n, unsigned channel) {
  if (n != 0) {
    notice_once("internal ADC" + std::to_string(n + 1),
                "ADC" + std::to_string(n + 1) + ": channels 16..18 are ADC1's internal ones; it converts 0 V");
    return 0;
  }
  const std::uint32_t ccr = regs_[kCcr];
  if (channel == kVrefintChannel) return (ccr & kCcrTsvrefe) ? kVrefint : 0;
  if (channel == kSensorChannel) {
    // "If both VBATE and TSVREFE are set, only the VBAT conversion is performed."
    if (ccr & kCcrVbate) return supply_.vbat / kVbatDivider;
    if (ccr & kCcrTsvrefe) return kSensorV25 + kSensorSlope * (supply_.temperature - 25.0);
  }
  return 0;  // IN16 is not connected on this part
}

void Adc::update_irq() {
  bool any = false;
  for (const auto& u : units_) any = any || u->irq();
  irq_.set(any);
}

}  // namespace sim::periph
