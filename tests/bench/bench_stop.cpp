// A board asleep in Stop mode for a long time: a program of our own (the chip test program
// stop_alarm_every_minute) in Stop between RTC alarms every minute, for an hour of board time
// by default. Prints board seconds per wall second, the wall time of the hour, the alarms seen
// (PB0's edges) and the instructions the core executed; the median of RUNS runs.
//
//   bench_stop [SECONDS] [RUNS]     defaults: 3600 board seconds, 3 runs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/board.h"

namespace {

struct Figures {
  double board_seconds = 0, wall_seconds = 0;
  std::size_t alarms = 0;
  std::uint64_t instructions = 0;
};

Figures measure(sim::Time span) {
  sim::Board board;
  board.load(STOP_ELF);
  const auto w0 = std::chrono::steady_clock::now();
  board.run_until(span);
  const auto w1 = std::chrono::steady_clock::now();
  Figures f;
  f.board_seconds = static_cast<double>(board.now()) / static_cast<double>(sim::kS);
  f.wall_seconds = std::chrono::duration<double>(w1 - w0).count();
  f.alarms = board.pin_changes('B', 0).size();
  f.instructions = board.machine().instructions();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: bench_stop [SECONDS] [RUNS]\n");
    return 2;
  }
  std::vector<Figures> all;
  for (int i = 0; i < runs; ++i) all.push_back(measure(static_cast<sim::Time>(seconds * static_cast<double>(sim::kS))));
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.wall_seconds < b.wall_seconds; });
  const Figures& m = all[all.size() / 2];
  std::printf("Stop between RTC alarms every minute, %.0f s of board time (median of %d runs):\n", m.board_seconds,
              runs);
  std::printf("  wall time           %.3f s\n", m.wall_seconds);
  std::printf("  board s per wall s  %.0f\n", m.board_seconds / m.wall_seconds);
  std::printf("  alarms (PB0 edges)  %zu\n", m.alarms);
  std::printf("  instructions        %llu\n", static_cast<unsigned long long>(m.instructions));
  return 0;
}
