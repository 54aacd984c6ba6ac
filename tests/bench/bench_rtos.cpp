// Memory over a long run of a preemptive kernel (not a test): an RTOS image on the board for
// 600 s of board time (by default), skipping on. The default image is the FreeRTOS demo of the
// independent images (../shared/peer-rtos): three tasks, a queue, a mutex, floating point in
// every task, a 1 kHz SysTick that switches tasks and a 100 Hz timer interrupt. Prints the
// resident memory after 1 s, every 60 s and at the end, and its growth less what the board keeps
// of the run by design (every serial frame and pin change, which the test API hands out: about
// 40 bytes per frame and 24 per pin edge); target: within 16 MB of the start. And what the
// engine did: starts, translations, code buffer flushes.
//
//   bench_rtos [FIRMWARE.elf] [SECONDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.h"
#include "rss.h"

namespace {

// The board's records of the run: the bytes they hold, in MB.
double records_mb(const sim::Board& board) {
  std::size_t bytes = board.serial_frames().size() * sizeof(sim::SerialFrame) +
                      board.led_changes().size() * sizeof(sim::LedChange) +
                      board.pin_changes().size() * sizeof(sim::PinChange);
  for (unsigned n = 1; n <= 8; ++n) bytes += board.usart_frames(n).size() * sizeof(sim::SerialFrame);
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string elf = argc > 1 ? argv[1] : RTOS_ELF_PATH;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 600.0;
  if (seconds < 2) {
    std::fprintf(stderr, "usage: bench_rtos [FIRMWARE.elf] [SECONDS >= 2]\n");
    return 2;
  }
  try {
    sim::Board board;
    board.load(elf);
    board.run_until(1 * sim::kS);
    const double rss0 = bench::rss_mb() - records_mb(board);
    double rss_max = rss0;
    const auto st0 = board.machine().stats();
    const auto w0 = std::chrono::steady_clock::now();
    std::printf("bench_rtos: %s, %.0f s of board time (RSS: the process's, less the board's records of the run)\n"
                "  RSS %.1f MB after 1 s\n",
                elf.c_str(), seconds, rss0);
    for (double t = 60; t < seconds + 60; t += 60) {
      const double until = std::min(t, seconds);
      board.run_until(static_cast<sim::Time>(until * static_cast<double>(sim::kS)));
      const double records = records_mb(board);
      const double rss = bench::rss_mb() - records;
      rss_max = std::max(rss_max, rss);
      const auto st = board.machine().stats();
      std::printf("  RSS %.1f MB at %4.0f s (%+.1f MB; records %.1f MB); %llu translations, %llu code buffer flushes "
                  "so far\n",
                  rss, until, rss - rss0, records, static_cast<unsigned long long>(st.translations - st0.translations),
                  static_cast<unsigned long long>(st.code_buffer_flushes - st0.code_buffer_flushes));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double rss1 = bench::rss_mb() - records_mb(board);
    const auto st1 = board.machine().stats();
    std::printf("  %.2f s wall (%.0f x real time); RSS %.1f MB at the end: %+.1f MB, at most %+.1f MB over the run "
                "(target: within 16 MB); %zu serial bytes\n",
                wall, (seconds - 1) / wall, rss1, rss1 - rss0, rss_max - rss0, board.serial_text().size());
    std::printf("  engine: %llu starts, %llu translations, %llu cache removals, %llu code buffer flushes\n",
                static_cast<unsigned long long>(st1.engine_runs - st0.engine_runs),
                static_cast<unsigned long long>(st1.translations - st0.translations),
                static_cast<unsigned long long>(st1.cache_removals - st0.cache_removals),
                static_cast<unsigned long long>(st1.code_buffer_flushes - st0.code_buffer_flushes));
    return rss_max - rss0 < 16.0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rtos: %s\n", e.what());
    return 1;
  }
}
