// The RTC's calendar on the board's 32.768 kHz crystal (RM0385 section 29, RTC, RCC BDCR): the LSE
// started (its start-up time), selected as RTCCLK, the calendar set in initialization mode to
// 23:59:58 on Wednesday 2024-02-28 with the LSE's prescalers 127 / 255; then the program reads
// TR and DR through the shadow registers until the time has changed twice: 23:59:59, then
// 00:00:00 on Thursday 2024-02-29 (a leap year). PB0 toggles as the LSE becomes ready and at each
// change. Results: BDCR with the LSE ready and selected, PRER, TR and DR after init, then TR and DR after each change.
#include "rtc_program.h"

using namespace rtc;
using program::record;

int main() {
  mark_pin();
  backup_access();
  clock_from_lse();
  toggle_mark();
  record(reg(kRccBdcr));
  set_calendar((127u << 16) | 255, 0x00235958, 0x00246228);
  record(reg(kPrer));
  std::uint32_t last = time();
  record(last);
  record(reg(kDr));
  for (int changes = 0; changes < 2;) {
    const std::uint32_t tr = time();
    if (tr == last) continue;
    toggle_mark();
    last = tr;
    record(tr);
    record(reg(kDr));
    ++changes;
  }
  return 0;
}
