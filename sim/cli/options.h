// The command line of f746sim: what a run is asked to do, parsed before anything is loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace sim::cli {

// A command line that cannot be run: unknown option, missing or malformed value.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Press {
  Time at = 0;
  Time hold = Board::kDefaultHold;
};

struct Bounce {
  Time at = 0;
  unsigned edges = 0;
};

struct Options {
  std::string firmware;         // the ELF to run
  std::string board_path;       // --board FILE: the board's description (empty: today's board)
  std::optional<Time> until;    // stop at this virtual time; none: run on
  std::vector<Press> presses;   // --press, in command-line order
  std::vector<Bounce> bounces;  // --bounce
  Faults faults;
  bool no_skip = false;                   // --no-skip: execute every idle spin
  bool no_pace = false;                   // --no-pace: the pty's board, a detached one, as fast as they can
  std::string trace_path;                 // --trace FILE (empty: no trace)
  std::vector<std::string> trace_filter;  // --trace-filter BLOCK,...: the blocks the trace keeps (empty: all)
  std::string serial_out_path;            // --serial-out FILE (empty: stdout)
  std::optional<std::uint16_t> gdb_port;  // --gdb PORT: a GDB server on 127.0.0.1 (0: any free port)
  bool serial_pty = false;                // --serial pty: the console on a pseudo-terminal
  std::string vcd_path;                   // --vcd FILE: the pins' waveforms (empty: none)
  std::optional<Time> vcd_timescale;      // --vcd-timescale: the dump's time unit (none: the default)
  struct UartCapture {
    unsigned usart;  // 1..8, as the RCC numbers them
    std::string path;
  };
  std::vector<UartCapture> uarts;  // --uart NAME=FILE: a U(S)ART's bytes, on any of its TX pins
  struct SerialInput {
    std::string path;
    Time at = 0;
  };
  std::vector<SerialInput> serial_inputs;  // --serial-in FILE[@TIME]: bytes for the console's input line
  SerialLineFormat serial_line;            // --serial-line BAUD[:FORMAT]: the input line's format
  struct AnalogInput {
    char port;
    unsigned pin;
    std::string signal;  // as given (board/analog.h); a file is read when the run starts
  };
  std::vector<AnalogInput> analog;  // --analog PIN=SIGNAL: a voltage on an ADC input
  std::string backup_path;          // --backup FILE: the backup domain kept between runs (empty: none)
  std::string coverage_path;        // --coverage FILE: the executed instructions and branches (empty: none)
  // Which notices reach stderr: -q the errors and what a run cannot do without (the pty's
  // path, the GDB server's address), the default adds the notices (fields and blocks the
  // firmware uses that are not modelled, the interactive run's hint), -v also what the run
  // loaded and how far and fast it ran.
  enum class Verbosity { Quiet, Normal, Verbose };
  Verbosity verbosity = Verbosity::Normal;
  std::uint64_t seed = periph::Rng::kDefaultSeed;  // --seed N: the RNG's sequence
  // --spi-flash, --i2c-eeprom, --i2c-temp: devices added to the board's [[devices]], checked
  // with them when the board is built (`where` is the option and its value)
  std::vector<DeviceDescription> devices;
  bool random_unknown = false;  // --unknown random: what reset leaves unknown, from the seed
  std::string flash_path;       // --flash-file FILE: the flash's contents kept between runs (empty: none)
  bool help = false;
  bool version = false;
};

// "f746sim 0.1.0": what --version prints.
std::string version_text();

// The name among `names` nearest to `typed` (a mistyped or shortened one), if one is near
// enough to be meant (a unique prefix of four characters or more, or at most two edits away and
// nearer than any other).
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string_view>& names);
// The option of the table nearest to `unknown` (a mistyped or shortened name), if one is
// near enough to be meant: "--untill" -> "--until", "--vcd-time" -> "--vcd-timescale".
std::optional<std::string> nearest_option(std::string_view unknown);

// Why a time was refused.
enum class TimeError {
  Malformed,   // not a number with a unit
  TooFine,     // more decimals than whole picoseconds take
  OutOfRange,  // past the clock's range
};

// A virtual time or duration: a decimal number and a unit, s, ms, us or ns ("2s", "1500ms",
// "250us", "0.5s"). Nothing else is accepted: no sign, no space, no exponent, no bare number,
// nothing finer than a picosecond, nothing past the clock's range. A refused time sets `why`
// when given.
std::optional<Time> parse_time(std::string_view text, TimeError* why = nullptr);
// The message for a time refused with `why`.
std::string time_error_message(std::string_view text, TimeError why);

// Parses argv[1..]. Throws UsageError with the message for the user. An option's value follows
// it as the next argument or after '=' (--until 3s, --until=3s). Every option but --press,
// --bounce, --serial-in, --uart and the devices (--spi-flash, --i2c-eeprom, --i2c-temp) takes
// one value at most: given twice, it is refused rather than one of its values silently winning.
Options parse_options(const std::vector<std::string>& args);

// The text of --help, for the board described.
std::string usage(const BoardDescription& board = default_board());
// The board in a sentence or two: "The board f746-console: 8 MHz crystal on HSE, the key on PC13
// (high while pressed), the green, blue and red LEDs on PB0, PB7 and PB14, the console on
// USART3, TX on PD8 (AF7), RX on PD9."
std::string board_summary(const BoardDescription& board);

}  // namespace sim::cli
