// Memory over a long run (not a test): the real image on the board for 1000 s of board time
// (by default) with a key press every 10 s, skipping on. Prints the resident memory after the
// start-up and at the end, its growth (target: under 16 MB), the wall time, and what the engine
// did: starts, translations, code buffer flushes.
//
//   bench_soak [FIRMWARE.elf] [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.h"
#include "rss.h"

int main(int argc, char** argv) {
  const std::string elf = argc > 1 ? argv[1] : FIRMWARE_ELF_PATH;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 1000.0;
  if (seconds < 2) {
    std::fprintf(stderr, "usage: bench_soak [FIRMWARE.elf] [SECONDS >= 2]\n");
    return 2;
  }
  try {
    sim::Board board;
    board.load(elf);
    const auto span = static_cast<sim::Time>(seconds * static_cast<double>(sim::kS));
    int presses = 0;
    for (sim::Time t = 1 * sim::kS; t + sim::kS < span; t += 10 * sim::kS, ++presses) board.press(t);
    board.run_until(1 * sim::kS);
    const double rss0 = bench::rss_mb();
    const auto st0 = board.machine().stats();
    const auto w0 = std::chrono::steady_clock::now();
    board.run_until(span);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double rss1 = bench::rss_mb();
    const auto st1 = board.machine().stats();
    const std::string text = board.serial_text();
    std::size_t reports = 0;
    for (std::size_t at = text.find("User key is pressed!"); at != std::string::npos;
         at = text.find("User key is pressed!", at + 1))
      ++reports;
    std::printf("bench_soak: %s, %.0f s of board time with %d presses in %.2f s wall (%.0f x real time)\n", elf.c_str(),
                seconds, presses, wall, (seconds - 1) / wall);
    std::printf("  RSS %.1f MB after 1 s, %.1f MB at the end: %+.1f MB (peak %.1f MB); %d of %d presses reported\n",
                rss0, rss1, rss1 - rss0, bench::peak_rss_mb(), static_cast<int>(reports), presses);
    std::printf("  engine: %llu starts, %llu translations, %llu cache removals, %llu code buffer flushes\n",
                static_cast<unsigned long long>(st1.engine_runs - st0.engine_runs),
                static_cast<unsigned long long>(st1.translations - st0.translations),
                static_cast<unsigned long long>(st1.cache_removals - st0.cache_removals),
                static_cast<unsigned long long>(st1.code_buffer_flushes - st0.code_buffer_flushes));
    return (rss1 - rss0 < 16.0 && static_cast<int>(reports) == presses) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_soak: %s\n", e.what());
    return 1;
  }
}
