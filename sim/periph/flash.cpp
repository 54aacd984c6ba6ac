#include "periph/flash.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim::periph {

using namespace flash;

namespace {

constexpr std::uint32_t kOptcrOwnBits = kOptcrOptlock | kOptcrOptstrt;  // the register's, not the option bytes'
constexpr std::uint32_t kSrErrors = kSrOperr | kSrWrperr | kSrPgaerr | kSrPgperr | kSrErserr;

// Wait states the flash needs (RM0385, number of wait states according to the CPU clock): at the
// board's 3.3 V (the 2.7 to 3.6 V column) one more for every 30 MHz of HCLK, 7 up to 216 MHz.
constexpr std::uint64_t kHzPerWaitState = 30'000'000;
unsigned wait_states_needed(std::uint64_t hclk) {
  return hclk == 0 ? 0 : static_cast<unsigned>((hclk - 1) / kHzPerWaitState);
}

std::string hex_digits(std::uint64_t v, unsigned digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s(digits, '0');
  for (unsigned i = digits; i-- > 0; v >>= 4) s[i] = kDigits[v & 0xF];
  return s;
}

}  // namespace

const Flash::Table Flash::kTable = {{
    {kAcr, "ACR", 0, kAcrFields, &Flash::write_acr},
    {kKeyr, "KEYR", 0, kKeyrFields, &Flash::write_keyr},
    {kOptkeyr, "OPTKEYR", 0, kOptkeyrFields, &Flash::write_optkeyr},
    {kSr, "SR", 0, kSrFields, &Flash::write_sr},
    {kCr, "CR", kCrLock, kCrFields, &Flash::write_cr},
    {kOptcr, "OPTCR", kOptcrFactory, kOptcrFields, &Flash::write_optcr},
    {kOptcr1, "OPTCR1", kOptcr1Factory, kOptcr1Fields},
}};

Flash::Flash(Scheduler& scheduler) : scheduler_(scheduler), regs_(kTable, kSize) {
  hclk_.subscribe([this](std::uint64_t) { check_latency(); });
}

std::uint32_t Flash::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Flash::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Flash::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Flash::reset() {
  regs_.reset();
  key_step_ = 0;
  key_blocked_ = false;
  optkey_step_ = 0;
  optkey_blocked_ = false;
  operations_ = 0;
  busy_until_ = 0;
  ++generation_;  // the events of the operations under way end nothing now
  half_double_.reset();
  // The option loader: the option bytes last programmed are in force from this reset on.
  options_ = programmed_;
  options1_ = programmed1_;
  regs_[kOptcr] = options_ | kOptcrOptlock;
  regs_[kOptcr1] = options1_;
  update_irq();
}

void Flash::write_acr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  std::uint32_t& acr = regs_[kAcr];
  if (faults.latency_stuck) acr = (acr & ~kAcrLatency) | (old & kAcrLatency);
  check_latency();
}

void Flash::check_latency() {
  const std::uint64_t hclk = hclk_.hz();
  const unsigned needed = wait_states_needed(hclk);
  if (latency() >= needed) return;
  notice_once("LATENCY", "ACR.LATENCY " + std::to_string(latency()) + " wait states are too few for HCLK " +
                             std::to_string(hclk / 1'000'000) + " MHz at 2.7 to 3.6 V (the manual's table asks for " +
                             std::to_string(needed) +
                             "): the chip would read wrong data from the flash, the model reads right");
}

// RM0385 3.3, "Unlocking the flash control register": "Any wrong sequence will return a bus
// error and lock up the FLASH_CR register until the next reset" (3.4, option bytes programming:
// the same for OPTCR): the write is answered with a bus error (an imprecise BusFault for the
// core, as for any store the bus refuses) and the register stays locked.
void Flash::wrong_key(std::string_view reg) {
  answer_with_bus_error();
  notice_once(reg, std::string(reg) + ": wrong key sequence: a bus error, and the register stays locked until the "
                                      "next reset");
}

bool Flash::locked(std::uint8_t lock) const {
  switch (lock) {
    // While LOCK is set a write to CR changes nothing; the key sequence clears it (RM0385 3.3,
    // unlocking the flash control register).
    case kWhileCrLocked: return (regs_[kCr] & kCrLock) != 0;
    // The same for OPTCR and OPTCR1 with OPTLOCK (RM0385 3.4, option bytes programming).
    case kWhileOptcrLocked: return (regs_[kOptcr] & kOptcrOptlock) != 0;
    // ACR ARTRST: "can be written only when the ART accelerator is disabled".
    case kWhileArtOn: return (regs_[kAcr] & kAcrArten) != 0;
    default: return false;
  }
}

// A key sequence is two word writes: another width, value or order is a wrong sequence. While
// the register is unlocked already, the keys are not looked at.
void Flash::write_keyr(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  if (key_blocked_) return wrong_key("KEYR");
  if (!(regs_[kCr] & kCrLock)) return;
  const bool word = mask == 0xFFFFFFFF;
  if (word && key_step_ == 0 && value == kKey1) {
    key_step_ = 1;
  } else if (word && key_step_ == 1 && value == kKey2) {
    key_step_ = 0;
    regs_[kCr] &= ~kCrLock;
  } else {
    key_step_ = 0;
    key_blocked_ = true;
    wrong_key("KEYR");
  }
}

void Flash::write_optkeyr(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  if (optkey_blocked_) return wrong_key("OPTKEYR");
  if (!(regs_[kOptcr] & kOptcrOptlock)) return;
  const bool word = mask == 0xFFFFFFFF;
  if (word && optkey_step_ == 0 && value == kOptKey1) {
    optkey_step_ = 1;
  } else if (word && optkey_step_ == 1 && value == kOptKey2) {
    optkey_step_ = 0;
    regs_[kOptcr] &= ~kOptcrOptlock;
  } else {
    optkey_step_ = 0;
    optkey_blocked_ = true;
    wrong_key("OPTKEYR");
  }
}

void Flash::write_sr(std::uint32_t, std::uint32_t, std::uint32_t) { update_irq(); }

unsigned Flash::latency() const { return regs_[kAcr] & kAcrLatency; }
bool Flash::cr_locked() const { return (regs_[kCr] & kCrLock) != 0; }
bool Flash::optcr_locked() const { return (regs_[kOptcr] & kOptcrOptlock) != 0; }
bool Flash::busy() const { return (regs_[kSr] & kSrBsy) != 0; }
bool Flash::hardware_iwdg() const { return !(options_ & kOptcrIwdgSw); }
bool Flash::hardware_wwdg() const { return !(options_ & kOptcrWwdgSw); }

// nWRP bit i clear: sector i is write-protected (the option bytes in force).
bool Flash::protected_sector(unsigned sector) const { return !((kOptcrNwrp.get(options_) >> sector) & 1); }

// RM0385 FLASH_SR: OPERR "is set only if error interrupts are enabled (ERRIE = 1)", for an
// operation refused for its parallelism, alignment or write protection.
void Flash::fail(std::uint32_t errors) {
  std::uint32_t& sr = regs_[kSr];
  sr |= errors;
  if ((errors & (kSrPgperr | kSrPgaerr | kSrWrperr)) && (regs_[kCr] & kCrErrie)) sr |= kSrOperr;
  update_irq();
}

Time Flash::erase_time(unsigned sector) const {
  const std::uint32_t psize = std::min<std::uint32_t>(kCrPsize.get(regs_[kCr]), kX32);
  switch (kSectors[sector].size) {
    case 0x8000: return kErase32k[psize];
    case 0x20000: return kErase128k[psize];
    default: return kErase256k[psize];
  }
}

void Flash::begin(Time duration, bool sets_eop) {
  const Time now = scheduler_.now();
  busy_until_ = std::max(busy_until_, now) + duration;
  ++operations_;
  regs_[kSr] |= kSrBsy;
  scheduler_.at(busy_until_, [this, sets_eop, generation = generation_] {
    if (generation == generation_) operation_done(sets_eop);
  });
}

void Flash::operation_done(bool sets_eop) {
  if (--operations_ == 0) regs_[kSr] &= ~kSrBsy;
  // RM0385 FLASH_SR EOP: "set by hardware when one or more flash memory operations
  // (program/erase) has/have completed successfully. It is set only if the end of operation
  // interrupts are enabled (EOPIE = 1)."
  if (sets_eop && (regs_[kCr] & kCrEopie)) regs_[kSr] |= kSrEop;
  update_irq();
}

void Flash::program(std::uint32_t offset, unsigned size, std::uint64_t value) {
  // A cell goes from 1 to 0 when programmed, never back: programming over programmed bits
  // leaves the AND of both (the manual: writing a 1 needs an erase); the chip flags nothing.
  if (memory_ != nullptr) {
    std::uint8_t* cells = memory_->bytes().data() + offset;
    for (unsigned i = 0; i < size; ++i) cells[i] &= static_cast<std::uint8_t>(value >> (8 * i));
    memory_->changed(offset, size);
  }
  begin(kProgramTime, true);
}

void Flash::erase(std::uint32_t offset, std::uint32_t size) {
  if (memory_ == nullptr) return;
  std::memset(memory_->bytes().data() + offset, 0xFF, size);
  memory_->changed(offset, size);
}

// A store of the core to the flash (RM0385 "Flash program and erase operations"):
// - without PG, or with SER or MER as well: "a write access to the flash memory is performed
//   by the code while the control register has not been correctly configured": ERSERR;
// - an access whose size is not the parallelism's (PSIZE; at x64 two word writes make the
//   double word): PGPERR;
// - not aligned to its size (or, at x64, a second word that is not the other half of the
//   first's double word): PGAERR;
// - in a write-protected sector: WRPERR;
// each refused, nothing programmed; else the cells are programmed (BSY for the program time,
// EOP at its end). A store while an operation runs waits for it (the chip stalls the bus).
void Flash::store(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t cr = regs_[kCr];
  if (!(cr & kCrPg) || (cr & (kCrSer | kCrMer))) return fail(kSrErserr);
  const std::uint32_t psize = kCrPsize.get(cr);
  const unsigned expected = psize == kX64 ? 4 : psize_bytes(psize);
  if (size != expected) {
    half_double_.reset();
    return fail(kSrPgperr);
  }
  if (offset % size != 0) {
    half_double_.reset();
    return fail(kSrPgaerr);
  }
  if (protected_sector(sector_of(offset))) {
    half_double_.reset();
    return fail(kSrWrperr);
  }
  if (psize != kX64) return program(offset, size, value);
  // x64: the first word (at a double word's address) waits for its second.
  if (offset % 8 == 0) {
    if (half_double_) return fail(kSrPgaerr);
    half_double_ = std::pair{offset, value};
    notice_once("x64", "PSIZE x64: the chip programs double words with an external programming voltage on VPP; "
                       "the board programs them as two words, in the time of one");
    return;
  }
  if (!half_double_ || half_double_->first + 4 != offset) {
    half_double_.reset();
    return fail(kSrPgaerr);
  }
  const std::uint32_t first = half_double_->first;
  const std::uint64_t low = half_double_->second;
  half_double_.reset();
  program(first, 8, low | (std::uint64_t{value} << 32));
}

// STRT starts the erase SER or MER selects (RM0385 "Sector erase", "Mass erase"): the cells
// erased (all ones), BSY for the datasheet's typical time at the PSIZE in force, EOP at the
// end. A sector under write protection (for MER: any sector) refuses it with WRPERR. The manual
// does not say what STRT does with no erase selected, with both, with PG, with an SNB above 7
// or while BSY: the model starts nothing and says so once.
void Flash::write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t cr = regs_[kCr];
  if (((old ^ cr) & kCrPsize) || !(cr & kCrPg)) half_double_.reset();
  if ((value & mask & kCrStrt) && !(old & kCrLock)) {
    const bool ser = cr & kCrSer, mer = cr & kCrMer, pg = cr & kCrPg;
    const unsigned snb = kCrSnb.get(cr);
    if (busy()) {
      notice_once("STRT busy", "CR.STRT while BSY: the model starts no second erase");
    } else if (pg || ser == mer || (ser && snb >= kSectors.size())) {
      notice_once("STRT setting",
                  "CR.STRT with CR " + hex(cr) +
                      " (one of SER, with SNB 0 to 7, or MER, and PG clear, is an erase): nothing starts");
    } else if (ser) {
      if (protected_sector(snb)) {
        fail(kSrWrperr);
      } else {
        erase(kSectors[snb].offset, kSectors[snb].size);
        begin(erase_time(snb), true);
      }
    } else {
      bool any_protected = false;
      for (unsigned s = 0; s < kSectors.size(); ++s) any_protected = any_protected || protected_sector(s);
      if (any_protected) {
        fail(kSrWrperr);
      } else {
        erase(0, kMemorySize);
        begin(kMassErase[std::min<std::uint32_t>(kCrPsize.get(cr), kX32)], true);
      }
    }
    if (kCrPsize.get(cr) == kX64 && (ser || mer))
      notice_once("x64 erase", "PSIZE x64: the chip erases with an external programming voltage on VPP; the board "
                               "erases in the x32 time");
  }
  update_irq();
}

// RDP and the boot addresses are kept, and act on nothing here: said once, when option bytes
// that differ from the shipped ones are programmed or found at power-on.
void Flash::notice_options(std::uint32_t optcr, std::uint32_t optcr1) {
  if (kOptcrRdp.get(optcr) != kOptcrRdp.get(kOptcrFactory))
    notice_once("RDP", "OPTCR.RDP programmed to 0x" + hex_digits(kOptcrRdp.get(optcr), 2) +
                           ": read protection is not modelled (the debugger keeps its access, no level is enforced)");
  if (optcr1 != kOptcr1Factory)
    notice_once("BOOT_ADD", "OPTCR1 programmed to " + hex(optcr1) +
                                ": the boot addresses are kept, but the board boots from BOOT_ADD0's factory 0x0080 "
                                "(0x00200000) whatever they say");
}

void Flash::restore_option_bytes(std::uint32_t optcr, std::uint32_t optcr1) {
  std::uint32_t fields = 0;
  for (const Field& f : kOptcrFields) fields |= f.mask();
  if (optcr & ~(fields & ~kOptcrOwnBits))
    throw std::invalid_argument("OPTCR " + hex(optcr) + " sets bits the option bytes do not have (" +
                                hex(optcr & ~(fields & ~kOptcrOwnBits)) + ")");
  notice_options(optcr, optcr1);
  options_ = programmed_ = optcr;
  options1_ = programmed1_ = optcr1;
  regs_[kOptcr] = options_ | kOptcrOptlock;
  regs_[kOptcr1] = options1_;
}

// OPTSTRT programs OPTCR's and OPTCR1's values into the option bytes (RM0385 "Option bytes
// programming"): BSY meanwhile; they act from the next reset, when the option loader reads them
// (the registers read what was written until then). Refused while BSY (the manual: check BSY
// first). RDP and the boot addresses are programmed and read back, but act on nothing here.
void Flash::write_optcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  if (!(value & mask & kOptcrOptstrt) || (old & kOptcrOptlock)) return;
  if (busy()) {
    notice_once("OPTSTRT busy", "OPTCR.OPTSTRT while BSY: the option bytes are not programmed");
    return;
  }
  const std::uint32_t optcr = regs_[kOptcr] & ~kOptcrOwnBits;
  const std::uint32_t optcr1 = regs_[kOptcr1];
  notice_options(optcr, optcr1);
  programmed_ = optcr;
  programmed1_ = optcr1;
  begin(kOptionProgramTime, false);
}

void Flash::update_irq() {
  const std::uint32_t sr = regs_[kSr], cr = regs_[kCr];
  irq_.set(((sr & kSrEop) && (cr & kCrEopie)) || ((sr & kSrOperr) && (cr & kCrErrie)));
}

}  // namespace sim::periph
