// make flash without a board: the script says what is missing instead of failing obscurely.
// OpenOCD really runs and looks for an SWD probe on USB (its default interface configuration),
// one with a serial number no probe has, so that a board plugged into the machine running the
// tests is never touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process.h"

using bench_test::Child;

TEST(Flash, SaysWhatIsMissingWhenThereIsNoProgrammerOrNoOpenocd) {
  struct Case {
    const char* what;
    std::string openocd;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no SWD probe on the USB", "openocd", "no SWD probe found"},
      {"OpenOCD not installed", "/nonexistent/openocd", "openocd is missing"},
  };
  const std::string probe =
      (std::filesystem::temp_directory_path() / ("no-such-probe." + std::to_string(getpid()) + ".cfg")).string();
  std::ofstream(probe) << "source [find interface/stlink.cfg]\nadapter serial f746sim-test-no-such-probe\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child flash({"env", "OPENOCD=" + c.openocd, "OPENOCD_INTERFACE=" + probe, "bash", FLASH_SCRIPT});
    EXPECT_EQ(flash.wait(), 1);
    EXPECT_NE(flash.err().find(c.message), std::string::npos) << flash.err();
  }
  std::filesystem::remove(probe);
}
