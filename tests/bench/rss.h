// Resident memory of this process, from /proc/self/status, for the benchmarks.
#pragma once

#include <cstdio>
#include <cstring>

namespace bench {

// VmRSS (now) or VmHWM (the peak) in kilobytes; 0 where /proc is not there.
inline long status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      std::sscanf(line + n + 1, "%ld", &kb);
      break;
    }
  std::fclose(f);
  return kb;
}
inline double rss_mb() { return static_cast<double>(status_kb("VmRSS")) / 1024.0; }
inline double peak_rss_mb() { return static_cast<double>(status_kb("VmHWM")) / 1024.0; }

}  // namespace bench
