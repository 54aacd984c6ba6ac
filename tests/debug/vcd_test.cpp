// The dump's pin waveforms against the board's own record of the run.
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
  std::map<std::string, std::string> ids;                            // name -> id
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
  sim::debug::write_vcd(board, out);
  const Dump d = parse(out.str());

  EXPECT_EQ(d.timescale, "1 ps");
  EXPECT_EQ(d.end, board.now());
  struct Pin {
    const char* name;
    char port;
    unsigned pin;
  };
  for (const Pin& p : {Pin{"PC13_key", 'C', 13}, Pin{"PB0_LD1", 'B', 0}, Pin{"PB7_LD2", 'B', 7}, Pin{"PB14_LD3", 'B', 14}}) {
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
  const auto& line = d.changes.at(d.ids.at("PD8_TX"));
  const auto& frames = board.serial_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(line.front().second);
  EXPECT_EQ(line[1].first, frames.front().start);
  EXPECT_FALSE(line[1].second);
  EXPECT_TRUE(line.back().second);
  for (std::size_t i = 1; i < line.size(); ++i) {
    bool inside = false;
    for (const auto& f : frames) inside = inside || (line[i].first >= f.start && line[i].first < f.start + 10 * f.bit_time);
    EXPECT_TRUE(inside) << "edge at " << line[i].first;
    EXPECT_NE(line[i].second, line[i - 1].second) << "only changes are dumped";
  }
}

// Written as the run goes, in slices of any length (many ending inside a serial frame), the
// dump is the one written from the whole record at the end, byte for byte: a change waits for
// its time, changes at one time keep the signals' order, the initial levels are the same.
TEST(Vcd, WrittenAsTheRunGoesItIsTheDumpOfTheWholeRun) {
  sim::Board board;
  board.load(FIRMWARE_ELF_PATH);
  board.press(700 * sim::kMs);
  sim::debug::VcdWriter writer(board);
  std::string streamed = writer.take();
  const sim::Time end = 1200 * sim::kMs;
  const sim::Time steps[] = {20 * sim::kUs, 3 * sim::kUs, 37 * sim::kUs, 1 * sim::kMs, 13 * sim::kUs};
  std::size_t slices = 0;
  while (board.now() < end) {
    // fine slices through the banner and the report, coarse ones between
    const bool on_the_line = board.now() < 100 * sim::kMs || (board.now() > 700 * sim::kMs && board.now() < 900 * sim::kMs);
    const sim::Time step = on_the_line ? steps[slices % 5] : 50 * sim::kMs;
    board.run_until(std::min(board.now() + step, end));
    writer.advance();
    streamed += writer.take();
    ++slices;
  }
  writer.finish();
  streamed += writer.take();
  std::ostringstream whole;
  sim::debug::write_vcd(board, whole);
  EXPECT_GT(slices, 1000u);
  ASSERT_GT(board.serial_frames().size(), 60u);  // the banner and the report went out
  EXPECT_TRUE(streamed == whole.str()) << "the streamed dump differs (" << streamed.size() << " bytes against "
                                       << whole.str().size() << ")";
}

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
    tx = d.ids.count("PD8_TX") && d.changes.count(d.ids.at("PD8_TX")) ? d.changes.at(d.ids.at("PD8_TX")).size() : 0;
  }
  run.signal(SIGKILL);
  run.wait();
  const std::string text = read();
  fs::remove(path);
  ASSERT_GE(tx, 100u) << "the dump held " << text.size() << " bytes while the run went on";
  EXPECT_NE(text.find("$enddefinitions $end"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  const Dump d = parse(text);
  EXPECT_GE(d.changes.at(d.ids.at("PD8_TX")).size(), tx);
  EXPECT_EQ(d.changes.at(d.ids.at("PB7_LD2")).size(), 2u);  // its initial level, then lit before the banner
}
