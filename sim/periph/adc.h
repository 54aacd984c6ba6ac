// ADC: the three 12-bit analogue-to-digital converters of the STM32F746 and their common
// registers (RM0385 section 15), one 1 KB block: ADC1 at +0x000, ADC2 at +0x100, ADC3 at +0x200,
// the common registers at +0x300.
//
// Each converter is powered by ADON and converts after the datasheet's stabilisation time. A
// conversion starts at the ADCCLK edge after its trigger (SWSTART, JSWSTART, or an edge of the
// external trigger EXTSEL/JEXTSEL selects with the polarity of EXTEN/JEXTEN), samples its input
// for the channel's SMPx cycles and converts for 12, 10, 8 or 6 more (RES); ADCCLK is PCLK2 / 2,
// 4, 6 or 8 (ADC_CCR ADCPRE). The regular group (SQR1-3, L) converts one channel, or with SCAN
// its whole sequence, once or again and again (CONT), or DISCNUM + 1 channels per trigger
// (DISCEN); the result goes to DR, aligned (ALIGN) in the resolution's bits, with EOC after each
// conversion (EOCS) or each sequence, the DMA request after each (DMA, DDS), and OVR when a result
// is lost. The injected group (JSQR) interrupts it, converts into JDR1..4 less its offsets
// (JOFRx), with JEOC at its end; JAUTO runs it after every regular sequence. The analogue
// watchdog (AWDEN, JAWDEN, AWDSGL, AWDCH) flags a result outside LTR..HTR. ADC1's channels 17
// and 18 are the internal reference (VREFINT) and the temperature sensor with TSVREFE, or VBAT / 4
// with VBATE; the other channels are the board's pins (`set_input`).
//
// Each converter's registers are reached while its clock (`clock_input(n)`: PCLK2 behind
// ADCxEN) runs, the common ones while any does. The multi-ADC modes (CCR MULTI, DELAY, and their
// DMA modes) are kept and reported once when used: the converters run on their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <memory>
#include <string_view>
#include <tuple>

#include "core/ports.h"
#include "periph/analog.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/period_counter.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace adc {
inline constexpr unsigned kUnitCount = 3;
inline constexpr std::uint32_t kUnitStride = 0x100;  // ADC1, ADC2, ADC3
inline constexpr std::uint32_t kCommon = 0x300;

// Each converter's registers (RM0385 15.13.x), from its base.
inline constexpr std::uint32_t kSr = 0x00;
inline constexpr std::uint32_t kCr1 = 0x04;
inline constexpr std::uint32_t kCr2 = 0x08;
inline constexpr std::uint32_t kSmpr1 = 0x0C;
inline constexpr std::uint32_t kSmpr2 = 0x10;
inline constexpr std::uint32_t kJofr1 = 0x14;  // JOFR1..4 at 0x14..0x20
inline constexpr std::uint32_t kHtr = 0x24;
inline constexpr std::uint32_t kLtr = 0x28;
inline constexpr std::uint32_t kSqr1 = 0x2C;
inline constexpr std::uint32_t kSqr2 = 0x30;
inline constexpr std::uint32_t kSqr3 = 0x34;
inline constexpr std::uint32_t kJsqr = 0x38;
inline constexpr std::uint32_t kJdr1 = 0x3C;  // JDR1..4 at 0x3C..0x48
inline constexpr std::uint32_t kDr = 0x4C;
// The common registers, from kCommon.
inline constexpr std::uint32_t kCsr = 0x00;
inline constexpr std::uint32_t kCcr = 0x04;
inline constexpr std::uint32_t kCdr = 0x08;

using enum Access;
// SR (reset 0): the flags, cleared by writing 0.
inline constexpr Field kSrAwd = flag("AWD", 0, ClearOnZero);
inline constexpr Field kSrEoc = flag("EOC", 1, ClearOnZero);
inline constexpr Field kSrJeoc = flag("JEOC", 2, ClearOnZero);
inline constexpr Field kSrJstrt = flag("JSTRT", 3, ClearOnZero);
inline constexpr Field kSrStrt = flag("STRT", 4, ClearOnZero);
inline constexpr Field kSrOvr = flag("OVR", 5, ClearOnZero);
inline constexpr std::array kSrFields = {kSrAwd, kSrEoc, kSrJeoc, kSrJstrt, kSrStrt, kSrOvr};
// CR1 (reset 0).
inline constexpr Field kCr1Awdch = bits("AWDCH", 4, 0);
inline constexpr Field kCr1Eocie = flag("EOCIE", 5);
inline constexpr Field kCr1Awdie = flag("AWDIE", 6);
inline constexpr Field kCr1Jeocie = flag("JEOCIE", 7);
inline constexpr Field kCr1Scan = flag("SCAN", 8);
inline constexpr Field kCr1Awdsgl = flag("AWDSGL", 9);
inline constexpr Field kCr1Jauto = flag("JAUTO", 10);
inline constexpr Field kCr1Discen = flag("DISCEN", 11);
inline constexpr Field kCr1Jdiscen = flag("JDISCEN", 12);
inline constexpr Field kCr1Discnum = bits("DISCNUM", 15, 13);
inline constexpr Field kCr1Jawden = flag("JAWDEN", 22);
inline constexpr Field kCr1Awden = flag("AWDEN", 23);
inline constexpr Field kCr1Res = bits("RES", 25, 24);  // 00 12 bits, 01 10, 10 8, 11 6
inline constexpr Field kCr1Ovrie = flag("OVRIE", 26);
inline constexpr std::array kCr1Fields = {kCr1Awdch,  kCr1Eocie, kCr1Awdie,  kCr1Jeocie,  kCr1Scan,
                                          kCr1Awdsgl, kCr1Jauto, kCr1Discen, kCr1Jdiscen, kCr1Discnum,
                                          kCr1Jawden, kCr1Awden, kCr1Res,    kCr1Ovrie};
// CR2 (reset 0). SWSTART and JSWSTART are set by software and cleared by the hardware as the
// conversion starts.
inline constexpr Field kCr2Adon = flag("ADON", 0);
inline constexpr Field kCr2Cont = flag("CONT", 1);
inline constexpr Field kCr2Dma = flag("DMA", 8);
inline constexpr Field kCr2Dds = flag("DDS", 9);
inline constexpr Field kCr2Eocs = flag("EOCS", 10);
inline constexpr Field kCr2Align = flag("ALIGN", 11);  // 1: left
inline constexpr Field kCr2Jextsel = bits("JEXTSEL", 19, 16);
inline constexpr Field kCr2Jexten = bits("JEXTEN", 21, 20);  // 00 none, 01 rising, 10 falling, 11 both
inline constexpr Field kCr2Jswstart = flag("JSWSTART", 22);
inline constexpr Field kCr2Extsel = bits("EXTSEL", 27, 24);
inline constexpr Field kCr2Exten = bits("EXTEN", 29, 28);
inline constexpr Field kCr2Swstart = flag("SWSTART", 30);
inline constexpr std::array kCr2Fields = {kCr2Adon,    kCr2Cont,   kCr2Dma,      kCr2Dds,    kCr2Eocs,  kCr2Align,
                                          kCr2Jextsel, kCr2Jexten, kCr2Jswstart, kCr2Extsel, kCr2Exten, kCr2Swstart};
// SMPR1: SMP10..SMP18, SMPR2: SMP0..SMP9, three bits a channel: 3, 15, 28, 56, 84, 112, 144 or
// 480 cycles.
inline constexpr std::array kSmpr1Fields = {bits("SMP10", 2, 0),   bits("SMP11", 5, 3),   bits("SMP12", 8, 6),
                                            bits("SMP13", 11, 9),  bits("SMP14", 14, 12), bits("SMP15", 17, 15),
                                            bits("SMP16", 20, 18), bits("SMP17", 23, 21), bits("SMP18", 26, 24)};
inline constexpr std::array kSmpr2Fields = {
    bits("SMP0", 2, 0),   bits("SMP1", 5, 3),   bits("SMP2", 8, 6),   bits("SMP3", 11, 9),  bits("SMP4", 14, 12),
    bits("SMP5", 17, 15), bits("SMP6", 20, 18), bits("SMP7", 23, 21), bits("SMP8", 26, 24), bits("SMP9", 29, 27)};
inline constexpr std::array kJofrFields = {bits("JOFFSET", 11, 0)};
inline constexpr std::array kHtrFields = {bits("HT", 11, 0)};  // reset 0x0FFF
inline constexpr std::array kLtrFields = {bits("LT", 11, 0)};
// SQR1..3: the regular sequence, five bits a rank, SQ1 in SQR3's low bits; L + 1 conversions.
inline constexpr Field kSqr1L = bits("L", 23, 20);
inline constexpr std::array kSqr1Fields = {bits("SQ13", 4, 0), bits("SQ14", 9, 5), bits("SQ15", 14, 10),
                                           bits("SQ16", 19, 15), kSqr1L};
inline constexpr std::array kSqr2Fields = {bits("SQ7", 4, 0),    bits("SQ8", 9, 5),    bits("SQ9", 14, 10),
                                           bits("SQ10", 19, 15), bits("SQ11", 24, 20), bits("SQ12", 29, 25)};
inline constexpr std::array kSqr3Fields = {bits("SQ1", 4, 0),   bits("SQ2", 9, 5),   bits("SQ3", 14, 10),
                                           bits("SQ4", 19, 15), bits("SQ5", 24, 20), bits("SQ6", 29, 25)};
// JSQR: JL + 1 injected conversions; with JL < 3 the sequence is the last JL + 1 of JSQ1..4.
inline constexpr Field kJsqrJl = bits("JL", 21, 20);
inline constexpr std::array kJsqrFields = {bits("JSQ1", 4, 0), bits("JSQ2", 9, 5), bits("JSQ3", 14, 10),
                                           bits("JSQ4", 19, 15), kJsqrJl};
inline constexpr std::array kJdrFields = {bits("JDATA", 15, 0, ReadOnly)};
inline constexpr std::array kDrFields = {bits("DATA", 15, 0, ReadOnly)};

// CSR: each converter's SR flags (ADC1 at bits 5:0, ADC2 at 13:8, ADC3 at 21:16), read-only.
inline constexpr std::array kCsrFields = {bits("ADC1", 5, 0, ReadOnly), bits("ADC2", 13, 8, ReadOnly),
                                          bits("ADC3", 21, 16, ReadOnly)};
// CCR (reset 0).
inline constexpr Field kCcrMulti = bits("MULTI", 4, 0).not_modelled();  // dual and triple modes
inline constexpr Field kCcrDelay = bits("DELAY", 11, 8).not_modelled();
inline constexpr Field kCcrDds = flag("DDS", 13).not_modelled();
inline constexpr Field kCcrDma = bits("DMA", 15, 14).not_modelled();
inline constexpr Field kCcrAdcpre = bits("ADCPRE", 17, 16);  // PCLK2 / 2, 4, 6, 8
inline constexpr Field kCcrVbate = flag("VBATE", 22);
inline constexpr Field kCcrTsvrefe = flag("TSVREFE", 23);
inline constexpr std::array kCcrFields = {kCcrMulti, kCcrDelay, kCcrDds, kCcrDma, kCcrAdcpre, kCcrVbate, kCcrTsvrefe};
// CDR: the regular data of the dual and triple modes (not modelled: reads 0).
inline constexpr std::array kCdrFields = {bits("DATA1", 15, 0, ReadOnly), bits("DATA2", 31, 16, ReadOnly)};

// The internal channels of ADC1 (RM0385 15.10, 15.11).
inline constexpr unsigned kVrefintChannel = 17;
inline constexpr unsigned kSensorChannel = 18;  // the temperature sensor, or VBAT / 4 with VBATE
inline constexpr unsigned kPinChannels = 16;    // IN0..IN15

// Datasheet DS10916 typical values: VREFINT 1.21 V (1.18..1.24); the temperature sensor's V25
// 0.76 V and average slope 2.5 mV/degree; VBAT through a bridge that divides it by 4.
inline constexpr double kVrefint = 1.21;
inline constexpr double kSensorV25 = 0.76;
inline constexpr double kSensorSlope = 0.0025;
inline constexpr double kVbatDivider = 4;
}  // namespace adc

class Adc;

// One of the three converters (ADC1..3): its registers and its conversions.
class AdcUnit {
 public:
  enum class Group { Regular, Injected };

  AdcUnit(Adc& owner, unsigned index);
  AdcUnit(const AdcUnit&) = delete;
  AdcUnit& operator=(const AdcUnit&) = delete;
  ~AdcUnit();

  std::uint32_t read(std::uint32_t offset);
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask);
  std::string_view register_name(std::uint32_t offset) const { return regs_.name_at(offset); }
  void reset();

  // ADCCLK may have changed (this converter's bus clock, or ADCPRE).
  void clock_changed();
  // An edge of external trigger `code` of `group`: a trigger when EXTSEL/JEXTSEL selects it with
  // the edge EXTEN/JEXTEN asks for.
  void external_edge(Group group, unsigned code, bool rising);
  void dma_last_transfer();

  std::uint32_t status() const;  // SR
  bool irq() const;
  Line& dma_request() { return dma_request_; }

  // For the register file.
  void report_unmodelled(std::string_view reg, std::uint32_t offset, const Field& field);

 private:
  static constexpr std::size_t kRegisterCount = 20;
  using Table = std::array<Register<AdcUnit>, kRegisterCount>;
  static const Table kTable;

  struct Conversion {
    Group group;
    unsigned rank;  // in its sequence
    unsigned channel;
    Time sample;        // the end of the sampling phase: the voltage converted
    std::uint64_t end;  // the ADCCLK cycle at which it ends
  };

  void write_sr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void read_dr();

  // --- ADCCLK ---
  // When ADCCLK cycle c (counted from power-on) ends; the first edge at or after now.
  std::optional<Time> cycle_time(std::uint64_t c) const { return adcclk_.time_of(c); }
  std::uint64_t next_edge() const;

  // --- the conversions ---
  void trigger(Group group);
  void power(bool on);
  void stop();
  void schedule();  // starts the next conversion due, at the next edge
  void start(Group group);
  void schedule_end();  // the event at the current conversion's end, while ADCCLK runs
  void finish();
  void finish_regular(const Conversion& c, std::uint32_t code);
  void finish_injected(const Conversion& c, std::uint32_t code);
  unsigned resolution_bits() const;
  std::uint64_t sampling_cycles(unsigned channel) const;
  unsigned regular_length() const;
  unsigned injected_length() const;
  unsigned regular_channel(unsigned rank) const;
  unsigned injected_channel(unsigned rank) const;
  std::uint32_t convert(unsigned channel, Time t);
  void watchdog(unsigned channel, std::uint32_t code);
  bool overrun_detection() const;
  void update();  // the interrupt and DMA lines, the owner's outputs

  Adc& owner_;
  unsigned index_;
  std::string name_;
  RegisterFile<AdcUnit, kRegisterCount> regs_;
  Line dma_request_;

  PeriodCounter adcclk_;  // ADCCLK's cycles since power-on
  Time ready_at_ = 0;     // the end of the stabilisation time after ADON

  std::optional<Conversion> current_;
  std::optional<Scheduler::EventId> event_;
  bool event_starts_ = false;  // the pending event starts a conversion (else ends one)
  // The regular group: a sequence (or a discontinuous burst) to convert, the next rank, the
  // conversions left in the burst.
  bool regular_due_ = false;
  unsigned regular_rank_ = 0;
  unsigned burst_left_ = 0;
  // The injected group.
  bool injected_due_ = false;
  unsigned injected_rank_ = 0;
  bool unread_ = false;    // DR holds a result not read yet
  bool dma_done_ = false;  // DDS 0: the DMA made its last transfer
};

class Adc final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  Adc(Scheduler& scheduler, AnalogSupply supply = {});
  Adc(const Adc&) = delete;
  Adc& operator=(const Adc&) = delete;

  std::string_view name() const override { return "ADC"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  bool read_is_stable(std::uint32_t offset) const override;
  std::string_view register_name(std::uint32_t offset) const;
  // The peripheral reset (RCC APB2RSTR ADCRST resets all three) or a system reset.
  void reset() override;

  // --- inputs ---
  // Converter n's (0..2 for ADC1..3) bus clock: PCLK2 while its RCC enable bit is set.
  Clock& clock_input(unsigned n);
  // Pin channel `channel` (0..15) of converter n reads `source` (null: nothing, 0 V).
  void set_input(unsigned n, unsigned channel, const AnalogSource* source);
  // External trigger `code` (0..15) of the regular (EXTSEL) or injected (JEXTSEL) group, shared
  // by the three converters; the chip connects the sources it has and calls `wire_trigger`.
  Line& trigger_input(AdcUnit::Group group, unsigned code);
  void wire_trigger(AdcUnit::Group group, unsigned code);
  // The source of trigger `code` as the manual names it ("TIM2_TRGO", "EXTI11", "reserved").
  static std::string_view trigger_name(AdcUnit::Group group, unsigned code);
  // The DMA's end of transfer for converter n (with DDS 0 no request follows it).
  Line& dma_last_transfer_input(unsigned n);

  // --- outputs ---
  Line& irq_output() { return irq_; }  // the shared ADC interrupt (NVIC line 18)
  Line& dma_request(unsigned n);       // converter n's DMA request
  // The ports the chip connects from its tables (periph::Device): the interrupt on the row's one
  // line, each converter's DMA request under its instance (ADC1, ADC2, ADC3), with the DMA's end
  // of transfer back to it.
  Line* nvic_request(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
  DmaEnds dma_request(std::string_view instance, std::string_view request) override {
    for (unsigned n = 0; n < adc::kUnitCount; ++n)
      if (request.empty() && instance == "ADC" + std::to_string(n + 1))
        return {&dma_request(n), nullptr, &dma_last_transfer_input(n)};
    return {};
  }

  // The common registers' fields, reported at their address in the block (for the register file).
  void report_unmodelled(std::string_view reg, std::uint32_t offset, const Field& field) {
    Device::report_unmodelled(reg, adc::kCommon + offset, field);
  }

  const AnalogSupply& supply() const { return supply_; }
  void set_supply(const AnalogSupply& supply) { supply_ = supply; }

 private:
  friend class AdcUnit;
  static constexpr std::size_t kCommonCount = 3;
  using Table = std::array<Register<Adc>, kCommonCount>;
  static const Table kTable;

  void write_ccr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  AdcUnit& unit(unsigned n);
  bool clocked(unsigned n) const { return clocks_[n].hz() != 0; }
  std::uint64_t adcclk_hz(unsigned n) const;
  double internal_volts(unsigned n, unsigned channel);
  void check_trigger(unsigned n, AdcUnit::Group group, unsigned code);
  void update_irq();
  using Device::notice_once;

  Scheduler& scheduler_;
  AnalogSupply supply_;
  RegisterFile<Adc, kCommonCount> regs_;
  std::array<Clock, adc::kUnitCount> clocks_{Clock{"ADC1 bus clock"}, Clock{"ADC2 bus clock"}, Clock{"ADC3 bus clock"}};
  std::array<std::array<const AnalogSource*, adc::kPinChannels>, adc::kUnitCount> inputs_{};
  std::array<std::array<Line, 16>, 2> triggers_;
  std::array<std::array<bool, 16>, 2> wired_{};
  std::array<Line, adc::kUnitCount> dma_last_;
  Line irq_{"ADC"};
  std::array<std::unique_ptr<AdcUnit>, adc::kUnitCount> units_;
};

}  // namespace sim::periph
