#include "core/system_control.h"

#include <algorithm>

namespace sim {

// ---------------------------------------------------------------- SysTick

namespace {
constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2, kCountFlag = 1u << 16;
constexpr std::uint32_t kCounterMask = 0x00FFFFFF;
}  // namespace

void SysTick::reset() { *this = SysTick{}; }

std::uint32_t SysTick::peek_ctrl() const {
  return (enable_ ? kEnable : 0) | (tickint_ ? kTickInt : 0) | (clksource_ ? kClkSource : 0) | (countflag_ ? kCountFlag : 0);
}

std::uint32_t SysTick::ctrl(std::uint64_t cycle) {
  advance(cycle);
  const std::uint32_t v = peek_ctrl();
  countflag_ = false;
  return v;
}

std::uint32_t SysTick::value(std::uint64_t cycle) const {
  if (!enable_) return ref_value_;
  const std::uint64_t d = tick_of(cycle) - ref_tick_;
  if (d <= ref_value_) return ref_value_ - static_cast<std::uint32_t>(d);
  if (load_ == 0) return 0;  // reached 0 and reloads 0: stays there
  const std::uint64_t into = (d - ref_value_ - 1) % (std::uint64_t{load_} + 1);
  return load_ - static_cast<std::uint32_t>(into);
}

void SysTick::rebase(std::uint64_t cycle, std::uint32_t value) {
  ref_tick_ = tick_of(cycle);
  ref_value_ = value;
  wrap_tick_.reset();
  if (!enable_) return;
  if (value > 0)
    wrap_tick_ = ref_tick_ + value;  // counts down to 0
  else if (load_ > 0)
    wrap_tick_ = ref_tick_ + 1 + load_;  // reloads on the next tick, then counts down
}

bool SysTick::advance(std::uint64_t cycle) {
  if (!wrap_tick_ || cycle_of(*wrap_tick_) > cycle) return false;
  countflag_ = true;
  const std::uint64_t tick = tick_of(cycle);
  if (load_ == 0) {
    wrap_tick_.reset();
  } else {
    const std::uint64_t period = std::uint64_t{load_} + 1;
    wrap_tick_ = *wrap_tick_ + ((tick - *wrap_tick_) / period + 1) * period;
  }
  return tickint_;
}

std::optional<std::uint64_t> SysTick::next_wrap() const {
  if (!wrap_tick_) return std::nullopt;
  return cycle_of(*wrap_tick_);
}

void SysTick::write_ctrl(std::uint64_t cycle, std::uint32_t v) {
  advance(cycle);
  const std::uint32_t now = value(cycle);
  enable_ = v & kEnable;
  tickint_ = v & kTickInt;
  clksource_ = v & kClkSource;
  rebase(cycle, now);
}

void SysTick::write_load(std::uint64_t cycle, std::uint32_t v) {
  advance(cycle);
  const std::uint32_t now = value(cycle);
  load_ = v & kCounterMask;
  rebase(cycle, now);
}

void SysTick::write_value(std::uint64_t cycle) {
  advance(cycle);
  countflag_ = false;
  rebase(cycle, 0);
}

// ---------------------------------------------------------------- system control space

namespace {
// Offsets inside the system control space
constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008;
constexpr std::uint32_t kSystCsr = 0x010, kSystRvr = 0x014, kSystCvr = 0x018, kSystCalib = 0x01C;
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400;
constexpr std::uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14;
constexpr std::uint32_t kShpr1 = 0xD18, kShpr3 = 0xD20, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C;
constexpr std::uint32_t kMmfar = 0xD34, kBfar = 0xD38, kClidr = 0xD78, kCtr = 0xD7C, kCcsidr = 0xD80, kCsselr = 0xD84;
constexpr std::uint32_t kCpacr = 0xD88, kMpuType = 0xD90, kStir = 0xF00;
constexpr std::uint32_t kFpccr = 0xF34, kFpcar = 0xF38, kFpdscr = 0xF3C, kMvfr0 = 0xF40, kMvfr1 = 0xF44, kMvfr2 = 0xF48;

constexpr std::uint32_t kCpuidValue = 0x411FC270;  // Arm, r1p0, Cortex-M7
constexpr std::uint32_t kCcrReset = 0x00040200;     // BP (always on in the M7), STKALIGN
constexpr std::uint32_t kFpccrReset = 0xC0000000;   // ASPEN, LSPEN
constexpr std::uint32_t kAircrKey = 0x05FA, kAircrReadKey = 0xFA05;

// CCSIDR, the level-1 cache that CSSELR selects (InD, bit 0: 1 = instruction). The STM32F746 has
// 4 KB of each, with 32-byte lines. Fields (ARMv7-M ARM, "Cache Size ID Register, CCSIDR"; the
// Cortex-M7 TRM lists the values per cache size): WT, WB, RA, WA in bits 31..28, NumSets - 1 in
// 27..13, Associativity - 1 in 12..3, LineSize = log2(words per line) - 2 in 2..0.
constexpr std::uint32_t ccsidr(std::uint32_t sets, std::uint32_t ways, std::uint32_t line_bytes) {
  std::uint32_t line_size = 0;
  while ((4u << (line_size + 2)) < line_bytes) ++line_size;
  return 0xF0000000u | ((sets - 1) << 13) | ((ways - 1) << 3) | line_size;
}
constexpr std::uint32_t kCcsidrDCache = ccsidr(32, 4, 32);  // 32 sets x 4 ways x 32 bytes
constexpr std::uint32_t kCcsidrICache = ccsidr(64, 2, 32);  // 64 sets x 2 ways x 32 bytes
static_assert(kCcsidrDCache == 0xF003E019 && kCcsidrICache == 0xF007E009);

// ICSR
constexpr std::uint32_t kPendStClr = 1u << 25, kPendStSet = 1u << 26, kPendSvClr = 1u << 27, kPendSvSet = 1u << 28,
                        kNmiPendSet = 1u << 31;

// SHCSR bits for the active and pended state of the system handlers
struct ShcsrBit {
  unsigned exception;
  unsigned bit;
};
constexpr ShcsrBit kShcsrActive[] = {{exc::kMemManage, 0}, {exc::kBusFault, 1},     {exc::kUsageFault, 3},
                                     {exc::kSvCall, 7},    {exc::kDebugMonitor, 8}, {exc::kPendSv, 10},
                                     {exc::kSysTick, 11}};
constexpr ShcsrBit kShcsrPended[] = {
    {exc::kUsageFault, 12}, {exc::kMemManage, 13}, {exc::kBusFault, 14}, {exc::kSvCall, 15}};
constexpr std::uint32_t kShcsrEnables = 0x00070000;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
constexpr std::uint32_t kBfarValid = 1u << 15, kMmarValid = 1u << 7;

constexpr bool has_priority_byte(unsigned n) {
  return (n >= exc::kMemManage && n <= exc::kUsageFault) || n == exc::kSvCall || n == exc::kDebugMonitor ||
         n >= exc::kPendSv;
}
}  // namespace

SystemControl::SystemControl(std::function<std::uint64_t()> cycle, std::function<void()> changed)
    : cycle_(std::move(cycle)), changed_(std::move(changed)) {
  reset();
}

void SystemControl::reset() {
  systick_.reset();
  pending_ = {};
  active_ = {};
  enabled_ = {};
  priority_ = {};
  pending_count_ = 0;
  ipsr_ = 0;
  prigroup_ = 0;
  vtor_ = 0x08000000;  // the board boots from the flash: the vector table is there
  scr_ = 0;
  ccr_ = kCcrReset;
  shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = 0;
  fpccr_ = kFpccrReset;
  fpcar_ = fpdscr_ = actlr_ = csselr_ = 0;
  reset_request_ = false;
  // the interrupt inputs keep their levels: they belong to the peripherals
  for (unsigned i = 0; i < exc::kIrqLines; ++i)
    if (level_[i]) set_pending(exc::kFirstIrq + i);
}

bool SystemControl::enabled(unsigned n) const {
  switch (n) {
    case exc::kNmi:
    case exc::kHardFault:
    case exc::kSvCall:
    case exc::kPendSv:
    case exc::kSysTick:
      return true;
    case exc::kMemManage:
      return shcsr_ & (1u << 16);
    case exc::kBusFault:
      return shcsr_ & (1u << 17);
    case exc::kUsageFault:
      return shcsr_ & (1u << 18);
    default:
      return n >= exc::kFirstIrq && n < exc::kCount && enabled_[n];
  }
}

void SystemControl::set_pending(unsigned n) {
  if (n == 0 || n >= exc::kCount || pending_[n]) return;
  pending_[n] = true;
  ++pending_count_;
}

void SystemControl::clear_pending(unsigned n) {
  if (n >= exc::kCount || !pending_[n]) return;
  pending_[n] = false;
  --pending_count_;
}

void SystemControl::set_irq_level(unsigned irq, bool asserted) {
  if (irq >= exc::kIrqLines) return;
  const bool rising = asserted && !level_[irq];
  level_[irq] = asserted;
  if (rising) {
    set_pending(exc::kFirstIrq + irq);
    if (changed_) changed_();
  }
}

int SystemControl::priority(unsigned n) const {
  if (n == exc::kReset) return -3;
  if (n == exc::kNmi) return -2;
  if (n == exc::kHardFault) return -1;
  return n < exc::kCount ? priority_[n] : 0;
}

int SystemControl::group_priority(int p) const {
  if (p < 0) return p;
  const unsigned mask = (0xFFu << (prigroup_ + 1)) & 0xFFu;
  return static_cast<int>(static_cast<unsigned>(p) & mask);
}

int SystemControl::execution_priority_unmasked() const {
  int exec = kThreadPriority;
  for (unsigned n = 1; n < exc::kCount; ++n)
    if (active_[n]) exec = std::min(exec, group_priority(priority(n)));
  return exec;
}

int SystemControl::execution_priority(std::uint32_t primask, std::uint32_t basepri, std::uint32_t faultmask) const {
  int exec = execution_priority_unmasked();
  if (basepri & 0xF0) exec = std::min(exec, group_priority(static_cast<int>(basepri & 0xF0)));
  if (primask & 1) exec = std::min(exec, 0);
  if (faultmask & 1) exec = std::min(exec, -1);
  return exec;
}

std::optional<unsigned> SystemControl::best_pending() const {
  if (pending_count_ == 0) return std::nullopt;
  std::optional<unsigned> best;
  int best_priority = 0;
  for (unsigned n = 1; n < exc::kCount; ++n) {
    if (!pending_[n] || !enabled(n)) continue;
    const int p = priority(n);
    if (!best || p < best_priority) {  // equal priority: the lower number (seen first) wins
      best = n;
      best_priority = p;
    }
  }
  return best;
}

std::optional<unsigned> SystemControl::preempting(std::uint32_t primask, std::uint32_t basepri,
                                                  std::uint32_t faultmask) const {
  const auto best = best_pending();
  if (!best) return std::nullopt;
  if (group_priority(priority(*best)) < execution_priority(primask, basepri, faultmask)) return best;
  return std::nullopt;
}

void SystemControl::activate(unsigned n) {
  clear_pending(n);
  active_[n] = true;
}

void SystemControl::deactivate(unsigned n) {
  if (n >= exc::kCount) return;
  active_[n] = false;
  // a level-sensitive line still asserted pends again
  if (n >= exc::kFirstIrq && level_[n - exc::kFirstIrq]) set_pending(n);
}

unsigned SystemControl::active_count() const {
  unsigned c = 0;
  for (bool a : active_) c += a;
  return c;
}

void SystemControl::record_fault(std::uint32_t cfsr_bits, std::optional<std::uint32_t> bfar,
                                 std::optional<std::uint32_t> mmfar) {
  cfsr_ |= cfsr_bits;
  if (bfar) {
    bfar_ = *bfar;
    cfsr_ |= kBfarValid;
  }
  if (mmfar) {
    mmfar_ = *mmfar;
    cfsr_ |= kMmarValid;
  }
}

void SystemControl::advance(std::uint64_t cycle) {
  if (systick_.advance(cycle)) set_pending(exc::kSysTick);
}

std::uint32_t SystemControl::icsr() const {
  std::uint32_t v = ipsr_ & 0x1FF;
  if (ipsr_ != 0 && active_count() == 1) v |= 1u << 11;  // RETTOBASE
  if (const auto p = best_pending()) v |= (*p & 0x1FF) << 12;
  for (unsigned n = exc::kFirstIrq; n < exc::kCount; ++n)
    if (pending_[n]) {
      v |= 1u << 22;  // ISRPENDING
      break;
    }
  if (pending_[exc::kSysTick]) v |= kPendStSet;
  if (pending_[exc::kPendSv]) v |= kPendSvSet;
  if (pending_[exc::kNmi]) v |= kNmiPendSet;
  return v;
}

std::uint32_t SystemControl::read(std::uint32_t offset) {
  const auto bits_of = [&](const std::array<bool, exc::kCount>& state, std::uint32_t base) {
    const unsigned first = exc::kFirstIrq + (offset - base) * 8;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 32 && first + i < exc::kCount; ++i)
      if (state[first + i]) v |= 1u << i;
    return v;
  };
  if (offset >= kIser && offset < kIser + 0x20) return bits_of(enabled_, kIser);
  if (offset >= kIcer && offset < kIcer + 0x20) return bits_of(enabled_, kIcer);
  if (offset >= kIspr && offset < kIspr + 0x20) return bits_of(pending_, kIspr);
  if (offset >= kIcpr && offset < kIcpr + 0x20) return bits_of(pending_, kIcpr);
  if (offset >= kIabr && offset < kIabr + 0x20) return bits_of(active_, kIabr);
  if (offset >= kIpr && offset < kIpr + 0xF0) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned n = exc::kFirstIrq + (offset - kIpr) + i;
      if (n < exc::kCount) v |= std::uint32_t{priority_[n]} << (8 * i);
    }
    return v;
  }
  if (offset >= kShpr1 && offset <= kShpr3) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned n = exc::kMemManage + (offset - kShpr1) + i;
      if (has_priority_byte(n)) v |= std::uint32_t{priority_[n]} << (8 * i);
    }
    return v;
  }
  switch (offset) {
    case kIctr:
      return (exc::kIrqLines + 31) / 32 - 1;
    case kActlr:
      return actlr_;
    case kSystCsr:
      return systick_.ctrl(cycle_());
    case kSystRvr:
      return systick_.load();
    case kSystCvr:
      return systick_.value(cycle_());
    case kSystCalib:
      return 0x40000000;  // SKEW: no exact 10 ms calibration value
    case kCpuid:
      return kCpuidValue;
    case kIcsr:
      return icsr();
    case kVtor:
      return vtor_;
    case kAircr:
      return (kAircrReadKey << 16) | (prigroup_ << 8);
    case kScr:
      return scr_;
    case kCcr:
      return ccr_;
    case kShcsr: {
      std::uint32_t v = shcsr_ & kShcsrEnables;
      for (const auto& b : kShcsrActive)
        if (active_[b.exception]) v |= 1u << b.bit;
      for (const auto& b : kShcsrPended)
        if (pending_[b.exception]) v |= 1u << b.bit;
      return v;
    }
    case kCfsr:
      return cfsr_;
    case kHfsr:
      return hfsr_;
    case kMmfar:
      return mmfar_;
    case kBfar:
      return bfar_;
    case kClidr:
      return 0x09000003;  // instruction and data caches at level 1
    case kCtr:
      return 0x8303C003;
    case kCcsidr:
      return (csselr_ & 1) ? kCcsidrICache : kCcsidrDCache;
    case kCsselr:
      return csselr_;
    case kCpacr:
      return cpacr_;
    case kMpuType:
      return 0x00000800;  // 8 regions
    case kFpccr:
      return fpccr_;
    case kFpcar:
      return fpcar_;
    case kFpdscr:
      return fpdscr_;
    case kMvfr0:
      return 0x10110021;  // single precision FPv5
    case kMvfr1:
      return 0x11000011;
    case kMvfr2:
      return 0x00000040;
    default:
      return 0;
  }
}

void SystemControl::set_pending_bits(unsigned first, std::uint32_t bits, bool set) {
  for (unsigned i = 0; i < 32; ++i) {
    if (!(bits & (1u << i)) || first + i >= exc::kCount) continue;
    if (set) {
      set_pending(first + i);
    } else {
      clear_pending(first + i);
      // a level-sensitive line still asserted stays pending
      if (!active_[first + i] && level_[first + i - exc::kFirstIrq]) set_pending(first + i);
    }
  }
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t v = value & mask;
  const auto word_first = [&](std::uint32_t base) { return exc::kFirstIrq + (offset - base) * 8; };
  if (offset >= kIser && offset < kIser + 0x20) {
    for (unsigned i = 0; i < 32; ++i)
      if ((v & (1u << i)) && word_first(kIser) + i < exc::kCount) enabled_[word_first(kIser) + i] = true;
  } else if (offset >= kIcer && offset < kIcer + 0x20) {
    for (unsigned i = 0; i < 32; ++i)
      if ((v & (1u << i)) && word_first(kIcer) + i < exc::kCount) enabled_[word_first(kIcer) + i] = false;
  } else if (offset >= kIspr && offset < kIspr + 0x20) {
    set_pending_bits(word_first(kIspr), v, true);
  } else if (offset >= kIcpr && offset < kIcpr + 0x20) {
    set_pending_bits(word_first(kIcpr), v, false);
  } else if (offset >= kIpr && offset < kIpr + 0xF0) {
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned n = exc::kFirstIrq + (offset - kIpr) + i;
      if (((mask >> (8 * i)) & 0xFF) && n < exc::kCount) priority_[n] = (v >> (8 * i)) & 0xF0;
    }
  } else if (offset >= kShpr1 && offset <= kShpr3) {
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned n = exc::kMemManage + (offset - kShpr1) + i;
      if (((mask >> (8 * i)) & 0xFF) && has_priority_byte(n)) priority_[n] = (v >> (8 * i)) & 0xF0;
    }
  } else {
    const std::uint64_t cycle = cycle_();
    switch (offset) {
      case kActlr:
        actlr_ = merge(actlr_, value, mask);
        break;
      case kSystCsr:
        systick_.write_ctrl(cycle, merge(systick_.peek_ctrl(), value, mask));
        break;
      case kSystRvr:
        systick_.write_load(cycle, merge(systick_.load(), value, mask));
        break;
      case kSystCvr:
        systick_.write_value(cycle);
        break;
      case kIcsr:
        if (v & kPendStSet)
          set_pending(exc::kSysTick);
        else if (v & kPendStClr)
          clear_pending(exc::kSysTick);
        if (v & kPendSvSet)
          set_pending(exc::kPendSv);
        else if (v & kPendSvClr)
          clear_pending(exc::kPendSv);
        if (v & kNmiPendSet) set_pending(exc::kNmi);
        break;
      case kVtor:
        vtor_ = merge(vtor_, value, mask) & 0xFFFFFF80;
        break;
      case kAircr:
        if ((mask & 0xFFFF0000) == 0xFFFF0000 && (value >> 16) == kAircrKey) {
          if (mask & 0x0000FF00) prigroup_ = (value >> 8) & 7;
          if (v & (1u << 2)) reset_request_ = true;  // SYSRESETREQ
        }
        break;
      case kScr:
        scr_ = merge(scr_, value, mask) & 0x16;
        break;
      case kCcr:
        ccr_ = (merge(ccr_, value, mask) & 0x0007031B) | kCcrReset;
        break;
      case kShcsr: {
        const std::uint32_t n = merge(shcsr_, value, mask);
        shcsr_ = n & kShcsrEnables;
        for (const auto& b : kShcsrPended) {
          if (!((mask >> b.bit) & 1)) continue;
          if (n & (1u << b.bit))
            set_pending(b.exception);
          else
            clear_pending(b.exception);
        }
        break;
      }
      case kCfsr:
        cfsr_ &= ~v;
        break;
      case kHfsr:
        hfsr_ &= ~v;
        break;
      case kMmfar:
        mmfar_ = merge(mmfar_, value, mask);
        break;
      case kBfar:
        bfar_ = merge(bfar_, value, mask);
        break;
      case kCsselr:
        csselr_ = merge(csselr_, value, mask) & 0xF;
        break;
      case kCpacr:
        cpacr_ = merge(cpacr_, value, mask) & 0x00F00000;
        break;
      case kStir:
        if ((v & 0x1FF) < exc::kIrqLines) set_pending(exc::kFirstIrq + (v & 0x1FF));
        break;
      case kFpccr:
        fpccr_ = merge(fpccr_, value, mask) & 0xC00001FB;
        break;
      case kFpcar:
        fpcar_ = merge(fpcar_, value, mask) & 0xFFFFFFF8;
        break;
      case kFpdscr:
        fpdscr_ = merge(fpdscr_, value, mask) & 0x07C00000;
        break;
      default:
        break;
    }
  }
  if (changed_) changed_();
}

bool SystemControl::read_is_stable(std::uint32_t offset) const {
  // SysTick's counter moves every cycle and reading CTRL clears COUNTFLAG
  return offset != kSystCsr && offset != kSystCvr;
}

}  // namespace sim
