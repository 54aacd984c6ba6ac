// The dump's pin waveforms against the board's own record of the run.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "board/board.h"
#include "debug/vcd.h"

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
  const auto& line = d.changes.at(d.ids.at("PD8_TX"));
  const auto& frames = board.serial_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(line.front().second);
  EXPECT_EQ(line[1].first, frames.front().start);
  EXPECT_FALSE(line[1].second);
  EXPECT_TRUE(line.back().second);
  for (std::size_t i = 1; i < line.size(); ++i) {
    bool inside = false;
    for (const auto& f : frames) inside = inside || (line[i].first >= f.start && line[i].first <= f.start + 9 * f.bit_time);
    EXPECT_TRUE(inside) << "edge at " << line[i].first;
    EXPECT_NE(line[i].second, line[i - 1].second) << "only changes are dumped";
  }
}
