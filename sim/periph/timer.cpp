#include "periph/timer.h"

#include <limits>
#include <stdexcept>

namespace sim::periph {

using namespace timer;

namespace {

// ARR resets to all ones: 0xFFFF, or 0xFFFF_FFFF on the 32-bit timers (RM0385, TIMx_ARR reset
// values). Every other register resets to 0.
constexpr std::uint32_t arr_reset(unsigned width) { return width == 32 ? 0xFFFFFFFFu : 0xFFFFu; }

constexpr std::span<const Field> none() { return {}; }

}  // namespace

TimerKind timer_kind(unsigned n) {
  using enum TimerFamily;
  switch (n) {
    case 1:
    case 8: return {Advanced, 16, none()};
    case 2: return {General, 32, kOrTim2Fields};
    case 5: return {General, 32, kOrTim5Fields};
    case 3:
    case 4: return {General, 16, none()};
    case 6:
    case 7: return {Basic, 16, none()};
    case 9:
    case 12: return {TwoChannel, 16, none()};
    case 11: return {OneChannel, 16, kOrTim11Fields};
    case 10:
    case 13:
    case 14: return {OneChannel, 16, none()};
    default: throw std::out_of_range("no TIM" + std::to_string(n) + " on this chip (1..14)");
  }
}

Timer::Table Timer::make_table(const TimerKind& kind) {
  using enum TimerFamily;
  const TimerFamily f = kind.family;
  const bool wide = kind.width == 32;
  const bool advanced = f == Advanced;
  const bool four = f == Advanced || f == General;  // four capture/compare channels
  const bool channels = f != Basic;
  // A register the timer lacks is an entry with no name and no field: it reads 0 and ignores
  // writes, as a reserved offset does.
  auto reg = [](std::uint32_t offset, bool present, std::string_view name, std::span<const Field> fields,
                std::uint32_t reset = 0, Register<Timer>::WriteEffect effect = nullptr) {
    if (!present) return Register<Timer>{offset, "", 0, {}};
    return Register<Timer>{offset, name, reset, fields, effect};
  };
  std::span<const Field> cr1 = kCr1BasicFields, cr2 = none(), smcr = none(), dier = kDierBasicFields,
                         sr = kSrBasicFields, egr = kEgrBasicFields, ccmr1 = none(), ccer = none();
  switch (f) {
    case Advanced:
      cr1 = kCr1UpDownFields, cr2 = kCr2AdvancedFields, smcr = kSmcrFields, dier = kDierAdvancedFields;
      sr = kSrAdvancedFields, egr = kEgrAdvancedFields, ccmr1 = kCcmr1Fields, ccer = kCcerAdvancedFields;
      break;
    case General:
      cr1 = kCr1UpDownFields, cr2 = kCr2GeneralFields, smcr = kSmcrFields, dier = kDierGeneralFields;
      sr = kSrGeneralFields, egr = kEgrGeneralFields, ccmr1 = kCcmr1Fields, ccer = kCcerGeneralFields;
      break;
    case TwoChannel:
      cr1 = kCr1UpFields, smcr = kSmcrTwoChannelFields, dier = kDierTwoChannelFields;
      sr = kSrTwoChannelFields, egr = kEgrTwoChannelFields, ccmr1 = kCcmr1Fields, ccer = kCcerTwoChannelFields;
      break;
    case OneChannel:
      cr1 = kCr1UpFields, dier = kDierOneChannelFields;
      sr = kSrOneChannelFields, egr = kEgrOneChannelFields, ccmr1 = kCcmr1OneChannelFields,
      ccer = kCcerOneChannelFields;
      break;
    case Basic: cr2 = kCr2BasicFields; break;
  }
  const bool two = f == Advanced || f == General || f == TwoChannel;  // a second channel
  return Table{{
      reg(kCr1, true, "CR1", cr1, 0, &Timer::write_cr1),
      reg(kCr2, !cr2.empty(), "CR2", cr2, 0, &Timer::write_cr2),
      reg(kSmcr, !smcr.empty(), "SMCR", smcr),
      reg(kDier, true, "DIER", dier),
      reg(kSr, true, "SR", sr),
      reg(kEgr, true, "EGR", egr, 0, &Timer::write_egr),
      reg(kCcmr1, channels, "CCMR1", ccmr1),
      reg(kCcmr2, four, "CCMR2", kCcmr2Fields),
      reg(kCcer, channels, "CCER", ccer),
      reg(kCnt, true, "CNT", wide ? std::span<const Field>(kCnt32Fields) : kCnt16Fields, 0, &Timer::write_cnt),
      reg(kPsc, true, "PSC", kPscFields),
      reg(kArr, true, "ARR", wide ? std::span<const Field>(kArr32Fields) : kArr16Fields, arr_reset(kind.width),
          &Timer::write_arr),
      reg(kRcr, advanced, "RCR", kRcrFields),
      reg(kCcr1, channels, "CCR1", wide ? std::span<const Field>(kCcr1Fields32) : kCcr1Fields16),
      reg(kCcr2, two, "CCR2", wide ? std::span<const Field>(kCcr2Fields32) : kCcr2Fields16),
      reg(kCcr3, four, "CCR3", wide ? std::span<const Field>(kCcr3Fields32) : kCcr3Fields16),
      reg(kCcr4, four, "CCR4", wide ? std::span<const Field>(kCcr4Fields32) : kCcr4Fields16),
      reg(kBdtr, advanced, "BDTR", kBdtrFields),
      reg(kDcr, four, "DCR", kDcrFields),
      reg(kDmar, four, "DMAR", wide ? std::span<const Field>(kDmar32Fields) : kDmar16Fields),
      reg(kOr, !kind.option.empty(), "OR", kind.option),
      reg(kCcmr3, advanced, "CCMR3", kCcmr3Fields),
      reg(kCcr5, advanced, "CCR5", kCcr5Fields),
      reg(kCcr6, advanced, "CCR6", kCcr6Fields),
  }};
}

Timer::Timer(Scheduler& scheduler, std::string name, TimerKind kind)
    : scheduler_(scheduler),
      name_(std::move(name)),
      kind_(kind),
      irq_(name_),
      clock_(name_ + " clock"),
      table_(make_table(kind_)),
      regs_(table_, kSize),
      update_dma_(name_ + "_UP"),
      update_dma_ack_(name_ + "_UP acknowledge"),
      trgo_{Line{name_ + "_TRGO"}, Line{name_ + "_TRGO2"}} {
  if (kind_.width != 16 && kind_.width != 32)
    throw std::invalid_argument(name_ + ": a timer counts with 16 or 32 bits");
  clock_.subscribe([this](std::uint64_t) { clock_changed(); });
  hz_ = clock_.hz();
  origin_ = scheduler_.now();
  arr_shadow_ = regs_[kArr];
  update_dma_ack_.subscribe([this](bool high) {
    if (high) update_dma_.lower();
  });
}

Timer::~Timer() {
  if (event_) scheduler_.cancel(*event_);
}

std::uint32_t Timer::read(std::uint32_t offset) {
  if (sync()) reschedule();
  return regs_.read(*this, offset);
}

void Timer::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  sync();
  // A write to part of CNT keeps the other bits of the counter itself, not UIFCPY.
  if (offset == kCnt) regs_[kCnt] = cnt_;
  regs_.write(*this, offset, value, mask);
  if (!(regs_[kDier] & kDierUde)) update_dma_.lower();  // UDE cleared: no request
  publish();
  update_irq();
  update_trgo();
  reschedule();
}

bool Timer::read_is_stable(std::uint32_t offset) const {
  if (!counting()) return true;
  if (offset == kCnt) return false;
  return !(offset == kCr1 && centre_aligned());
}

std::string_view Timer::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Timer::reset() {
  if (event_) scheduler_.cancel(*event_);
  event_.reset();
  effective_update_.reset();
  regs_.reset();
  prescaler_count_ = 0;
  cnt_ = 0;
  down_ = false;
  rep_ = 0;
  psc_shadow_ = 0;
  arr_shadow_ = regs_[kArr];
  const std::uint64_t hz = clock_.hz();
  if (hz != hz_) {
    hz_ = hz;
    origin_ = scheduler_.now();
  }
  anchor_ = ticks_at(scheduler_.now());
  update_dma_.lower();
  update_irq();
  update_trgo();
}

Line* Timer::nvic_request(unsigned index) {
  const unsigned up = kind_.family == TimerFamily::Advanced ? 1 : 0;  // TIM1/TIM8: BRK, UP, TRG_COM, CC
  return index == up ? &irq_ : nullptr;
}

void Timer::clock_changed() {
  const std::uint64_t hz = clock_.hz();
  if (hz == hz_) return;  // another bus's clock, or a selection that does not feed this timer
  sync();
  // The timer clock periods counted at the old frequency stay counted; the period in progress at
  // the change is lost, and the first period of the new clock ends one of its periods from now.
  hz_ = hz;
  origin_ = scheduler_.now();
  anchor_ = 0;
  reschedule();
}

bool Timer::locked(std::uint8_t lock) const {
  const std::uint32_t cr1 = regs_[kCr1];
  switch (lock) {
    case kWhileCentreAligned: return kCr1Cms.get(cr1) != 0;
    case kEdgeAlignedWhileEnabled: return (cr1 & kCr1Cen) && kCr1Cms.get(cr1) == 0;
    default: return false;
  }
}

std::uint32_t Timer::counter() {
  sync();
  return cnt_;
}

std::uint32_t Timer::repetition_counter() {
  sync();
  return rep_;
}

std::optional<Time> Timer::next_update_time() const {
  if (!event_) return std::nullopt;
  return event_time_;
}

// --- register side effects ---

void Timer::write_cr1(std::uint32_t, std::uint32_t, std::uint32_t) {
  const std::uint32_t cr1 = regs_[kCr1];
  // Without ARPE the auto-reload register is not buffered: what is written is what counts. The
  // model takes clearing ARPE as making the preloaded value the one in force at once.
  if (!(cr1 & kCr1Arpe)) arr_shadow_ = regs_[kArr];
  // CEN: the counter counts the timer clock periods that end after the write (sync() anchored the
  // state at the write), so the first counter clock comes (PSC + 1) periods after it, less the
  // part of a period already gone. The RM's timing diagrams show the counter enable (CNT_EN) one
  // CK_INT period after CEN; how the bus write meets the timer clock is not documented, and the
  // difference is at most one timer clock period, once per start.
  // In edge-aligned mode DIR is the software's; in centre-aligned mode it is the hardware's
  // (locked, published from the state), and a switch into centre-aligned mode starts in the
  // direction DIR gives.
  down_ = (cr1 & kCr1Dir) != 0;
}

void Timer::write_cnt(std::uint32_t, std::uint32_t, std::uint32_t) {
  // The prescaler counter runs on: a new count takes effect from the next counter clock.
  const std::uint32_t stored = regs_[kCnt];
  cnt_ = kind_.width == 32 ? stored : (stored & 0xFFFFu);
}

void Timer::write_arr(std::uint32_t, std::uint32_t, std::uint32_t) {
  if (!(regs_[kCr1] & kCr1Arpe)) arr_shadow_ = regs_[kArr];
}

void Timer::write_egr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  if (!(value & kEgrUg)) return;
  generate_update();
  // MMS 000: "the UG bit from the TIMx_EGR register is used as trigger output (TRGO)".
  pulse_trgo(kMasterReset);
}

void Timer::write_cr2(std::uint32_t, std::uint32_t, std::uint32_t) {
  for (unsigned n = 0; n < trgo_.size(); ++n) {
    const unsigned mode = master_mode(n);
    if (mode == kNoMasterMode || mode <= kMasterUpdate) continue;
    const std::string field = n == 0 ? "MMS" : "MMS2";
    notice_once(field + std::to_string(mode),
                "CR2." + field + " " + std::to_string(mode) +
                    " (an output of the capture/compare unit) is not modelled: " + trgo_[n].name() + " stays low");
  }
}

// --- the master mode ---

unsigned Timer::master_mode(unsigned n) const {
  // TRGO on TIM1..TIM8, TRGO2 on TIM1/TIM8 alone; TIM9..TIM14 have no master mode.
  using enum TimerFamily;
  const TimerFamily f = kind_.family;
  if (n == 0 && (f == Advanced || f == General || f == Basic)) return kCr2Mms.get(regs_[kCr2]);
  if (n == 1 && f == Advanced) return kCr2Mms2.get(regs_[kCr2]);
  return kNoMasterMode;
}

void Timer::pulse_trgo(unsigned mode) {
  for (unsigned n = 0; n < trgo_.size(); ++n) {
    if (master_mode(n) != mode) continue;
    trgo_[n].raise();
    trgo_[n].lower();
  }
}

void Timer::update_trgo() {
  // MMS 001: "the Counter Enable signal CNT_EN is used as trigger output (TRGO)"; every other
  // mode leaves the line low between its pulses.
  const bool enabled = (regs_[kCr1] & kCr1Cen) != 0;
  for (unsigned n = 0; n < trgo_.size(); ++n) trgo_[n].set(master_mode(n) == kMasterEnable && enabled);
}

// --- the time base ---

std::uint64_t Timer::ticks_at(Time t) const {
  if (hz_ == 0) return 0;
  return static_cast<std::uint64_t>(static_cast<Wide>(t - origin_) * hz_ / kS);
}

std::optional<Time> Timer::tick_time(Wide k) const {
  if (hz_ == 0) return std::nullopt;
  // The first picosecond at which k periods have passed: ticks_at() of it is exactly k.
  const Wide ps = origin_ + (k * kS + hz_ - 1) / hz_;
  if (ps > std::numeric_limits<Time>::max()) return std::nullopt;
  return static_cast<Time>(ps);
}

bool Timer::counting() const { return (regs_[kCr1] & kCr1Cen) && hz_ != 0; }

bool Timer::centre_aligned() const { return kCr1Cms.get(regs_[kCr1]) != 0; }

std::uint64_t Timer::counter_max() const { return kind_.width == 32 ? 0xFFFFFFFFu : 0xFFFFu; }

std::uint64_t Timer::counts_to_next_flow() const {
  const std::uint64_t a = arr_shadow_, c = cnt_, max = counter_max();
  // Up-counting overflows on the count after ARR (edge-aligned: ARR -> 0) or on the count that
  // reaches ARR (centre-aligned: ARR - 1 -> ARR). A counter above ARR (written there, or ARR
  // lowered without preload) counts on to its maximum and wraps to 0 without an event, then
  // counts to ARR: the RM defines the overflow at ARR only, and the counter's register is
  // 16 (32) bits wide.
  if (!down_) {
    if (centre_aligned()) return c < a ? a - c : (max - c + 1) + a;
    return c <= a ? a - c + 1 : (max - c + 1) + a + 1;
  }
  // Down-counting underflows on the count after 0 (edge-aligned: 0 -> ARR) or on the count that
  // reaches 0 (centre-aligned: 1 -> 0). A centre-aligned counter at 0 and counting down (CNT
  // written 0 while it counted down) wraps to its maximum without an event.
  if (centre_aligned()) return c > 0 ? c : max + 1;
  return c + 1;
}

std::uint64_t Timer::flow_period() const {
  // Edge-aligned: ARR + 1 counts from one overflow (underflow) to the next. Centre-aligned: ARR
  // counts from an overflow to the next underflow and back.
  return centre_aligned() ? arr_shadow_ : std::uint64_t{arr_shadow_} + 1;
}

void Timer::advance_counts(std::uint64_t n) {
  // "The counter is blocked while the auto-reload value is null" (RM0385, TIMx_ARR).
  if (n == 0 || arr_shadow_ == 0) return;
  const std::uint64_t max = counter_max();
  const std::uint64_t first = counts_to_next_flow();
  if (n < first) {
    cnt_ = static_cast<std::uint32_t>((down_ ? cnt_ - n : cnt_ + n) & max);
    return;
  }
  const std::uint64_t a = arr_shadow_;
  const std::uint64_t period = flow_period();
  const std::uint64_t flows = 1 + (n - first) / period;
  const std::uint64_t rest = (n - first) % period;
  if (!centre_aligned()) {
    cnt_ = static_cast<std::uint32_t>(down_ ? a - rest : rest);
  } else {
    // Overflows and underflows alternate; after the last one the counter is at ARR counting
    // down, or at 0 counting up.
    const bool first_is_overflow = !down_;
    const bool last_is_overflow = ((flows - 1) % 2 == 0) == first_is_overflow;
    down_ = last_is_overflow;
    cnt_ = static_cast<std::uint32_t>(last_is_overflow ? a - rest : rest);
  }
  // The repetition counter counts the overflows and underflows down; each time it is 0 one is an
  // update event, which reloads it from RCR. With UDIS there is no update event and no reload:
  // it stays at 0.
  if (flows <= rep_) {
    rep_ -= static_cast<std::uint32_t>(flows);
  } else if (regs_[kCr1] & kCr1Udis) {
    rep_ = 0;
  } else {
    const std::uint64_t rcr = regs_[kRcr];
    rep_ = static_cast<std::uint32_t>(rcr - (flows - rep_ - 1) % (rcr + 1));
  }
}

void Timer::advance_to(std::uint64_t tick) {
  const std::uint64_t periods = tick - anchor_;
  anchor_ = tick;
  if (!counting() || periods == 0) return;
  // The prescaler counts timer clock periods 0 .. PSC and gives a counter clock as it wraps.
  const Wide progress = Wide{prescaler_count_} + periods;
  const std::uint64_t ratio = std::uint64_t{psc_shadow_} + 1;
  prescaler_count_ = static_cast<std::uint32_t>(progress % ratio);
  advance_counts(static_cast<std::uint64_t>(progress / ratio));
}

bool Timer::sync() {
  const std::uint64_t now = ticks_at(scheduler_.now());
  // An update event with effects that is due (its scheduled event not fired yet, or this access
  // at its very time) is applied at its own tick first.
  bool applied = false;
  while (effective_update_ && *effective_update_ <= now) {
    advance_to(*effective_update_);
    update_event(false);
    effective_update_ = next_effective_update();
    applied = true;
  }
  advance_to(now);
  publish();
  return applied;
}

void Timer::publish() {
  std::uint32_t cnt = cnt_;
  if (regs_[kCr1] & kCr1Uifremap) {
    const std::uint32_t uifcpy = (regs_[kSr] & kSrUif) ? bit(31) : 0;
    cnt = (cnt & ~bit(31)) | uifcpy;
  }
  regs_[kCnt] = cnt;
  if (centre_aligned()) regs_[kCr1] = (regs_[kCr1] & ~std::uint32_t{kCr1Dir}) | (down_ ? std::uint32_t{kCr1Dir} : 0);
}

void Timer::update_event(bool by_software) {
  // The preloaded values take effect.
  psc_shadow_ = regs_[kPsc] & kPscPsc;
  arr_shadow_ = regs_[kArr];
  // An underflow reloads the counter with the auto-reload value that takes effect with it.
  if (!by_software && down_ && !centre_aligned()) cnt_ = arr_shadow_;
  // URS: a software update (UG) sets UIF, and raises the update DMA request, only while URS is
  // 0; an overflow or underflow always does.
  if (!by_software || !(regs_[kCr1] & kCr1Urs)) {
    regs_[kSr] |= kSrUif;
    if (regs_[kDier] & kDierUde) update_dma_.raise();
  }
  // OPM: "counter stops counting at the next update event (clearing the bit CEN)". The model
  // takes every update event, UG included, as stopping it; with UDIS there is no update event,
  // and the counter runs on.
  if (regs_[kCr1] & kCr1Opm) regs_[kCr1] &= ~std::uint32_t{kCr1Cen};
  update_irq();
  // MMS 010: "The update event is selected as trigger output (TRGO)", whatever URS says.
  pulse_trgo(kMasterUpdate);
  update_trgo();
}

void Timer::generate_update() {
  // UG "re-initializes the counter and generates an update of the registers. The prescaler
  // counter is cleared too." With UDIS the counter and the prescaler are re-initialised, but no
  // update event happens (no preload taken, no UIF).
  prescaler_count_ = 0;
  if (!(regs_[kCr1] & kCr1Udis)) {
    update_event(true);
    rep_ = regs_[kRcr];
  }
  // The counter is cleared in up-counting and centre-aligned modes (which then count up from 0),
  // and takes the auto-reload value in down-counting mode.
  if (centre_aligned()) down_ = false;
  cnt_ = down_ ? arr_shadow_ : 0;
}

std::optional<std::uint64_t> Timer::next_effective_update() const {
  const std::uint32_t cr1 = regs_[kCr1];
  if (!counting() || (cr1 & kCr1Udis) || arr_shadow_ == 0) return std::nullopt;
  // An update event that finds UIF set, nothing preloaded, no DMA request to make and no TRGO
  // pulse to give changes nothing software sees.
  const bool loads = (regs_[kPsc] & kPscPsc) != psc_shadow_ || regs_[kArr] != arr_shadow_;
  const bool pulses = master_mode(0) == kMasterUpdate || master_mode(1) == kMasterUpdate;
  if ((regs_[kSr] & kSrUif) && !loads && !(cr1 & kCr1Opm) && !(regs_[kDier] & kDierUde) && !pulses) return std::nullopt;
  const Wide counts = Wide{counts_to_next_flow()} + Wide{rep_} * flow_period();
  const Wide periods = counts * (Wide{psc_shadow_} + 1) - prescaler_count_;
  const Wide tick = Wide{anchor_} + periods;
  if (tick > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(tick);
}

void Timer::reschedule() {
  effective_update_ = next_effective_update();
  std::optional<Time> at;
  if (effective_update_) at = tick_time(*effective_update_);
  if (event_ && at == event_time_) return;
  if (event_) scheduler_.cancel(*event_);
  event_.reset();
  if (!at) return;
  event_time_ = *at;
  event_ = scheduler_.at(*at, [this] {
    event_.reset();
    sync();
    reschedule();
  });
}

void Timer::update_irq() {
  const bool level = (regs_[kSr] & kSrUif) && (regs_[kDier] & kDierUie);
  if (level == irq_.level()) return;
  irq_.set(level);
  if (level) scheduler_.request_attention();
}

}  // namespace sim::periph
