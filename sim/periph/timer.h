// Timer: the time base of the STM32F746's timers (RM0385: advanced-control timers TIM1/TIM8,
// general-purpose timers TIM2-TIM5 and TIM9-TIM14, basic timers TIM6/TIM7); one class for all
// fourteen, parameterised by the timer's kind (which registers and fields it has, 16 or 32 bits).
//
// Time-base unit: the prescaler divides the timer clock (CK_INT, the RCC's timer clock of the
// timer's APB) by PSC + 1 into the counter clock; the counter counts up (0 .. ARR, then an
// overflow back to 0), down (ARR .. 0, then an underflow back to ARR) or centre-aligned (0 up to
// ARR: overflow, down to 0: underflow) where the timer has DIR and CMS. The repetition counter of
// TIM1/TIM8 lets only every (RCR + 1)-th overflow or underflow be an update event. At an update
// event (UEV) the preloaded PSC and, with ARPE, ARR take effect, REP_CNT reloads from RCR, UIF is
// set and, in one-pulse mode, CEN is cleared. UDIS suppresses the update event; EGR.UG
// re-initialises the counter and the prescaler and generates one, which sets UIF only while URS
// is 0. UIF with DIER.UIE drives the timer's update interrupt line. With DIER.UDE the same update
// events (those that would set UIF) raise the update DMA request, which stays up until the DMA
// acknowledges it ("TIMx and DMA": the request is cleared by the DMA's acknowledge) or UDE is
// cleared.
//
// Nothing ticks: the counter's state is kept at an anchor (a count of timer clock periods since
// the clock last changed frequency) and computed from virtual time on every access. The next
// update event that changes anything software can see (UIF rising, a preloaded value taking
// effect, OPM stopping the counter, a TRGO pulse) is a scheduled event at its exact time, recomputed after every
// write and clock change; the update events in between (UIF already set, nothing to load, no
// update DMA request) are passed over in the arithmetic.
//
// The master mode gives TRGO (and TRGO2) from UG, CNT_EN or the update event; an update event
// that pulses TRGO is always scheduled.
//
// Capture/compare, the output stage, the slave mode, the capture/compare and trigger
// DMA requests, the DMA burst registers (DCR, DMAR) and the break inputs are kept as registers
// and reported once when used (`not_modelled`).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace timer {
// Register offsets (RM0385, the register maps of the timer sections). A timer lacking a register
// reads 0 there and ignores writes, as at any reserved offset.
inline constexpr std::uint32_t kCr1 = 0x00;
inline constexpr std::uint32_t kCr2 = 0x04;
inline constexpr std::uint32_t kSmcr = 0x08;
inline constexpr std::uint32_t kDier = 0x0C;
inline constexpr std::uint32_t kSr = 0x10;
inline constexpr std::uint32_t kEgr = 0x14;
inline constexpr std::uint32_t kCcmr1 = 0x18;
inline constexpr std::uint32_t kCcmr2 = 0x1C;
inline constexpr std::uint32_t kCcer = 0x20;
inline constexpr std::uint32_t kCnt = 0x24;
inline constexpr std::uint32_t kPsc = 0x28;
inline constexpr std::uint32_t kArr = 0x2C;
inline constexpr std::uint32_t kRcr = 0x30;  // TIM1/TIM8
inline constexpr std::uint32_t kCcr1 = 0x34;
inline constexpr std::uint32_t kCcr2 = 0x38;
inline constexpr std::uint32_t kCcr3 = 0x3C;
inline constexpr std::uint32_t kCcr4 = 0x40;
inline constexpr std::uint32_t kBdtr = 0x44;  // TIM1/TIM8
inline constexpr std::uint32_t kDcr = 0x48;
inline constexpr std::uint32_t kDmar = 0x4C;
inline constexpr std::uint32_t kOr = 0x50;     // TIM2, TIM5, TIM11
inline constexpr std::uint32_t kCcmr3 = 0x54;  // TIM1/TIM8
inline constexpr std::uint32_t kCcr5 = 0x58;   // TIM1/TIM8
inline constexpr std::uint32_t kCcr6 = 0x5C;   // TIM1/TIM8

// Write locks (Timer::locked).
enum Lock : std::uint8_t {
  // CR1 DIR "is read only when the timer is configured in center-aligned mode": the hardware sets it.
  kWhileCentreAligned = 1,
  // CR1 CMS: "it is not allowed to switch from edge-aligned mode to center-aligned mode as long as
  // the counter is enabled". The chip's result is undefined; the model keeps the edge-aligned mode
  // (the write is lost), so that such code shows a mode that did not change rather than one that
  // happens to work. Enabling the counter and choosing the mode in one write is allowed (the lock
  // is judged on the state before the write).
  kEdgeAlignedWhileEnabled,
};

using enum Access;
// CR1 (reset 0). Basic timers have CEN, UDIS, URS, OPM, ARPE, UIFREMAP; TIM9-TIM14 add CKD;
// TIM1-TIM5 and TIM8 add DIR and CMS. The one-channel timers TIM10/11/13/14 are given OPM at the
// same bit as every other timer: their counter stops at the update event like the others'.
inline constexpr Field kCr1Cen = flag("CEN", 0);
inline constexpr Field kCr1Udis = flag("UDIS", 1);
inline constexpr Field kCr1Urs = flag("URS", 2);
inline constexpr Field kCr1Opm = flag("OPM", 3);
inline constexpr Field kCr1Dir = flag("DIR", 4).locked_by(kWhileCentreAligned);          // 1: counts down
inline constexpr Field kCr1Cms = bits("CMS", 6, 5).locked_by(kEdgeAlignedWhileEnabled);  // 00 edge, 01..11 centre
inline constexpr Field kCr1Arpe = flag("ARPE", 7);
inline constexpr Field kCr1Ckd = bits("CKD", 9, 8).not_modelled();  // sampling clock of filters and dead time
inline constexpr Field kCr1Uifremap = flag("UIFREMAP", 11);         // CNT bit 31 reads UIF
inline constexpr std::array kCr1UpDownFields = {kCr1Cen, kCr1Udis, kCr1Urs, kCr1Opm,     kCr1Dir,
                                                kCr1Cms, kCr1Arpe, kCr1Ckd, kCr1Uifremap};
inline constexpr std::array kCr1UpFields = {kCr1Cen, kCr1Udis, kCr1Urs, kCr1Opm, kCr1Arpe, kCr1Ckd, kCr1Uifremap};
inline constexpr std::array kCr1BasicFields = {kCr1Cen, kCr1Udis, kCr1Urs, kCr1Opm, kCr1Arpe, kCr1Uifremap};

// CR2: the master mode (TRGO, and TRGO2 on TIM1/TIM8) and the output stage's idle states. MMS
// (and MMS2) 000 reset: TRGO pulses at each EGR UG; 001 enable: TRGO is CNT_EN (CEN); 010
// update: TRGO pulses at each update event. The modes from the capture/compare unit (011 compare
// pulse, 1xx OCxREF) are reported when chosen: that unit is not modelled and TRGO stays low.
inline constexpr Field kCr2Mms = bits("MMS", 6, 4);
inline constexpr Field kCr2Mms2 = bits("MMS2", 23, 20);
inline constexpr unsigned kMasterReset = 0, kMasterEnable = 1, kMasterUpdate = 2;
inline constexpr unsigned kNoMasterMode = 16;  // a timer without that output
inline constexpr std::array kCr2BasicFields = {kCr2Mms};
inline constexpr std::array kCr2GeneralFields = {flag("CCDS", 3).not_modelled(), kCr2Mms,
                                                 flag("TI1S", 7).not_modelled()};
inline constexpr std::array kCr2AdvancedFields = {
    flag("CCPC", 0).not_modelled(),
    flag("CCUS", 2).not_modelled(),
    flag("CCDS", 3).not_modelled(),
    kCr2Mms,
    flag("TI1S", 7).not_modelled(),
    flag("OIS1", 8).not_modelled(),
    flag("OIS1N", 9).not_modelled(),
    flag("OIS2", 10).not_modelled(),
    flag("OIS2N", 11).not_modelled(),
    flag("OIS3", 12).not_modelled(),
    flag("OIS3N", 13).not_modelled(),
    flag("OIS4", 14).not_modelled(),
    flag("OIS5", 16).not_modelled(),
    flag("OIS6", 18).not_modelled(),
    kCr2Mms2,
};
// SMCR: slave mode and external clock. Any mode but "slave mode disabled" changes what the counter
// counts; the model keeps counting the internal clock.
inline constexpr std::array kSmcrFields = {
    bits("SMS", 2, 0).not_modelled(), flag("OCCS", 3).not_modelled(),    bits("TS", 6, 4).not_modelled(),
    flag("MSM", 7).not_modelled(),    bits("ETF", 11, 8).not_modelled(), bits("ETPS", 13, 12).not_modelled(),
    flag("ECE", 14).not_modelled(),   flag("ETP", 15).not_modelled(),    flag("SMS[3]", 16).not_modelled(),
};
inline constexpr std::array kSmcrTwoChannelFields = {bits("SMS", 2, 0).not_modelled(), bits("TS", 6, 4).not_modelled(),
                                                     flag("MSM", 7).not_modelled(), flag("SMS[3]", 16).not_modelled()};

// DIER: the update interrupt and the update DMA request are modelled (no capture/compare,
// trigger or break event ever happens, so their interrupts and DMA requests never come).
inline constexpr Field kDierUie = flag("UIE", 0);
inline constexpr Field kDierUde = flag("UDE", 8);
inline constexpr std::array kDierBasicFields = {kDierUie, kDierUde};
inline constexpr std::array kDierGeneralFields = {
    kDierUie,
    flag("CC1IE", 1).not_modelled(),
    flag("CC2IE", 2).not_modelled(),
    flag("CC3IE", 3).not_modelled(),
    flag("CC4IE", 4).not_modelled(),
    flag("TIE", 6).not_modelled(),
    kDierUde,
    flag("CC1DE", 9).not_modelled(),
    flag("CC2DE", 10).not_modelled(),
    flag("CC3DE", 11).not_modelled(),
    flag("CC4DE", 12).not_modelled(),
    flag("TDE", 14).not_modelled(),
};
inline constexpr std::array kDierAdvancedFields = {
    kDierUie,
    flag("CC1IE", 1).not_modelled(),
    flag("CC2IE", 2).not_modelled(),
    flag("CC3IE", 3).not_modelled(),
    flag("CC4IE", 4).not_modelled(),
    flag("COMIE", 5).not_modelled(),
    flag("TIE", 6).not_modelled(),
    flag("BIE", 7).not_modelled(),
    kDierUde,
    flag("CC1DE", 9).not_modelled(),
    flag("CC2DE", 10).not_modelled(),
    flag("CC3DE", 11).not_modelled(),
    flag("CC4DE", 12).not_modelled(),
    flag("COMDE", 13).not_modelled(),
    flag("TDE", 14).not_modelled(),
};
inline constexpr std::array kDierTwoChannelFields = {kDierUie, flag("CC1IE", 1).not_modelled(),
                                                     flag("CC2IE", 2).not_modelled(), flag("TIE", 6).not_modelled()};
inline constexpr std::array kDierOneChannelFields = {kDierUie, flag("CC1IE", 1).not_modelled()};

// SR: flags set by the hardware, cleared by writing 0 (rc_w0). Only UIF is ever set here.
inline constexpr Field kSrUif = flag("UIF", 0, ClearOnZero);
constexpr Field sr_flag(std::string_view name, unsigned bit) { return flag(name, bit, ClearOnZero).not_modelled(); }
inline constexpr std::array kSrBasicFields = {kSrUif};
inline constexpr std::array kSrGeneralFields = {
    kSrUif,
    sr_flag("CC1IF", 1),
    sr_flag("CC2IF", 2),
    sr_flag("CC3IF", 3),
    sr_flag("CC4IF", 4),
    sr_flag("TIF", 6),
    sr_flag("CC1OF", 9),
    sr_flag("CC2OF", 10),
    sr_flag("CC3OF", 11),
    sr_flag("CC4OF", 12),
};
inline constexpr std::array kSrAdvancedFields = {
    kSrUif,
    sr_flag("CC1IF", 1),
    sr_flag("CC2IF", 2),
    sr_flag("CC3IF", 3),
    sr_flag("CC4IF", 4),
    sr_flag("COMIF", 5),
    sr_flag("TIF", 6),
    sr_flag("BIF", 7),
    sr_flag("B2IF", 8),
    sr_flag("CC1OF", 9),
    sr_flag("CC2OF", 10),
    sr_flag("CC3OF", 11),
    sr_flag("CC4OF", 12),
    sr_flag("CC5IF", 16),
    sr_flag("CC6IF", 17),
};
inline constexpr std::array kSrTwoChannelFields = {
    kSrUif, sr_flag("CC1IF", 1), sr_flag("CC2IF", 2), sr_flag("TIF", 6), sr_flag("CC1OF", 9), sr_flag("CC2OF", 10)};
inline constexpr std::array kSrOneChannelFields = {kSrUif, sr_flag("CC1IF", 1), sr_flag("CC1OF", 9)};

// EGR: event generation, write-only (reads 0).
inline constexpr Field kEgrUg = flag("UG", 0, WriteOnly);
constexpr Field egr_flag(std::string_view name, unsigned bit) { return flag(name, bit, WriteOnly).not_modelled(); }
inline constexpr std::array kEgrBasicFields = {kEgrUg};
inline constexpr std::array kEgrGeneralFields = {
    kEgrUg, egr_flag("CC1G", 1), egr_flag("CC2G", 2), egr_flag("CC3G", 3), egr_flag("CC4G", 4), egr_flag("TG", 6)};
inline constexpr std::array kEgrAdvancedFields = {kEgrUg,
                                                  egr_flag("CC1G", 1),
                                                  egr_flag("CC2G", 2),
                                                  egr_flag("CC3G", 3),
                                                  egr_flag("CC4G", 4),
                                                  egr_flag("COMG", 5),
                                                  egr_flag("TG", 6),
                                                  egr_flag("BG", 7),
                                                  egr_flag("B2G", 8)};
inline constexpr std::array kEgrTwoChannelFields = {kEgrUg, egr_flag("CC1G", 1), egr_flag("CC2G", 2),
                                                    egr_flag("TG", 6)};
inline constexpr std::array kEgrOneChannelFields = {kEgrUg, egr_flag("CC1G", 1)};

// CCMR1..CCMR3: one byte per channel; the low bits are named for output compare with the input
// capture meaning after the slash (the RM gives both layouts of the same bits). OCxM[3] is the
// fourth bit of the output compare mode.
inline constexpr std::array kCcmr1Fields = {
    bits("CC1S", 1, 0).not_modelled(),
    bits("OC1FE,OC1PE/IC1PSC", 3, 2).not_modelled(),
    bits("OC1M,OC1CE/IC1F", 7, 4).not_modelled(),
    bits("CC2S", 9, 8).not_modelled(),
    bits("OC2FE,OC2PE/IC2PSC", 11, 10).not_modelled(),
    bits("OC2M,OC2CE/IC2F", 15, 12).not_modelled(),
    flag("OC1M[3]", 16).not_modelled(),
    flag("OC2M[3]", 24).not_modelled(),
};
inline constexpr std::array kCcmr1OneChannelFields = {
    bits("CC1S", 1, 0).not_modelled(), bits("OC1FE,OC1PE/IC1PSC", 3, 2).not_modelled(),
    bits("OC1M,OC1CE/IC1F", 7, 4).not_modelled(), flag("OC1M[3]", 16).not_modelled()};
inline constexpr std::array kCcmr2Fields = {
    bits("CC3S", 1, 0).not_modelled(),
    bits("OC3FE,OC3PE/IC3PSC", 3, 2).not_modelled(),
    bits("OC3M,OC3CE/IC3F", 7, 4).not_modelled(),
    bits("CC4S", 9, 8).not_modelled(),
    bits("OC4FE,OC4PE/IC4PSC", 11, 10).not_modelled(),
    bits("OC4M,OC4CE/IC4F", 15, 12).not_modelled(),
    flag("OC3M[3]", 16).not_modelled(),
    flag("OC4M[3]", 24).not_modelled(),
};
inline constexpr std::array kCcmr3Fields = {
    // channels 5 and 6: output compare only
    flag("OC5FE", 2).not_modelled(),     flag("OC5PE", 3).not_modelled(),  bits("OC5M", 6, 4).not_modelled(),
    flag("OC5CE", 7).not_modelled(),     flag("OC6FE", 10).not_modelled(), flag("OC6PE", 11).not_modelled(),
    bits("OC6M", 14, 12).not_modelled(), flag("OC6CE", 15).not_modelled(), flag("OC5M[3]", 16).not_modelled(),
    flag("OC6M[3]", 24).not_modelled(),
};
// CCER: channel enables and polarities.
inline constexpr std::array kCcerGeneralFields = {
    flag("CC1E", 0).not_modelled(),  flag("CC1P", 1).not_modelled(),  flag("CC1NP", 3).not_modelled(),
    flag("CC2E", 4).not_modelled(),  flag("CC2P", 5).not_modelled(),  flag("CC2NP", 7).not_modelled(),
    flag("CC3E", 8).not_modelled(),  flag("CC3P", 9).not_modelled(),  flag("CC3NP", 11).not_modelled(),
    flag("CC4E", 12).not_modelled(), flag("CC4P", 13).not_modelled(), flag("CC4NP", 15).not_modelled(),
};
inline constexpr std::array kCcerAdvancedFields = {
    flag("CC1E", 0).not_modelled(),  flag("CC1P", 1).not_modelled(),   flag("CC1NE", 2).not_modelled(),
    flag("CC1NP", 3).not_modelled(), flag("CC2E", 4).not_modelled(),   flag("CC2P", 5).not_modelled(),
    flag("CC2NE", 6).not_modelled(), flag("CC2NP", 7).not_modelled(),  flag("CC3E", 8).not_modelled(),
    flag("CC3P", 9).not_modelled(),  flag("CC3NE", 10).not_modelled(), flag("CC3NP", 11).not_modelled(),
    flag("CC4E", 12).not_modelled(), flag("CC4P", 13).not_modelled(),  flag("CC4NP", 15).not_modelled(),
    flag("CC5E", 16).not_modelled(), flag("CC5P", 17).not_modelled(),  flag("CC6E", 20).not_modelled(),
    flag("CC6P", 21).not_modelled(),
};
inline constexpr std::array kCcerTwoChannelFields = {flag("CC1E", 0).not_modelled(),  flag("CC1P", 1).not_modelled(),
                                                     flag("CC1NP", 3).not_modelled(), flag("CC2E", 4).not_modelled(),
                                                     flag("CC2P", 5).not_modelled(),  flag("CC2NP", 7).not_modelled()};
inline constexpr std::array kCcerOneChannelFields = {flag("CC1E", 0).not_modelled(), flag("CC1P", 1).not_modelled(),
                                                     flag("CC1NP", 3).not_modelled()};

// CNT: the counter. On the 16-bit timers bit 31 is UIFCPY, a read-only copy of UIF while CR1
// UIFREMAP is set (0 otherwise); on TIM2 and TIM5 bit 31 is the counter's own MSB, and reads UIF
// instead while UIFREMAP is set.
inline constexpr std::array kCnt16Fields = {bits("CNT", 15, 0), flag("UIFCPY", 31, ReadOnly)};
inline constexpr std::array kCnt32Fields = {bits("CNT", 31, 0)};
inline constexpr Field kPscPsc = bits("PSC", 15, 0);  // every timer's prescaler is 16 bits
inline constexpr std::array kPscFields = {kPscPsc};
inline constexpr std::array kArr16Fields = {bits("ARR", 15, 0)};
inline constexpr std::array kArr32Fields = {bits("ARR", 31, 0)};
// RCR (TIM1/TIM8): the repetition counter's reload value, REP[15:0] on this part's advanced timers
// (8 bits on older families).
inline constexpr std::array kRcrFields = {bits("REP", 15, 0)};
// CCR1..CCR6: compare values (or captured counts), kept; no compare or capture happens.
inline constexpr std::array kCcr1Fields16 = {bits("CCR1", 15, 0).not_modelled()};
inline constexpr std::array kCcr2Fields16 = {bits("CCR2", 15, 0).not_modelled()};
inline constexpr std::array kCcr3Fields16 = {bits("CCR3", 15, 0).not_modelled()};
inline constexpr std::array kCcr4Fields16 = {bits("CCR4", 15, 0).not_modelled()};
inline constexpr std::array kCcr1Fields32 = {bits("CCR1", 31, 0).not_modelled()};
inline constexpr std::array kCcr2Fields32 = {bits("CCR2", 31, 0).not_modelled()};
inline constexpr std::array kCcr3Fields32 = {bits("CCR3", 31, 0).not_modelled()};
inline constexpr std::array kCcr4Fields32 = {bits("CCR4", 31, 0).not_modelled()};
inline constexpr std::array kCcr5Fields = {bits("CCR5", 15, 0).not_modelled(), flag("GC5C1", 29).not_modelled(),
                                           flag("GC5C2", 30).not_modelled(), flag("GC5C3", 31).not_modelled()};
inline constexpr std::array kCcr6Fields = {bits("CCR6", 15, 0).not_modelled()};
// BDTR (TIM1/TIM8): dead time, break inputs, main output enable.
inline constexpr std::array kBdtrFields = {
    bits("DTG", 7, 0).not_modelled(),    bits("LOCK", 9, 8).not_modelled(), flag("OSSI", 10).not_modelled(),
    flag("OSSR", 11).not_modelled(),     flag("BKE", 12).not_modelled(),    flag("BKP", 13).not_modelled(),
    flag("AOE", 14).not_modelled(),      flag("MOE", 15).not_modelled(),    bits("BKF", 19, 16).not_modelled(),
    bits("BK2F", 23, 20).not_modelled(), flag("BK2E", 24).not_modelled(),   flag("BK2P", 25).not_modelled(),
};
// DCR and DMAR: DMA bursts.
inline constexpr std::array kDcrFields = {bits("DBA", 4, 0).not_modelled(), bits("DBL", 12, 8).not_modelled()};
inline constexpr std::array kDmar16Fields = {bits("DMAB", 15, 0).not_modelled()};
inline constexpr std::array kDmar32Fields = {bits("DMAB", 31, 0).not_modelled()};
// OR: input remapping of TIM2 (ITR1 from the Ethernet PTP or the USB SOFs), TIM5 (TI4 from the
// LSI, LSE or RTC) and TIM11 (TI1 from HSE/RTC or MCO1).
inline constexpr std::array kOrTim2Fields = {bits("ITR1_RMP", 11, 10).not_modelled()};
inline constexpr std::array kOrTim5Fields = {bits("TI4_RMP", 7, 6).not_modelled()};
inline constexpr std::array kOrTim11Fields = {bits("TI1_RMP", 1, 0).not_modelled()};
}  // namespace timer

// The register layouts of the chip's timers.
enum class TimerFamily : std::uint8_t {
  Advanced,    // TIM1, TIM8: up, down, centre-aligned; repetition counter; 6 channels, break
  General,     // TIM2..TIM5: up, down, centre-aligned; 4 channels
  TwoChannel,  // TIM9, TIM12: up-counting only; 2 channels
  OneChannel,  // TIM10, TIM11, TIM13, TIM14: up-counting only; 1 channel
  Basic,       // TIM6, TIM7: up-counting only; no channel
};

struct TimerKind {
  TimerFamily family = TimerFamily::Basic;
  unsigned width = 16;                 // bits of CNT, ARR and the CCRs: 16, or 32 on TIM2 and TIM5
  std::span<const Field> option = {};  // the fields of OR, on the timers that have one
};

// The kind of TIMn, n = 1..14, of the STM32F746; std::out_of_range for another n.
TimerKind timer_kind(unsigned n);

class Timer final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  Timer(Scheduler& scheduler, std::string name, TimerKind kind);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() override;

  std::string_view name() const override { return name_; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // False for CNT while the counter runs, and for CR1 while a centre-aligned counter runs (DIR
  // follows the counting direction): their values change with time, not in events.
  bool read_is_stable(std::uint32_t offset) const override;
  // The name in the reference manual of the register holding byte `offset` ("" for an offset the
  // timer does not have), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // --- ports ---
  // Input: the timer clock CK_INT (the RCC's clock of the timer's APB, 0 while its enable bit is
  // clear); 0, stopped, until connected. At a change the counter keeps the timer clock periods
  // counted at the old frequency up to then, and counts at the new one from then; the next
  // update event moves accordingly.
  Clock& clock() { return clock_; }
  // The update interrupt (UIF with UIE): the global line of TIM2..TIM7 and TIM9..TIM14, the UP
  // line of TIM1/TIM8 (the second of their row's lines).
  Line& update_interrupt() { return irq_; }
  Line* nvic_request(unsigned index) override;
  Clock* rcc_clock_input() override { return &clock_; }

  // The peripheral reset (RCC APBxRSTR) or a system reset: the counter stops, every register
  // returns to its reset value, the shadow registers and the repetition counter are cleared.
  void reset() override;

  bool locked(std::uint8_t lock) const;  // timer::Lock

  const TimerKind& kind() const { return kind_; }
  // The counter's value now (CNT without UIFCPY).
  std::uint32_t counter();
  // The prescaler ratio in force (the shadow of PSC) minus one, and the auto-reload value in
  // force (the shadow of ARR).
  std::uint32_t prescaler_in_force() const { return psc_shadow_; }
  std::uint32_t auto_reload_in_force() const { return arr_shadow_; }
  std::uint32_t repetition_counter();
  // The time of the scheduled update event, if one is (see the header comment).
  std::optional<Time> next_update_time() const;
  std::uint64_t clock_hz() const { return hz_; }

  // The trigger outputs TRGO and (TIM1/TIM8) TRGO2, as CR2 MMS and MMS2 select them: a pulse
  // (a rise and a fall at the same instant) or CNT_EN's level. They reach the other blocks'
  // trigger inputs (the ADCs' external triggers).
  Line& trgo() { return trgo_[0]; }
  Line& trgo2() { return trgo_[1]; }

  // The update DMA request (an output), and the DMA's acknowledge of it (an input: a pulse ends
  // the request).
  Line& update_dma_request() { return update_dma_; }
  Line& update_dma_acknowledge() { return update_dma_ack_; }
  // The update DMA request of the request map ("UP"), with the DMA's acknowledge that ends it.
  DmaEnds dma_request(std::string_view, std::string_view request) override {
    return request == "UP" ? DmaEnds{&update_dma_, &update_dma_ack_} : DmaEnds{};
  }

 private:
  static constexpr std::size_t kRegisterCount = 24;  // every word offset 0x00 .. 0x5C
  using Table = std::array<Register<Timer>, kRegisterCount>;
  static Table make_table(const TimerKind& kind);

  void write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cnt(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_arr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_egr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  // --- the master mode ---
  unsigned master_mode(unsigned n) const;  // MMS (n 0) or MMS2 (n 1)
  void pulse_trgo(unsigned mode);          // an event of `mode`: a pulse on the outputs that select it
  void update_trgo();                      // the levels of the outputs in enable mode

  // --- the time base ---
  std::uint64_t ticks_at(Time t) const;         // timer clock periods since origin_
  std::optional<Time> tick_time(Wide k) const;  // when period k ends
  bool counting() const;
  bool centre_aligned() const;
  std::uint64_t counter_max() const;
  std::uint64_t counts_to_next_flow() const;  // counter clocks to the next overflow or underflow
  std::uint64_t flow_period() const;          // counter clocks between overflows/underflows
  void advance_counts(std::uint64_t n);       // n counter clocks, no update event with effects
  void advance_to(std::uint64_t tick);
  // The state at now, with every update event due applied at its tick; true when one was.
  bool sync();
  void publish();  // CNT and (centre-aligned) CR1 DIR from the state
  void update_event(bool by_software);
  void generate_update();  // EGR UG
  std::optional<std::uint64_t> next_effective_update() const;
  void reschedule();
  void update_irq();
  void clock_changed();

  Scheduler& scheduler_;
  std::string name_;
  TimerKind kind_;
  Line irq_;
  Clock clock_;
  Table table_;
  RegisterFile<Timer, kRegisterCount> regs_;

  // The timer clock: its frequency and the time from which its periods are counted.
  std::uint64_t hz_ = 0;
  Time origin_ = 0;
  // The counter's state at the end of timer clock period `anchor_`.
  std::uint64_t anchor_ = 0;
  std::uint32_t prescaler_count_ = 0;  // 0 .. psc_shadow_
  std::uint32_t cnt_ = 0;
  bool down_ = false;      // counting down (DIR as the hardware has it)
  std::uint32_t rep_ = 0;  // REP_CNT
  std::uint32_t psc_shadow_ = 0;
  std::uint32_t arr_shadow_ = 0;
  // The next update event with an effect, as a timer clock period, and its scheduled event.
  std::optional<std::uint64_t> effective_update_;
  std::optional<Scheduler::EventId> event_;
  Time event_time_ = 0;
  Line update_dma_;
  Line update_dma_ack_;
  std::array<Line, 2> trgo_;
};

}  // namespace sim::periph
