// The dump's pin waveforms against the board's own record of the run.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "debug/vcd.h"
#include "process.h"

namespace {

struct Dump {
  std::string timescale;
  std::vector<sim::Time> stamps;                                           // every time stamp, in file order
  std::map<std::string, std::string> ids;                                  // name -> id
  std::map<std::string, std::vector<std::pair<sim::Time, bool>>> changes;  // id -> (time, level)
  sim::Time end = 0;
};

Dump parse(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  sim::Time t = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string first;
    w >> first;
    if (first == "$timescale") {
      std::string a, b;
      w >> a >> b;
      d.timescale = a + " " + b;
    } else if (first == "$var") {
      std::string type, width, id, name;
      w >> type >> width >> id >> name;
      d.ids[name] = id;
    } else if (!first.empty() && first[0] == '#') {
      t = std::stoull(first.substr(1));
      d.end = t;
      d.stamps.push_back(t);
    } else if (!first.empty() && (first[0] == '0' || first[0] == '1')) {
      d.changes[first.substr(1)].push_back({t, first[0] == '1'});
    }
  }
  return d;
}

}  // namespace

TEST(Vcd, PinsChangeWhenAndAsTheBoardSaysAndTheLineIdlesHigh) {
  sim::Board board;
  board.load(FIRMWARE_ELF_PATH);
  board.press(700 * sim::kMs);
  board.run_until(1200 * sim::kMs);
  std::ostringstream out;
  sim::debug::write_vcd(board, out, 1 * sim::kPs);  // exact: every time as the board has it
  const Dump d = parse(out.str());

  EXPECT_EQ(d.timescale, "1 ps");
  EXPECT_EQ(d.end, board.now());
  struct Pin {
    const char* name;
    char port;
    unsigned pin;
  };
  for (const Pin& p : {Pin{"PC13_key", 'C', 13}, Pin{"PB0_green_led", 'B', 0}, Pin{"PB7_blue_led", 'B', 7},
                       Pin{"PB14_red_led", 'B', 14}}) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(d.ids.count(p.name));
    const auto& dumped = d.changes.at(d.ids.at(p.name));
    const auto recorded = board.pin_changes(p.port, p.pin);
    ASSERT_EQ(dumped.size(), recorded.size() + 1);  // the initial level first
    EXPECT_EQ(dumped[0].first, 0u);
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      EXPECT_EQ(dumped[i + 1].first, recorded[i].time);
      EXPECT_EQ(dumped[i + 1].second, recorded[i].high);
    }
  }
  // the key went high and low once; PB7 and PB14 each changed (lit, then swapped)
  EXPECT_EQ(board.pin_changes('C', 13).size(), 2u);
  EXPECT_FALSE(board.pin_changes('B', 7).empty());
  EXPECT_FALSE(board.pin_changes('B', 14).empty());

  // PD8: high before the first start bit and after the last stop bit; every edge inside a frame
  // (bit times are rounded down to the picosecond, the edges counted in kernel clock cycles: the
  // stop bit's edge may lie a few picoseconds past 9 rounded bit times)
  const auto& line = d.changes.at(d.ids.at("PD8_USART3_TX"));
  const auto& frames = board.serial_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(line.front().second);
  EXPECT_EQ(line[1].first, frames.front().start);
  EXPECT_FALSE(line[1].second);
  EXPECT_TRUE(line.back().second);
  for (std::size_t i = 1; i < line.size(); ++i) {
    bool inside = false;
    for (const auto& f : frames)
      inside = inside || (line[i].first >= f.start && line[i].first < f.start + 10 * f.bit_time);
    EXPECT_TRUE(inside) << "edge at " << line[i].first;
    EXPECT_NE(line[i].second, line[i - 1].second) << "only changes are dumped";
  }
}

// At every timescale each change of each signal is there, in its order, at the nearest tick
// (half a tick rounds up, so no change moves by more than half a tick); the time stamps only go
// forward, and the end is the first tick at or past the board's time.
TEST(Vcd, EveryChangeLiesAtItsNearestTickAtEveryTimescale) {
  sim::Board board;
  board.load(FIRMWARE_ELF_PATH);
  board.press(700 * sim::kMs);
  board.run_until(1200 * sim::kMs);
  const char* const headers[] = {"1 ps", "10 ps", "100 ps", "1 ns", "10 ns", "100 ns", "1 us"};
  ASSERT_EQ(std::size(headers), std::size(sim::debug::kVcdTimescales));
  for (std::size_t k = 0; k < std::size(headers); ++k) {
    const sim::Time ts = sim::debug::kVcdTimescales[k];
    SCOPED_TRACE(headers[k]);
    std::ostringstream out;
    sim::debug::write_vcd(board, out, ts);
    const Dump d = parse(out.str());
    EXPECT_EQ(d.timescale, headers[k]);
    EXPECT_TRUE(std::is_sorted(d.stamps.begin(), d.stamps.end()) &&
                std::adjacent_find(d.stamps.begin(), d.stamps.end()) == d.stamps.end())
        << "time stamps go strictly forward";
    EXPECT_EQ(d.end, (board.now() + ts - 1) / ts);
    std::size_t edges = 0;
    for (const sim::debug::VcdSignal& s : sim::debug::vcd_signals()) {
      SCOPED_TRACE(s.name);
      const auto& dumped = d.changes.at(d.ids.at(s.name));
      const auto recorded = board.pin_changes(s.port, s.pin);
      ASSERT_EQ(dumped.size(), recorded.size() + 1);
      for (std::size_t i = 0; i < recorded.size(); ++i) {
        const sim::Time t = recorded[i].time;
        EXPECT_EQ(dumped[i + 1].first, (2 * t + ts) / (2 * ts)) << "change at " << t << " ps";
        EXPECT_LE(dumped[i + 1].first * ts > t ? dumped[i + 1].first * ts - t : t - dumped[i + 1].first * ts, ts / 2);
        EXPECT_EQ(dumped[i + 1].second, recorded[i].high);
      }
      edges += recorded.size();
    }
    EXPECT_GT(edges, 300u) << "the banner, the report, the key and the LEDs";
  }
}

// A pulse shorter than a tick: both its edges are kept, in their order, under the one tick
// they round to; at 1 ps each has its own time.
TEST(Vcd, APulseShorterThanATickKeepsBothEdgesUnderOneTick) {
  sim::Board board;
  board.load(FIRMWARE_ELF_PATH);
  const sim::Time rise = 1 * sim::kMs + 1 * sim::kNs,
                  fall = rise + 3 * sim::kNs;  // 100000.1 and 100000.4 ticks of 10 ns
  board.set_key(rise, true);
  board.set_key(fall, false);
  board.run_until(2 * sim::kMs);
  ASSERT_EQ(board.pin_changes('C', 13).size(), 2u);
  struct Case {
    sim::Time timescale;
    sim::Time rise_tick, fall_tick;
  };
  for (const Case& c :
       {Case{1 * sim::kPs, rise, fall}, Case{10 * sim::kNs, 100000, 100000}, Case{1 * sim::kUs, 1000, 1000}}) {
    SCOPED_TRACE(c.timescale);
    std::ostringstream out;
    sim::debug::write_vcd(board, out, c.timescale);
    const Dump d = parse(out.str());
    const auto& key = d.changes.at(d.ids.at("PC13_key"));
    ASSERT_EQ(key.size(), 3u);  // the initial level, the rise, the fall
    EXPECT_EQ(key[1], std::make_pair(c.rise_tick, true));
    EXPECT_EQ(key[2], std::make_pair(c.fall_tick, false));
    EXPECT_EQ(std::count(d.stamps.begin(), d.stamps.end(), c.rise_tick), 1) << "the tick is written once";
  }
}

// Written as the run goes, in slices of any length (many ending inside a serial frame), the
// dump is the one written from the whole record at the end, byte for byte: a change waits for
// its time, changes at one time keep the signals' order, the initial levels are the same.
// At a coarse timescale, changes before and after a slice's end often share a tick.
class VcdStreamed : public testing::TestWithParam<sim::Time> {};

TEST_P(VcdStreamed, WrittenAsTheRunGoesItIsTheDumpOfTheWholeRun) {
  sim::Board board;
  board.load(FIRMWARE_ELF_PATH);
  board.press(700 * sim::kMs);
  sim::debug::VcdWriter writer(board, GetParam());
  std::string streamed = writer.take();
  const sim::Time end = 1200 * sim::kMs;
  const sim::Time steps[] = {20 * sim::kUs, 3 * sim::kUs, 37 * sim::kUs, 1 * sim::kMs, 13 * sim::kUs};
  std::size_t slices = 0;
  while (board.now() < end) {
    // fine slices through the banner and the report, coarse ones between
    const bool on_the_line =
        board.now() < 100 * sim::kMs || (board.now() > 700 * sim::kMs && board.now() < 900 * sim::kMs);
    const sim::Time step = on_the_line ? steps[slices % 5] : 50 * sim::kMs;
    board.run_until(std::min(board.now() + step, end));
    writer.advance();
    streamed += writer.take();
    ++slices;
  }
  writer.finish();
  streamed += writer.take();
  std::ostringstream whole;
  sim::debug::write_vcd(board, whole, GetParam());
  EXPECT_GT(slices, 1000u);
  ASSERT_GT(board.serial_frames().size(), 60u);  // the banner and the report went out
  EXPECT_TRUE(streamed == whole.str()) << "the streamed dump differs (" << streamed.size() << " bytes against "
                                       << whole.str().size() << ")";
}
INSTANTIATE_TEST_SUITE_P(Vcd, VcdStreamed,
                         testing::Values(1 * sim::kPs, sim::debug::kDefaultVcdTimescale, 1 * sim::kUs));

// A run killed without warning leaves its dump as far as it had got: the header, the initial
// levels and every change up to its last slice, in whole lines.
TEST(Waveforms, AKilledRunLeavesItsDumpAsFarAsItGot) {
  namespace fs = std::filesystem;
  const fs::path path = fs::temp_directory_path() / ("f746sim_killed_" + std::to_string(getpid()) + ".vcd");
  bench_test::Child run({F746SIM_PATH, "--vcd", path.string(), FIRMWARE_ELF_PATH});  // no time limit
  const auto read = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::size_t tx = 0;
  for (int i = 0; i < 2000 && tx < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Dump d = parse(read());
    tx = d.ids.count("PD8_USART3_TX") && d.changes.count(d.ids.at("PD8_USART3_TX"))
             ? d.changes.at(d.ids.at("PD8_USART3_TX")).size()
             : 0;
  }
  run.signal(SIGKILL);
  run.wait();
  const std::string text = read();
  fs::remove(path);
  ASSERT_GE(tx, 100u) << "the dump held " << text.size() << " bytes while the run went on";
  EXPECT_NE(text.find("$enddefinitions $end"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  const Dump d = parse(text);
  EXPECT_GE(d.changes.at(d.ids.at("PD8_USART3_TX")).size(), tx);
  EXPECT_EQ(d.changes.at(d.ids.at("PB7_blue_led")).size(), 2u);  // its initial level, then lit before the banner
}

// A timescale that is not a power of ten from 1 ps to 1 us is refused, and a dump file handed
// over for it is closed, not leaked.
TEST(Vcd, ATimescaleOutsideTheListIsRefusedAndItsFileClosed) {
  sim::Board board;
  for (const sim::Time ts : {sim::Time{0}, 3 * sim::kPs, 20 * sim::kNs, 10 * sim::kUs}) {
    SCOPED_TRACE(ts);
    EXPECT_THROW(sim::debug::VcdWriter(board, ts), std::invalid_argument);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    EXPECT_THROW(sim::debug::VcdFile(board, file, "refused.vcd", ts), std::invalid_argument);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file's descriptor is still open";
  }
}
