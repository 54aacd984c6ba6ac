// Speed of the simulated board while the firmware sits in its 500 ms poll: simulated seconds
// per wall-clock second and emulated instructions per second, with the core's skipping ahead
// over provably idle spinning on and off; per SysTick period (1 ms, the firmware's tick): wall
// microseconds, engine starts, translations and cache removals (counted by the core); the
// process's resident memory at the start and the end; and the engine's floor (an empty start
// and stop) measured in the same run, so that the ratio compares across machines.
//
// Then the serial set-up's wait for a transmitter enable acknowledgement that never comes (the
// 0x1FFFFFF ms wait of `make test-long`): wall microseconds per tick, where every tick is an
// interrupt that changes the tick count the wait loop reads, and the whole wait's wall time at
// that rate.
//
//   bench_poll [FIRMWARE.elf] [SECONDS] [RUNS]
//     defaults: the build's image, 8 simulated seconds, 3 runs of each setting; the figures
//     printed are those of the median run (wall-clock times vary with the machine's load).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "engine_floor.h"
#include "rss.h"

namespace {

struct Figures {
  double sim_seconds = 0;
  double wall_seconds = 0;
  std::uint64_t instructions = 0;  // executed and exactly skipped
  std::uint64_t skipped = 0;
  std::size_t serial_bytes = 0;
  sim::Machine::Stats stats;  // during the measured span
  double rss_start_mb = 0, rss_end_mb = 0;
};

sim::Machine::Stats minus(const sim::Machine::Stats& a, const sim::Machine::Stats& b) {
  sim::Machine::Stats d;
  d.engine_runs = a.engine_runs - b.engine_runs;
  d.runs_to_a_deadline_in_a_block = a.runs_to_a_deadline_in_a_block - b.runs_to_a_deadline_in_a_block;
  d.loop_candidates = a.loop_candidates - b.loop_candidates;
  d.skips = a.skips - b.skips;
  d.translations = a.translations - b.translations;
  d.cache_removals = a.cache_removals - b.cache_removals;
  d.cut_blocks = a.cut_blocks;
  d.code_buffer_flushes = a.code_buffer_flushes - b.code_buffer_flushes;
  d.block_hook_calls = a.block_hook_calls - b.block_hook_calls;
  d.inline_blocks = a.inline_blocks;
  d.inline_cuts = a.inline_cuts;
  return d;
}

Figures measure(const std::string& elf, bool skip, sim::Time span, const sim::Faults& faults = {}) {
  sim::Board board(faults);
  board.machine().skip_ahead = skip;
  board.load(elf);
  board.run_until(1 * sim::kS);  // start-up and banner behind us
  const auto i0 = board.machine().instructions();
  const auto s0 = board.machine().skipped_instructions();
  const sim::Time t0 = board.now();
  const auto st0 = board.machine().stats();
  Figures f;
  f.rss_start_mb = bench::rss_mb();
  const auto w0 = std::chrono::steady_clock::now();
  board.run_until(t0 + span);
  const auto w1 = std::chrono::steady_clock::now();
  f.rss_end_mb = bench::rss_mb();
  f.stats = minus(board.machine().stats(), st0);
  f.sim_seconds = static_cast<double>(board.now() - t0) / static_cast<double>(sim::kS);
  f.wall_seconds = std::chrono::duration<double>(w1 - w0).count();
  f.instructions = board.machine().instructions() - i0;
  f.skipped = board.machine().skipped_instructions() - s0;
  f.serial_bytes = board.serial_frames().size();
  return f;
}

template <class Measure>
Figures median(Measure measure_once, int runs) {
  std::vector<Figures> all;
  for (int i = 0; i < runs; ++i) all.push_back(measure_once());
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.wall_seconds < b.wall_seconds; });
  return all[all.size() / 2];
}

void print_ticks(const Figures& f, double floor_us) {
  const double ticks = f.sim_seconds * 1000.0;
  const double us = f.wall_seconds * 1e6 / ticks;
  const auto per = [&](std::uint64_t n) { return static_cast<double>(n) / ticks; };
  std::printf("              per tick: %.2f us wall (%.1f x the engine's floor of %.2f us), %.3f engine starts, "
              "%.4f translations, %.4f cache removals, %.3f loop candidates, %.2f block hook calls; %llu cut "
              "blocks (%s), %llu code buffer flushes; blocks counted in line %s; RSS %.1f MB at the start, %.1f MB at "
              "the end\n",
              us, floor_us > 0 ? us / floor_us : 0.0, floor_us, per(f.stats.engine_runs), per(f.stats.translations),
              per(f.stats.cache_removals), per(f.stats.loop_candidates), per(f.stats.block_hook_calls),
              static_cast<unsigned long long>(f.stats.cut_blocks),
              f.stats.inline_cuts ? "one code hook, called where armed" : "a code hook each",
              static_cast<unsigned long long>(f.stats.code_buffer_flushes), f.stats.inline_blocks ? "on" : "OFF",
              f.rss_start_mb, f.rss_end_mb);
}

void print(const char* label, const Figures& f) {
  const double executed = static_cast<double>(f.instructions - f.skipped);
  std::printf("%-13s %6.2f s simulated in %7.3f s wall: %8.1f x real time, %8.1f MIPS emulated "
              "(%llu instructions, %.1f%% of them run by the engine: %.1f MIPS executed)\n",
              label, f.sim_seconds, f.wall_seconds, f.sim_seconds / f.wall_seconds,
              static_cast<double>(f.instructions) / f.wall_seconds / 1e6,
              static_cast<unsigned long long>(f.instructions),
              f.instructions ? 100.0 * executed / static_cast<double>(f.instructions) : 0.0,
              executed / f.wall_seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string elf = argc > 1 ? argv[1] : FIRMWARE_ELF_PATH;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 8.0;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (seconds <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: bench_poll [FIRMWARE.elf] [SECONDS > 0] [RUNS > 0]\n");
    return 2;
  }
  const auto span = static_cast<sim::Time>(seconds * static_cast<double>(sim::kS));
  try {
    std::printf("bench_poll: %s, 1 s of start-up, then %.2f s of the 500 ms poll; median of %d runs\n", elf.c_str(),
                seconds, runs);
    const double floor_us = bench::engine_floor_us();
    const Figures on = median([&] { return measure(elf, true, span); }, runs);
    print("skipping on", on);
    print_ticks(on, floor_us);
    const Figures off = median([&] { return measure(elf, false, span); }, runs);
    print("skipping off", off);
    print_ticks(off, floor_us);
    if (on.instructions != off.instructions || on.serial_bytes != off.serial_bytes) {
      std::printf("bench_poll: MISMATCH: the two runs differ (%llu vs %llu instructions)\n",
                  static_cast<unsigned long long>(on.instructions), static_cast<unsigned long long>(off.instructions));
      return 1;
    }
    // the wait without TEACK: the firmware's tick interrupt every 1 ms, the wait loop between
    sim::Faults no_teack;
    no_teack.no_teack = true;
    const Figures wait = median([&] { return measure(elf, true, 4 * span, no_teack); }, runs);
    print("TEACK wait", wait);
    print_ticks(wait, floor_us);
    std::printf("              the whole 0x1FFFFFF ms wait at that rate: %.0f s of wall time\n",
                wait.wall_seconds / wait.sim_seconds * 0x1FFFFFF / 1000.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_poll: %s\n", e.what());
    return 1;
  }
  return 0;
}
