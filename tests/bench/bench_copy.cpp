// A 64 KiB copy, memory to memory, by the core and by DMA2 (not a test): the wall time of each
// on the board (the chip at its 16 MHz HSI), the DMA's against the core's as a ratio (target:
// at most 2), and each one's board time. The core copies word by word and eight words at a
// time (LDM/STM, as a library memcpy does); the DMA in INCR4 bursts of words while the core
// polls TCIF. The program (programs/copy.c) makes COPIES copies in one run; the copy is
// checked. Prints the median of RUNS runs.
//
//   bench_copy [COPIES] [RUNS]     defaults: 100 copies, 5 runs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board/board.h"

namespace {

using namespace sim;

constexpr std::uint32_t kSrc = 0x20010000, kDst = 0x20020000, kBytes = 64 * 1024;  // as copy.c has them

struct Figures {
  double wall_s = 0;                  // per copy
  Time board_time = 0;                // per copy
  double engine_runs = 0, skips = 0;  // per copy
  bool exact = true;
};

Figures measure(std::uint32_t way, std::uint32_t copies) {
  Board board;
  board.load(COPY_ELF);
  Machine& m = board.machine();
  m.write32(board.symbol_or_throw("way"), way);
  m.write32(board.symbol_or_throw("copies"), copies);
  std::vector<std::uint8_t> pattern(kBytes), out(kBytes);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  m.write_memory(kSrc, pattern);
  const Machine::Stats before = m.stats();
  const auto w0 = std::chrono::steady_clock::now();
  const StopReason r = board.run_to("finished", 60 * kS);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  Figures f;
  f.wall_s = wall / copies;
  f.board_time = m.now() / copies;
  f.engine_runs = static_cast<double>(m.stats().engine_runs - before.engine_runs) / copies;
  f.skips = static_cast<double>(m.stats().skips - before.skips) / copies;
  m.read_memory(kDst, out);
  f.exact = r == StopReason::Breakpoint && out == pattern;
  return f;
}

Figures median(std::uint32_t way, std::uint32_t copies, int runs) {
  std::vector<Figures> all;
  for (int i = 0; i < runs; ++i) all.push_back(measure(way, copies));
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.wall_s < b.wall_s; });
  Figures f = all[all.size() / 2];
  for (const Figures& x : all) f.exact = f.exact && x.exact;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long copies = argc > 1 ? std::atol(argv[1]) : 100;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (copies <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: bench_copy [COPIES > 0] [RUNS > 0]\n");
    return 2;
  }
  std::printf("bench_copy: 64 KiB memory to memory at 16 MHz, %ld copies a run, median of %d runs\n", copies, runs);
  const auto n = static_cast<std::uint32_t>(copies);
  const Figures words = median(0, n, runs), blocks = median(1, n, runs), dma = median(2, n, runs);
  const auto line = [](const char* what, const Figures& f) {
    std::printf("%-30s %8.1f us wall a copy, %8.1f us of board time, %5.0f engine starts, %5.0f skips%s\n", what,
                f.wall_s * 1e6, static_cast<double>(f.board_time) / kUs, f.engine_runs, f.skips,
                f.exact ? "" : "  (WRONG COPY)");
  };
  line("core, word by word", words);
  line("core, eight words at a time", blocks);
  line("DMA2, INCR4 bursts of words", dma);
  std::printf("DMA / core wall time: %.2f against the word loop, %.2f against LDM/STM (target: at most 2)\n",
              dma.wall_s / words.wall_s, dma.wall_s / blocks.wall_s);
  return words.exact && blocks.exact && dma.exact ? 0 : 1;
}
