// Cost of a system reset on the simulated board: a firmware that resets itself as soon as it
// starts (runaway_reset_loop: AIRCR.SYSRESETREQ from main, boot after boot, its boots counted
// in RAM the start-up leaves alone). Prints the boots in a span of board time, the wall
// microseconds and the board's microseconds per boot, and the engine's floor (an empty start and stop)
// measured in the same run, so that the ratio compares across machines.
//
//   bench_reset [FIRMWARE.elf] [MILLISECONDS] [RUNS]
//     defaults: the reset loop program, 200 ms of board time, 3 runs; the figures printed are
//     those of the median run (wall-clock times vary with the machine's load).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "engine_floor.h"

namespace {

struct Figures {
  std::uint32_t boots = 0;
  double wall_seconds = 0;
};

Figures measure(const std::string& elf, sim::Time span) {
  sim::Board board;
  board.machine().on_report = [](const std::string&) {};  // one line per reset otherwise
  board.load(elf);
  const std::uint32_t boots = board.symbol_or_throw("kept") + 4;  // KeptOverReset::boots
  const auto w0 = std::chrono::steady_clock::now();
  board.run_until(span);
  Figures f;
  f.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  f.boots = board.machine().read32(boots);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string elf = argc > 1 ? argv[1] : RESET_LOOP_ELF;
  const double ms = argc > 2 ? std::atof(argv[2]) : 200.0;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (ms <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: bench_reset [FIRMWARE.elf] [MILLISECONDS > 0] [RUNS > 0]\n");
    return 2;
  }
  try {
    const double floor_us = bench::engine_floor_us();
    std::vector<Figures> all;
    for (int i = 0; i < runs; ++i) all.push_back(measure(elf, static_cast<sim::Time>(ms * sim::kMs)));
    std::sort(all.begin(), all.end(),
              [](const Figures& a, const Figures& b) { return a.wall_seconds < b.wall_seconds; });
    const Figures& f = all[all.size() / 2];
    if (f.boots == 0) {
      std::fprintf(stderr, "bench_reset: the firmware counted no boot\n");
      return 1;
    }
    const double us = f.wall_seconds * 1e6 / f.boots;
    std::printf("bench_reset: %s, %.0f ms of board time, median of %d runs: %u boots in %.3f s wall: %.2f us per "
                "reset (%.1f x the engine's floor of %.2f us), %.1f us of board time per boot\n",
                elf.c_str(), ms, runs, f.boots, f.wall_seconds, us, floor_us > 0 ? us / floor_us : 0.0, floor_us,
                ms * 1000.0 / f.boots);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_reset: %s\n", e.what());
    return 1;
  }
}
