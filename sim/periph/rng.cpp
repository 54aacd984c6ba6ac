#include "periph/rng.h"

namespace sim::periph {

using namespace rng;

const Rng::Table Rng::kTable = {{
    {kCr, "CR", 0, kCrFields, &Rng::write_cr},
    {kSr, "SR", 0, kSrFields, &Rng::write_sr},
    {kDr, "DR", 0, kDrFields, nullptr, &Rng::read_dr},
}};

Rng::Rng(Scheduler& scheduler, std::uint64_t seed) : scheduler_(scheduler), regs_(kTable, kSize) {
  this->seed(seed);
  clock_.subscribe([this](std::uint64_t) { update(); });
  hclk_.subscribe([this](std::uint64_t) { update(); });
}

std::uint32_t Rng::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Rng::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Rng::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Rng::seed(std::uint64_t seed) {
  std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
  source_.seed(seq);
}

void Rng::reset() {
  if (word_event_) scheduler_.cancel(*word_event_);
  word_event_.reset();
  running_ = false;
  words_since_enable_ = 0;
  regs_.reset();
  update_irq();
}

bool Rng::locked(std::uint8_t lock) const { return lock == kWhileEnabled && (regs_[kCr] & kCrRngen) != 0; }

void Rng::write_cr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  if ((regs_[kCr] & kCrRngen) && !(old & kCrRngen)) words_since_enable_ = 0;
  update();
  update_irq();
}

void Rng::write_sr(std::uint32_t, std::uint32_t, std::uint32_t) { update_irq(); }

// Reading DR takes the word: DRDY falls and the next word begins; DR reads 0 until it is ready
// (the manual calls the value read without DRDY not valid; the board gives 0).
void Rng::read_dr() {
  if (!(regs_[kSr] & kSrDrdy)) return;
  regs_[kSr] &= ~kSrDrdy;
  regs_[kDr] = 0;
  update_irq();
  update();
}

// RM0385 RNG_SR: CECS while "fRNG_CLK < fHCLK/16" (a stopped clock too), with clock error
// detection on (CED 0); CEIS is set with it and kept until software clears it. The check runs
// while the RNG is enabled.
void Rng::check_clock() {
  std::uint32_t& sr = regs_[kSr];
  const std::uint32_t cr = regs_[kCr];
  const bool checking = (cr & kCrRngen) && !(cr & kCrCed);
  const bool error = checking && (clock_.hz() == 0 || clock_.hz() * kHclkRatio < hclk_.hz());
  if (error && !(sr & kSrCecs)) sr |= kSrCeis;
  sr = error ? (sr | kSrCecs) : (sr & ~kSrCecs);
}

void Rng::update() {
  check_clock();
  const std::uint32_t sr = regs_[kSr];
  // A word is made while the RNG is enabled, its clock runs without a clock error, and DR is
  // free: the chip holds one word, which software takes before the next is made. Under a clock
  // error the generator's output cannot be trusted; the model makes none.
  const bool run = (regs_[kCr] & kCrRngen) && clock_.running() && !(sr & kSrCecs) && !(sr & kSrDrdy);
  if (!run) {
    if (word_event_) scheduler_.cancel(*word_event_);
    word_event_.reset();
    running_ = false;  // the word in progress is lost; the next one starts afresh
    update_irq();
    return;
  }
  if (!running_) {
    running_ = true;
    word_.start(scheduler_.now(), clock_.hz(), kClocksPerWord);
  } else if (word_.hz() != clock_.hz()) {
    word_.retime(scheduler_.now(), clock_.hz(), kClocksPerWord);
  } else {
    update_irq();
    return;  // on its way
  }
  schedule_word();
  update_irq();
}

void Rng::schedule_word() {
  if (word_event_) scheduler_.cancel(*word_event_);
  word_event_.reset();
  if (const auto t = word_.time_of(1)) word_event_ = scheduler_.at(*t, [this] { word_done(); });
}

void Rng::word_done() {
  word_event_.reset();
  running_ = false;
  std::uint32_t& sr = regs_[kSr];
  if (sr & kSrSecs) {
    sr &= ~kSrSecs;  // the faulty sequence is over: the generator recovered
  } else if (faults.seed_error && !seed_failed_ && words_since_enable_ == 1) {
    seed_failed_ = true;
    sr |= kSrSecs | kSrSeis;
  } else {
    regs_[kDr] = static_cast<std::uint32_t>(source_());
    sr |= kSrDrdy;
    ++words_since_enable_;
  }
  update();
}

void Rng::update_irq() {
  const std::uint32_t sr = regs_[kSr];
  irq_.set((regs_[kCr] & kCrIe) && (sr & (kSrDrdy | kSrCeis | kSrSeis)));
}

}  // namespace sim::periph
