// The CPU engine's floor on this machine: one start and stop of an empty run (uc_emu_start
// whose first block hook calls uc_emu_stop), in microseconds. The benchmarks divide by it so
// that their per-tick figures compare across machines.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

inline double engine_floor_us(int rounds = 20000) {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) return 0;
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M7);
  std::vector<unsigned char> page(0x400, 0);
  page[0] = 0xFE;  // b .
  page[1] = 0xE7;
  uc_mem_map_ptr(uc, 0x08000000, page.size(), UC_PROT_READ | UC_PROT_EXEC, page.data());
  const auto stop = [](uc_engine* engine, std::uint64_t, std::uint32_t, void*) { uc_emu_stop(engine); };
  void (*stop_fn)(uc_engine*, std::uint64_t, std::uint32_t, void*) = stop;
  uc_hook hook = 0;
  uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(stop_fn), nullptr, 1, 0);
  uc_emu_start(uc, 0x08000001, 0, 0, 0);  // the translation, once
  std::vector<double> samples;
  for (int s = 0; s < 5; ++s) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) uc_emu_start(uc, 0x08000001, 0, 0, 0);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                      rounds);
  }
  uc_close(uc);
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace bench
