// The firmware image on a fresh simulated board (through the test API, f746sim/board.h, as a
// user's own tests take it), with the few helpers every board test needs:
// run to a symbol, call a firmware function, read the firmware's variables, record the times
// at which chosen functions are entered, and cut the serial line into messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/internal.h"
#include "board/board.h"
#include "chip.h"
#include "design.h"

namespace board_test {

using sim::kMs;
using sim::kNs;
using sim::kS;
using sim::kUs;
using sim::Time;

// Why the image cannot be used, or empty when it can.
const std::string& image_problem();

// "12.345678 ms", for messages.
std::string ms(Time t);

// One message on the serial line: its bytes and the frames that carried them.
struct Message {
  std::string bytes;
  std::vector<sim::SerialFrame> frames;
  Time start() const { return frames.front().start; }
  // End of the last stop bit.
  Time end() const { return frames.back().start + design::kBitsPerFrame * frames.back().bit_time; }
};

class Firmware {
 public:
  // With F746SIM_COVERAGE_DIR set (make coverage), the board records coverage and writes it to
  // a file of its own in that directory when it goes.
  explicit Firmware(const sim::Faults& faults = {});
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  sim::Board& board() { return *board_; }
  f746sim::Board& api() { return *api_; }
  sim::Machine& machine() { return board_->machine(); }
  Time now() const { return board_->now(); }

  std::uint32_t sym(std::string_view name) const { return api_->symbol(std::string(name)); }
  std::uint32_t sym_size(std::string_view name) const;

  // Runs until `name` is about to execute; throws when it is not reached within `budget`.
  Time run_to(std::string_view name, Time budget);
  Time run_to_address(std::uint32_t address, Time budget, std::string_view what = "the address");
  // Runs the board towards `limit` (absolute); stops early at a breakpoint, a lock-up or a halt.
  sim::StopReason advance(Time limit);
  // Runs for `duration` of virtual time (stopping at no breakpoint of its own).
  void run_for(Time duration);
  // Calls a firmware function; throws when it does not return within `budget`.
  std::uint32_t call(std::string_view name, std::vector<std::uint32_t> args = {}, Time budget = 100 * kMs);

  std::uint8_t read8(std::uint32_t address);
  std::uint32_t read32(std::uint32_t address) { return api_->read32(address); }
  void write32(std::uint32_t address, std::uint32_t value) { api_->write32(address, value); }
  std::vector<std::uint8_t> read_bytes(std::uint32_t address, std::size_t n);
  std::uint32_t var32(std::string_view name) { return read32(sym(name)); }
  std::uint8_t var8(std::string_view name) { return read8(sym(name)); }
  std::uint32_t huart(std::uint32_t offset) { return read32(sym("huart3") + offset); }
  std::uint32_t pc() const { return board_->machine().reg(sim::Reg::PC); }
  bool pc_in(std::string_view function) const;

  // The serial line cut into the banner (42 bytes) and 23-byte reports, in order. Bytes that
  // do not fill a whole message end up in a last, shorter one.
  std::vector<Message> messages() const;

 private:
  std::unique_ptr<f746sim::Board> api_;
  sim::Board* board_;  // the board the API drives
};

// Records the time of every entry into the functions it watches while the board runs; each
// entry can trigger an action (scheduling key edges, writing memory) at the moment it happens.
class Watch {
 public:
  using Action = std::function<void(Firmware&, unsigned nth, Time at)>;

  explicit Watch(Firmware& fw) : fw_(fw) {}
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void watch(std::string_view name);
  // `action` runs at the entry number `nth` (0-based) of `name`.
  void on_entry(std::string_view name, unsigned nth, Action action);

  // Runs until `time` (absolute), recording entries.
  void run_until(Time time);
  // Runs until `name` has been entered `count` times in all; throws past `limit` (absolute).
  void run_until_entries(std::string_view name, std::size_t count, Time limit);

  const std::vector<Time>& entries(std::string_view name) const;
  std::size_t count(std::string_view name) const { return entries(name).size(); }
  Time entry(std::string_view name, std::size_t nth) const;

 private:
  void stopped_at(std::uint32_t pc);

  Firmware& fw_;
  std::map<std::uint32_t, std::string> names_;
  std::map<std::string, std::vector<Time>, std::less<>> times_;
  std::multimap<std::pair<std::string, unsigned>, Action> actions_;
};

// The fixture of every board test: skips nothing, fails at once with a clear message when the
// firmware image is missing.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!image_problem().empty()) GTEST_FAIL() << image_problem();
  }
};

template <class P>
class BoardTestP : public ::testing::TestWithParam<P> {
 protected:
  void SetUp() override {
    if (!image_problem().empty()) GTEST_FAIL() << image_problem();
  }
};

// A time that must lie in (lo, hi], shown in ms when it does not.
::testing::AssertionResult in_range(Time t, Time lo_exclusive, Time hi_inclusive);

}  // namespace board_test
