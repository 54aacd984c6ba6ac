/*
 * Runs the firmware image on a simulated board for the tests, moving board time forward in steps
 * that end at a time limit, a breakpoint, a lock-up or a halt. Firmware's running methods go
 * through advance, except call, which hands the function to the machine. Watch sets breakpoints on
 * function entries of the same Firmware and records the board time of each hit, so it must drive
 * the run itself: hits met by Firmware's own run methods are not recorded. Failures to reach a
 * point are thrown as exceptions carrying the board time.
 */
#include "board_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/coverage.h"

namespace board_test {

// Checks once per process and keeps the answer, so an image built later is not noticed. An empty
// string means the image exists and parses.
const std::string& image_problem() {
  static const std::string problem = [] {
    if (!std::filesystem::exists(FIRMWARE_ELF))
      return std::string("firmware image ") + FIRMWARE_ELF + " is missing: build it first (make firmware)";
    try {
      (void)sim::ElfImage::load(FIRMWARE_ELF);
    } catch (const std::exception& e) {
      return std::string("cannot read the firmware image: ") + e.what();
    }
    return std::string();
  }();
  return problem;
}

std::string ms(Time t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6f ms", static_cast<double>(t) / static_cast<double>(kMs));
  return buf;
}

::testing::AssertionResult in_range(Time t, Time lo_exclusive, Time hi_inclusive) {
  // The lower bound is excluded and the upper included: with bounds 5 and 10, a time of 5 fails
  // and 10 passes.
  if (t > lo_exclusive && t <= hi_inclusive) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ms(t) << " is not in (" << ms(lo_exclusive) << ", " << ms(hi_inclusive)
                                       << "]";
}

// --- Firmware ---

namespace {

// Where the boards write their coverage records, if anywhere.
const char* coverage_dir() {
  const char* dir = std::getenv("F746SIM_COVERAGE_DIR");
  // A variable set to an empty string counts as unset.
  return dir && *dir ? dir : nullptr;
}

}  // namespace

// board_ is taken from *api_, so api_ has to be initialised first and must outlive every use of
// board_.
Firmware::Firmware(const sim::Faults& faults)
    : api_(std::make_unique<f746sim::Board>(std::string(), f746sim::from_sim(faults))),
      board_(&f746sim::Access::board(*api_)) {
  api_->load(FIRMWARE_ELF);
  if (coverage_dir()) machine().record_coverage(true);
}

Firmware::~Firmware() {
  const char* dir = coverage_dir();
  const sim::Coverage* record = machine().coverage();
  if (!dir || !record) return;
  // one file per board: the processes ctest runs side by side never write the same one
  static unsigned boards = 0;
  const std::string path =
      std::string(dir) + "/board-" + std::to_string(::getpid()) + "-" + std::to_string(boards++) + ".cov";
  std::string why;
  // Reported as a test failure, not thrown, because an exception leaving a destructor would end
  // the process.
  if (!record->write_new_file(path, why)) ADD_FAILURE() << "coverage record not written: " << why;
}

std::uint32_t Firmware::sym_size(std::string_view name) const {
  const auto s = board_->image()->symbol(name);
  if (!s) throw std::invalid_argument("the firmware image has no symbol '" + std::string(name) + "'");
  return s->size;
}

sim::StopReason Firmware::advance(Time limit) { return board_->run_until(limit); }

Time Firmware::run_to(std::string_view name, Time budget) { return run_to_address(sym(name), budget, name); }

// Stops at other breakpoints, such as those of a Watch, are passed over and the run resumes with
// the same limit. A zero budget never enters the loop and throws.
Time Firmware::run_to_address(std::uint32_t target, Time budget, std::string_view what) {
  const Time limit = now() + budget;
  // Bit 0 of a function's address marks Thumb code and is not part of the pc, so it is cleared
  // before comparing.
  target &= ~1u;
  machine().add_breakpoint(target);
  sim::StopReason r = sim::StopReason::TimeReached;
  while (now() < limit) {
    r = advance(limit);
    if ((r == sim::StopReason::Breakpoint && pc() == target) || r == sim::StopReason::Lockup ||
        r == sim::StopReason::Halted)
      break;
  }
  machine().remove_breakpoint(target);
  // The pc is checked again because the last stop may have been a different breakpoint right at
  // the limit.
  if (r != sim::StopReason::Breakpoint || pc() != target)
    throw std::runtime_error(std::string(what) + " not reached within " + ms(budget) + " (stopped at " + ms(now()) +
                             ")");
  return now();
}

void Firmware::run_for(Time duration) {
  const Time limit = now() + duration;
  // A breakpoint ends advance early, so the loop resumes until the full duration has passed.
  while (now() < limit) {
    const auto r = advance(limit);
    if (r == sim::StopReason::Lockup || r == sim::StopReason::Halted) break;
  }
}

std::uint32_t Firmware::call(std::string_view name, std::vector<std::uint32_t> args, Time budget) {
  const auto r = machine().call(sym(name), args, now() + budget);
  if (!r) throw std::runtime_error(std::string(name) + " did not return within " + ms(budget));
  return *r;
}

std::uint8_t Firmware::read8(std::uint32_t address) { return api_->read(address, 1).at(0); }

std::vector<std::uint8_t> Firmware::read_bytes(std::uint32_t address, std::size_t n) { return api_->read(address, n); }

bool Firmware::pc_in(std::string_view function) const {
  const auto s = board_->image()->symbol(function);
  if (!s) return false;
  const std::uint32_t start = s->value & ~1u;
  const std::uint32_t p = pc();
  // A symbol without a size is taken as one 2-byte Thumb instruction.
  return p >= start && p < start + (s->size ? s->size : 2);
}

std::vector<Message> Firmware::messages() const {
  std::vector<Message> out;
  const auto& frames = board_->serial_frames();
  std::size_t i = 0;
  bool first = true;
  while (i < frames.size()) {
    // Messages are cut by length alone, not by content: the first takes the banner's length, each
    // later one a report's. With lengths 20 and 10, 35 frames give messages of 20, 10 and 5, so
    // the last may be incomplete.
    const std::size_t len = first ? design::kBanner.size() : design::kReport.size();
    first = false;
    Message m;
    for (std::size_t k = 0; k < len && i < frames.size(); ++k, ++i) {
      m.frames.push_back(frames[i]);
      m.bytes.push_back(static_cast<char>(frames[i].byte));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// --- Watch ---

Watch::~Watch() {
  for (const auto& [address, name] : names_) fw_.machine().remove_breakpoint(address);
}

void Watch::watch(std::string_view name) {
  const std::uint32_t a = fw_.sym(name);
  if (names_.count(a)) return;
  names_[a] = std::string(name);
  // Creates the empty list, so a watched function that is never entered still has its record.
  times_[std::string(name)];
  fw_.machine().add_breakpoint(a);
}

void Watch::on_entry(std::string_view name, unsigned nth, Action action) {
  watch(name);
  // nth counts from 0, and several actions may share one entry. An action added after its entry
  // has passed never runs.
  actions_.emplace(std::make_pair(std::string(name), nth), std::move(action));
}

void Watch::stopped_at(std::uint32_t pc) {
  const auto it = names_.find(pc);
  if (it == names_.end()) return;
  auto& list = times_[it->second];
  // Taken before the push, so the first entry is number 0; actions then already see their own
  // entry in the list.
  const auto nth = static_cast<unsigned>(list.size());
  list.push_back(fw_.now());
  const auto range = actions_.equal_range({it->second, nth});
  for (auto a = range.first; a != range.second; ++a) a->second(fw_, nth, fw_.now());
}

void Watch::run_until(Time time) {
  while (fw_.now() < time) {
    const auto r = fw_.advance(time);
    if (r == sim::StopReason::Breakpoint) {
      stopped_at(fw_.pc());
      continue;
    }
    if (r == sim::StopReason::Lockup || r == sim::StopReason::Halted) break;
  }
}

void Watch::run_until_entries(std::string_view name, std::size_t count, Time limit) {
  watch(name);
  // count is the total since watching began, not since this call: with 2 entries recorded, 3 waits
  // for one more. It is tested before the limit, so an entry exactly at the limit still counts.
  while (entries(name).size() < count) {
    if (fw_.now() >= limit)
      throw std::runtime_error(std::string(name) + " entered " + std::to_string(entries(name).size()) + " times, not " +
                               std::to_string(count) + ", by " + ms(limit));
    const auto r = fw_.advance(limit);
    if (r == sim::StopReason::Breakpoint) {
      stopped_at(fw_.pc());
    } else if (r != sim::StopReason::TimeReached) {
      throw std::runtime_error("the core stopped (lock-up or halt) at " + ms(fw_.now()));
    }
  }
}

const std::vector<Time>& Watch::entries(std::string_view name) const {
  // Static, so the reference returned for an unwatched name stays valid.
  static const std::vector<Time> none;
  const auto it = times_.find(name);
  return it == times_.end() ? none : it->second;
}

Time Watch::entry(std::string_view name, std::size_t nth) const {
  const auto& e = entries(name);
  if (nth >= e.size())
    throw std::runtime_error(std::string(name) + " was entered " + std::to_string(e.size()) + " times, entry " +
                             std::to_string(nth) + " asked for");
  return e[nth];
}

}  // namespace board_test
