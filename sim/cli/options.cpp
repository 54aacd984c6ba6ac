/*
 * Turns the command line into an Options value and writes the texts that go with it: usage,
 * version, the board's summary and the error messages. parse_options looks each option up in the
 * table kOptions, settles its value and hands both to the entry's apply function, which checks the
 * value and stores it in Options. Whatever is refused is thrown as UsageError, so a caller gets
 * either a complete Options or none. Rules that span several options are checked once the whole
 * line is read, since options may come in either order. parse_time reads the virtual times, and
 * nearest_name finds the suggestion for a mistyped option or block name.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "chip/blocks.h"
#include "debug/vcd.h"
#include "sim_version.h"

namespace sim::cli {
namespace {

constexpr const char* kTimeHint = "(use e.g. 2s, 1500ms, 250us)";
// All bits set, so the greatest value Time holds. Range checks subtract from it instead of adding
// to a time, because a sum could wrap round to a small value and pass.
constexpr Time kLatest = ~Time{0};  // the clock's range, about 213 days of picoseconds

// Bridges parse_time, which reports failure by an empty optional, to the apply functions, which
// report it by throwing. The text is quoted in the message, so pass just the time and not the
// whole option value.
Time time_or_throw(std::string_view text) {
  TimeError why = TimeError::Malformed;
  const auto t = parse_time(text, &why);
  if (!t) throw UsageError(time_error_message(text, why));
  return *t;
}

// Compares with the ASCII digits directly: no locale is involved, and a negative char is simply no
// digit, where std::isdigit would need a cast first.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lets parse_time record the reason and leave in one return statement. The reason is optional: a
// caller that passes null still gets the empty result.
std::optional<Time> refuse(TimeError* why, TimeError what) {
  if (why) *why = what;
  return std::nullopt;
}

// --- the options, one entry each ---

using Apply = void (*)(Options&, const std::string& option, const std::string& value);

// One row of kOptions. parse_options reads the two flags before it calls apply, so an apply
// function can rely on having a value when it asked for one, though that value may be empty
// (--trace=).
struct OptionEntry {
  const char* name;
  bool takes_value;
  bool repeatable;  // false: a second use is refused
  // Gets the option's name as typed, for messages, and its value, or an empty string for an option
  // that takes none. It may throw after changing Options, because parse_options then drops the
  // whole object.
  Apply apply;
};

// An empty path has to be refused here because parse_options reads an empty path field as "option
// not given" when it checks which options go together.
void set_file(std::string& field, const std::string& option, const std::string& value) {
  if (value.empty()) throw UsageError(option + " needs a file name");
  field = value;
}

// TIME or TIME+HOLD: "0.5s+100ms" splits at the '+' into a press at 0.5 s and a hold of 100 ms.
// Without a '+', find gives npos, substr takes the whole text as the time, and hold keeps the
// default that Press gives it.
void apply_press(Options& o, const std::string& option, const std::string& v) {
  const auto plus = v.find('+');
  Press p;
  p.at = time_or_throw(std::string_view(v).substr(0, plus));
  if (plus != std::string::npos) {
    p.hold = time_or_throw(std::string_view(v).substr(plus + 1));
    if (p.hold == 0) throw UsageError(option + " '" + v + "': the hold time must not be zero");
  }
  // The same as at + hold > kLatest, but written so that nothing can wrap. It also covers the
  // default hold, so a press very near the end of the range is refused even without "+HOLD".
  if (p.at > kLatest - p.hold) throw UsageError(option + " '" + v + "': the release lies past the clock's range");
  o.presses.push_back(p);
}

// The figure is also written out in apply_bounce's first message and in usage(), so a change here
// has to be made there too.
constexpr std::uint64_t kMaxBounceEdges = 100000;  // of all --bounce options together

// TIME:N, where both parts are required. N is checked for one option first, then the release time,
// then the sum over all --bounce options; the later checks rely on the bound set by the first.
void apply_bounce(Options& o, const std::string& option, const std::string& v) {
  const auto colon = v.find(':');
  if (colon == std::string::npos) throw UsageError(option + " '" + v + "': use TIME:N, e.g. 0.6s:5");
  Bounce b;
  b.at = time_or_throw(std::string_view(v).substr(0, colon));
  const std::string_view n = std::string_view(v).substr(colon + 1);
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), b.edges);
  // from_chars stops at the first character it cannot use, so "5x" parses as 5 and is caught only
  // by comparing end with the end of the text. A sign is refused as well, since edges is unsigned
  // and from_chars takes no '-' for it.
  if (ec != std::errc() || end != n.data() + n.size() || n.empty() || b.edges == 0 || b.edges > kMaxBounceEdges)
    throw UsageError(option + " '" + v + "': N must be a number of edges from 1 to 100000");
  // Allows N whole periods plus the final hold after the start. The edge count is already limited
  // here, which keeps the product small; with an unchecked N the product could wrap and let a bad
  // time through.
  if (b.at > kLatest - b.edges * Board::kBouncePeriod - Board::kDefaultHold)
    throw UsageError(option + " '" + v + "': the release lies past the clock's range");
  // every edge is two events the board holds until its time: the bound is on all of them
  std::uint64_t total = b.edges;
  // Bounces accepted before already sum to at most kMaxBounceEdges, so the total cannot overflow.
  // With 60000 edges stored, a further 50000 makes 110000 and is refused, though each is fine
  // alone.
  for (const Bounce& earlier : o.bounces) total += earlier.edges;
  if (total > kMaxBounceEdges)
    throw UsageError(option + " '" + v + "': the --bounce options come to " + std::to_string(total) +
                     " edges; at most " + std::to_string(kMaxBounceEdges) + " in all");
  o.bounces.push_back(b);
}

// Reads the port at full unsigned width and checks it against 65535, so the cast to 16 bits below
// loses nothing. Port 0 is a valid value, not a sign of "no port".
void apply_gdb(Options& o, const std::string& option, const std::string& v) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || port > 65535)
    throw UsageError(option + " '" + v + "': PORT must be a number from 0 to 65535 (0: any free port)");
  o.gdb_port = static_cast<std::uint16_t>(port);
}

// NAME=FILE, split at the first '=', so the file name may contain others. The name is matched
// without regard to case, and the port is kept as its number from 1, not as text.
void apply_uart(Options& o, const std::string& option, const std::string& v) {
  const auto equals = v.find('=');
  const std::string name = v.substr(0, equals);
  // 0 stands for "no such port"; the names are numbered from 1, so "uart4" becomes "UART4",
  // matches entry 3 of kUsartNames and gives 4.
  unsigned usart = 0;
  for (unsigned n = 1; n <= chip::kUsartNames.size(); ++n) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (upper == chip::kUsartNames[n - 1]) usart = n;
  }
  if (equals == std::string::npos || usart == 0)
    throw UsageError(option + " '" + v +
                     "': use NAME=FILE, NAME one of USART1, USART2, USART3, UART4, UART5, USART6, UART7, UART8");
  const std::string path = v.substr(equals + 1);
  if (path.empty()) throw UsageError(option + " '" + v + "' needs a file name after '='");
  // Compares numbers, not the typed names, so usart1 and USART1 count as the same port. The table
  // marks --uart as repeatable, which makes this the place where a duplicate is caught.
  for (const auto& u : o.uarts)
    if (u.usart == usart)
      throw UsageError(option + " " + std::string(chip::kUsartNames[usart - 1]) + " given twice: give each port once");
  o.uarts.push_back({usart, path});
}

// The parser's empty result marks an unknown unit. The message lists the units from
// kVcdTimescales, so it follows that table when a unit is added or removed.
void apply_vcd_timescale(Options& o, const std::string& option, const std::string& v) {
  o.vcd_timescale = debug::parse_vcd_timescale(v);
  if (!o.vcd_timescale) {
    std::string names;
    for (const Time t : debug::kVcdTimescales) names += (names.empty() ? "" : ", ") + debug::vcd_timescale_name(t);
    throw UsageError(option + " '" + v + "': the dump's time unit is one of " + names);
  }
}

// --serial-in FILE[@TIME]: the time follows the last '@' when what follows it starts with a
// digit (a file whose name has such an '@' is given with an explicit time: "a@1@0s").
void apply_serial_in(Options& o, const std::string& option, const std::string& v) {
  // Starts with the whole value as the path and time 0, and changes both only if a time is
  // recognised. So "log@home" stays a file name, "in.bin@2s" becomes in.bin at 2 s, and "a@1@0s"
  // becomes a@1 at 0 s.
  Options::SerialInput in{v, 0};
  const auto at = v.rfind('@');
  if (at != std::string::npos && at + 1 < v.size() && is_digit(v[at + 1])) {
    in.path = v.substr(0, at);
    TimeError why = TimeError::Malformed;
    // Once a digit follows the '@' the rest must be a valid time: "in.bin@2x" is an error and is
    // not taken as a file name. parse_time is called directly, not through time_or_throw, so that
    // the message can name the option and its full value.
    const auto t = parse_time(std::string_view(v).substr(at + 1), &why);
    if (!t) throw UsageError(option + " '" + v + "': " + time_error_message(v.substr(at + 1), why));
    in.at = *t;
  }
  if (in.path.empty()) throw UsageError(option + " '" + v + "' needs a file name (FILE or FILE@TIME)");
  o.serial_inputs.push_back(in);
}

// --analog PIN=SIGNAL: the pin must be an ADC input; a signal that names no file is checked
// here, a file when the run starts (with the run's other input files).
void apply_analog(Options& o, const std::string& option, const std::string& v) {
  // Splits at the first '='. If there is none, pin holds the whole text, and the test below
  // refuses it with the same message as an unknown pin.
  const auto equals = v.find('=');
  const std::string pin = v.substr(0, equals);
  const auto p = parse_analog_pin(pin);
  if (equals == std::string::npos || !p)
    throw UsageError(option + " '" + v + "': use PIN=SIGNAL, PIN an ADC input (" + analog_pin_list() +
                     "), e.g. PA0=1.65 or PA1=sine:1.65:1.0:50Hz");
  const std::string signal = v.substr(equals + 1);
  if (signal.empty()) throw UsageError(option + " '" + v + "' needs a signal after '='");
  // Compares the parsed port and pin, so two spellings that parse to one pin count as the same.
  // --analog is repeatable in the table, so its duplicates are caught here.
  for (const auto& a : o.analog)
    if (a.port == p->port && a.pin == p->pin) throw UsageError(option + " " + pin + " given twice: give each pin once");
  if (!AnalogSignal::names_file(signal)) {
    try {
      // Called only for the exception it may throw; the result is dropped, and Options keeps the
      // signal as text.
      AnalogSignal::parse(signal);
    } catch (const AnalogError& e) {
      throw UsageError(option + " " + pin + "=" + e.what());
    }
  }
  o.analog.push_back({p->port, p->pin, signal});
}

// --serial-line BAUD[:FORMAT]: FORMAT as terminal programs write it, data bits, parity (N, E,
// O), stop bits: 8N1, 7E1, 8N2.
void apply_serial_line(Options& o, const std::string& option, const std::string& v) {
  // Built up front because three checks below throw the same text. The last check gives its own
  // reason, since there the value has the right form and the format itself is refused.
  const std::string hint = option + " '" + v + "': use BAUD or BAUD:FORMAT, e.g. 9600 or 115200:7E1";
  const auto colon = v.find(':');
  const std::string_view baud = std::string_view(v).substr(0, colon);
  SerialLineFormat f;
  const auto [end, ec] = std::from_chars(baud.data(), baud.data() + baud.size(), f.baud);
  if (baud.empty() || ec != std::errc() || end != baud.data() + baud.size()) throw UsageError(hint);
  if (colon != std::string::npos) {
    const std::string_view format = std::string_view(v).substr(colon + 1);
    // Exactly one character for each part, which makes the three indexes below valid. "7e1" gives
    // 7 data bits, parity 'E' after the change to upper case, and 1 stop bit.
    if (format.size() != 3 || !is_digit(format[0]) || !is_digit(format[2])) throw UsageError(hint);
    f.data_bits = static_cast<unsigned>(format[0] - '0');
    f.parity = static_cast<char>(format[1] >= 'a' && format[1] <= 'z' ? format[1] - 'a' + 'A' : format[1]);
    f.stop_bits = static_cast<unsigned>(format[2] - '0');
  }
  // Only the form was checked so far; whether the rate and format are acceptable is up to
  // serial_line_error, where an empty string means yes. It runs for a bare BAUD too, with the
  // defaults of SerialLineFormat for the rest.
  if (const std::string why = serial_line_error(f); !why.empty()) throw UsageError(option + " '" + v + "': " + why);
  o.serial_line = f;
}

// Parses straight into the field, so the whole range of the field's type is open and a larger
// number fails through ec. For "12x" the field has already changed when the throw comes, which
// does no harm because the Options object is given up.
void apply_seed(Options& o, const std::string& option, const std::string& v) {
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.seed);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size())
    throw UsageError(option + " '" + v + "': N must be a whole number from 0 to 18446744073709551615");
}

// --trace-filter USART3,RCC: blocks by the chip's names for them.
void apply_trace_filter(Options& o, const std::string& option, const std::string& v) {
  // The known names serve both the check and the suggestion. The match is exact and case matters,
  // unlike in apply_uart.
  std::vector<std::string_view> names;
  for (const chip::BlockInfo& b : chip::register_blocks()) names.push_back(b.name);
  std::size_t at = 0;
  // The <= makes an empty last part count: for "RCC," the loop runs once more at position 4 and
  // refuses the empty name. For "RCC,TIM2" it takes 0 to 3, then 4 to 8, and ends with at = 9. An
  // empty value is refused the same way, so an accepted filter has at least one block.
  while (at <= v.size()) {
    // find gives npos when no comma is left, and min turns that into the end of the text.
    const std::size_t comma = std::min(v.find(',', at), v.size());
    const std::string name = v.substr(at, comma - at);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      const auto near = nearest_name(name, names);
      throw UsageError(option + " '" + v + "': no block '" + name + "'" +
                       (near ? "; did you mean " + *near + "?" : "") +
                       " (blocks as the chip names them: USART3, RCC, GPIOB, TIM2, ...)");
    }
    o.trace_filter.push_back(name);
    at = comma + 1;
  }
}

// The devices on the buses: BUS:A[:B[:REST]], the last part taking every ':' after it (a file
// name may hold one). The keys are those of the board file's [[devices]].
std::vector<std::string> device_fields(const std::string& option, const std::string& v, std::size_t least,
                                       std::size_t most, const char* form) {
  // Returns between least and most parts, none of them empty, or throws with the expected form.
  // add_device depends on this when it reads the first part without a check.
  std::vector<std::string> fields;
  std::size_t from = 0;
  // Stops splitting one short of most, so that the rest goes into the last part unsplit: with most
  // = 3, "SPI1:PA4:a:b" gives SPI1, PA4 and "a:b".
  while (fields.size() + 1 < most) {
    const auto colon = v.find(':', from);
    if (colon == std::string::npos) break;
    fields.push_back(v.substr(from, colon - from));
    from = colon + 1;
  }
  fields.push_back(v.substr(from));
  // An empty part is refused wherever it stands, so an optional part cannot be skipped to reach a
  // later one: "I2C1:0x50::eeprom.bin" is an error, and a file needs the part before it.
  if (fields.size() < least ||
      std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); }))
    throw UsageError(option + " '" + v + "': use " + form);
  return fields;
}

// Turns the parts into a DeviceDescription: the first is the bus, the others are paired in order
// with keys. The order of keys must therefore follow the option's form, and fields must not be
// empty.
void add_device(Options& o, const std::string& option, const std::string& v, const char* type,
                std::vector<std::string> fields, std::initializer_list<const char*> keys) {
  DeviceDescription d;
  d.type = type;
  d.bus = fields[0];
  d.where = option + " " + v;
  std::size_t i = 1;
  // Keys without a part get no entry in settings, which leaves an omitted part distinguishable
  // from a given one: "I2C1:0x50" sets address, but neither part nor file.
  for (const char* key : keys)
    if (i < fields.size()) d.settings.emplace(key, fields[i++]);
  o.devices.push_back(std::move(d));
}

void apply_spi_flash(Options& o, const std::string& option, const std::string& v) {
  add_device(o, option, v, "spi-flash", device_fields(option, v, 2, 3, "BUS:CS[:FILE], e.g. SPI1:PA4:flash.bin"),
             {"cs", "file"});
}

void apply_i2c_eeprom(Options& o, const std::string& option, const std::string& v) {
  add_device(o, option, v, "i2c-eeprom",
             device_fields(option, v, 2, 4, "BUS:ADDRESS[:PART[:FILE]], e.g. I2C1:0x50:24C256:eeprom.bin"),
             {"address", "part", "file"});
}

void apply_i2c_temp(Options& o, const std::string& option, const std::string& v) {
  add_device(o, option, v, "i2c-temperature",
             device_fields(option, v, 2, 3, "BUS:ADDRESS[:CELSIUS], e.g. I2C1:0x48:25.0"), {"address", "celsius"});
}

// One function for each fault switch, made from a pointer to the flag in Faults. The flag is a
// template argument because Apply is a plain function pointer and could not carry it as captured
// state.
template <bool Faults::*Field>
void fault(Options& o, const std::string&, const std::string&) {
  o.faults.*Field = true;
}

// Adding an option: one line here, one in usage(), the field in Options.
constexpr OptionEntry kOptions[] = {
    {"--help", false, true, [](Options& o, const std::string&, const std::string&) { o.help = true; }},
    {"-h", false, true, [](Options& o, const std::string&, const std::string&) { o.help = true; }},
    {"--until", true, false, [](Options& o, const std::string&, const std::string& v) { o.until = time_or_throw(v); }},
    {"--press", true, true, apply_press},
    {"--bounce", true, true, apply_bounce},
    {"--trace", true, false,
     [](Options& o, const std::string& a, const std::string& v) { set_file(o.trace_path, a, v); }},
    {"--trace-filter", true, false, apply_trace_filter},
    {"--serial-out", true, false,
     [](Options& o, const std::string& a, const std::string& v) { set_file(o.serial_out_path, a, v); }},
    {"--gdb", true, false, apply_gdb},
    {"--serial", true, false,
     [](Options& o, const std::string& a, const std::string& v) {
       // The console's only other destinations are stdout and --serial-out, so "pty" is the single
       // value accepted. The clash with --serial-out is checked at the end of parse_options, when
       // both are known.
       if (v != "pty") throw UsageError(a + " '" + v + "': the console can go to a pseudo-terminal: --serial pty");
       o.serial_pty = true;
     }},
    {"--serial-in", true, true, apply_serial_in},
    {"--serial-line", true, false, apply_serial_line},
    {"--vcd", true, false, [](Options& o, const std::string& a, const std::string& v) { set_file(o.vcd_path, a, v); }},
    {"--vcd-timescale", true, false, apply_vcd_timescale},
    {"--uart", true, true, apply_uart},
    {"--analog", true, true, apply_analog},
    {"--backup", true, false,
     [](Options& o, const std::string& a, const std::string& v) { set_file(o.backup_path, a, v); }},
    {"--coverage", true, false,
     [](Options& o, const std::string& a, const std::string& v) { set_file(o.coverage_path, a, v); }},
    {"--seed", true, false, apply_seed},
    {"--unknown", true, false,
     [](Options& o, const std::string& a, const std::string& v) {
       // Both words are checked before the flag is set; otherwise a misspelt "random" would
       // silently mean zero.
       if (v != "zero" && v != "random")
         throw UsageError(a + " '" + v + "': the values the chip leaves unknown are zero (the default) or random");
       o.random_unknown = v == "random";
     }},
    {"--flash-file", true, false,
     [](Options& o, const std::string& a, const std::string& v) { set_file(o.flash_path, a, v); }},
    {"--no-skip", false, true, [](Options& o, const std::string&, const std::string&) { o.no_skip = true; }},
    {"--no-pace", false, true, [](Options& o, const std::string&, const std::string&) { o.no_pace = true; }},
    {"--no-hse", false, true, fault<&Faults::no_hse>},
    {"--pll-no-lock", false, true, fault<&Faults::pll_no_lock>},
    {"--overdrive-stuck", false, true, fault<&Faults::overdrive_stuck>},
    {"--odswitch-stuck", false, true, fault<&Faults::odswitch_stuck>},
    {"--switch-stuck", false, true, fault<&Faults::switch_stuck>},
    {"--latency-stuck", false, true, fault<&Faults::latency_stuck>},
    {"--tx-stuck", false, true, fault<&Faults::tx_stuck>},
    {"--no-teack", false, true, fault<&Faults::no_teack>},
    {"--rng-seed-error", false, true, fault<&Faults::rng_seed_error>},
    {"--spi-flash", true, true, apply_spi_flash},
    {"--i2c-eeprom", true, true, apply_i2c_eeprom},
    {"--i2c-temp", true, true, apply_i2c_temp},
    {"--board", true, false,
     [](Options& o, const std::string& a, const std::string& v) { set_file(o.board_path, a, v); }},
    {"--version", false, true, [](Options& o, const std::string&, const std::string&) { o.version = true; }},
    {"-v", false, false,
     [](Options& o, const std::string&, const std::string&) { o.verbosity = Options::Verbosity::Verbose; }},
    {"--verbose", false, false,
     [](Options& o, const std::string&, const std::string&) { o.verbosity = Options::Verbosity::Verbose; }},
    {"-q", false, false,
     [](Options& o, const std::string&, const std::string&) { o.verbosity = Options::Verbosity::Quiet; }},
    {"--quiet", false, false,
     [](Options& o, const std::string&, const std::string&) { o.verbosity = Options::Verbosity::Quiet; }},
};

// Matches the full name only, so a shortened "--verb" is unknown here and merely leads to a
// suggestion. The pointer refers to the constant table and stays valid for the whole program.
const OptionEntry* find_option(std::string_view name) {
  for (const OptionEntry& entry : kOptions)
    if (name == entry.name) return &entry;
  return nullptr;
}

// Levenshtein's edit distance: insertions, deletions and substitutions of one character.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Keeps one row of the usual table: after i rounds, row[j] is the distance between the first i
  // characters of a and the first j of b. At the start, row[j] = j, as an empty text needs j
  // insertions.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left, saved before row[0] is overwritten. Each step needs it after
    // row has already moved on, hence the copy in above, which becomes the diagonal of the next
    // column.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are deleting from a, inserting into a, and substituting, which is
      // free when the characters agree. "USRT3" against "USART3" comes to 1, for the one missing
      // letter.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string version_text() { return std::string("f746sim ") + F746SIM_VERSION; }

// Looks first for a single name that the typed text begins, then for the closest name by edit
// distance. It returns nothing rather than guess between equals, and returns a copy, so the result
// does not depend on the life of names.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string_view>& names) {
  // A cut-off name can be far away in edits: "--over" is 11 insertions from --overdrive-stuck, yet
  // only that option begins so. The minimum length keeps "--" and one more letter from counting as
  // a beginning. With no match or several, such as "--se", the search goes on by distance.
  if (typed.size() >= 4) {
    std::optional<std::string> only;
    std::size_t count = 0;
    for (const std::string_view name : names)
      if (name.starts_with(typed)) {
        only = std::string(name);
        ++count;
      }
    if (count == 1) return only;
  }
  std::optional<std::string> best;
  // One more than the greatest distance accepted, so a suggestion is at most two edits away.
  std::size_t best_distance = 3;
  bool tie = false;
  for (const std::string_view name : names) {
    const std::size_t d = edit_distance(typed, name);
    if (d < best_distance) {
      best_distance = d;
      best = std::string(name);
      tie = false;
    } else if (d == best_distance) {
      // Also set by a name at distance 3 before any is accepted, which is harmless: best is still
      // empty then, and a closer name clears the mark.
      tie = true;
    }
  }
  if (tie) return std::nullopt;
  return best;
}

std::optional<std::string> nearest_option(std::string_view unknown) {
  // -h, -v, -q are left out: anything short is near them
  std::vector<std::string_view> names;
  // Names of two characters are the short forms. With them gone, a typed "-x" gets no suggestion,
  // as the shortest names left, such as --gdb, are at least three edits away.
  for (const OptionEntry& entry : kOptions)
    if (std::string_view(entry.name).size() > 2) names.push_back(entry.name);
  return nearest_name(unknown, names);
}

std::string time_error_message(std::string_view text, TimeError why) {
  const std::string quoted = "'" + std::string(text) + "'";
  switch (why) {
    case TimeError::TooFine: return "time " + quoted + " is finer than a picosecond, the resolution of virtual time";
    case TimeError::OutOfRange: {
      char range[64];
      // The remainder is padded to twelve digits because it is a decimal fraction of a second in
      // picoseconds. Here it is 73709551615, eleven digits; without the leading zero the limit
      // would read 18446744.737... and not 18446744.0737...
      std::snprintf(range, sizeof range, "%llu.%012llus", static_cast<unsigned long long>(kLatest / kS),
                    static_cast<unsigned long long>(kLatest % kS));
      return "time " + quoted + " lies past the clock's range (at most " + range + ", about 213 days)";
    }
    case TimeError::Malformed: break;
  }
  return "malformed time " + quoted + " " + kTimeHint;
}

// Reads digits, an optional '.' with digits, and a lower-case unit right after them; a sign, a
// space or a missing unit is malformed, even for 0. The arithmetic is all in integers, so the
// result is exact. The form is checked before the size: an oversized number with a bad unit is
// reported as malformed. The reason is written only on failure.
std::optional<Time> parse_time(std::string_view text, TimeError* why) {
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  const std::string_view whole_digits = text.substr(0, i);
  std::string_view frac_digits;
  if (i < text.size() && text[i] == '.') {
    const std::size_t from = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    frac_digits = text.substr(from, i - from);
    if (frac_digits.empty()) return refuse(why, TimeError::Malformed);  // "1.s"
  }
  if (whole_digits.empty()) return refuse(why, TimeError::Malformed);  // ".5s", "s", ""

  // The unit, as a power of ten of picoseconds.
  const std::string_view unit = text.substr(i);
  // The exponent does two jobs: it gives the scale of the whole part and the number of decimal
  // places a fraction may use. With "ms" it is 9, so nine places reach down to one picosecond.
  unsigned exponent = 0;
  if (unit == "s")
    exponent = 12;
  else if (unit == "ms")
    exponent = 9;
  else if (unit == "us")
    exponent = 6;
  else if (unit == "ns")
    exponent = 3;
  else
    return refuse(why, TimeError::Malformed);

  Time scale = 1;
  for (unsigned k = 0; k < exponent; ++k) scale *= 10;
  Time total = 0;
  for (const char c : whole_digits) {
    // Checked at each digit, so a number of any length is refused as soon as it leaves the range,
    // and leading zeros do no harm.
    if (__builtin_mul_overflow(total, Time{10}, &total)) return refuse(why, TimeError::OutOfRange);
    if (__builtin_add_overflow(total, static_cast<Time>(c - '0'), &total)) return refuse(why, TimeError::OutOfRange);
  }
  // A number that fits by itself may not fit in picoseconds: 18446745 s times 10^12 is past the
  // range.
  if (__builtin_mul_overflow(total, scale, &total)) return refuse(why, TimeError::OutOfRange);

  // The fraction must be a whole number of picoseconds: at most `exponent` significant digits.
  while (!frac_digits.empty() && frac_digits.back() == '0') frac_digits.remove_suffix(1);
  // Trailing zeros are gone by now, so "1.5000ns" passes with the single digit 5, while "0.0005ns"
  // has four digits against an exponent of 3 and is too fine. This test must come before the loops
  // below, which need no overflow checks because frac stays under 10^12.
  if (frac_digits.size() > exponent) return refuse(why, TimeError::TooFine);
  Time frac = 0;
  for (const char c : frac_digits) frac = frac * 10 + static_cast<Time>(c - '0');
  // Fills the fraction up to the unit's number of places: for "0.5s", 5 is multiplied by ten
  // eleven times and gives 500000000000 ps.
  for (std::size_t k = frac_digits.size(); k < exponent; ++k) frac *= 10;
  // The whole part may fit and the sum still not: "18446744.1s" adds 100000000000 ps where only
  // 73709551615 are left.
  if (__builtin_add_overflow(total, frac, &total)) return refuse(why, TimeError::OutOfRange);
  return total;
}

// Goes through the arguments once, from left to right, then checks the combinations. The program's
// own name must not be in args, as it would be taken for the firmware image.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  std::map<std::string, std::string> once;  // option -> its value, for the options given once
  bool only_operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an operand, and after "--" everything does, which is how an image whose
    // name starts with '-' can be given.
    if (only_operands || a.empty() || a[0] != '-' || a == "-") {
      if (!o.firmware.empty())
        throw UsageError("more than one firmware image given ('" + o.firmware + "', '" + a + "')");
      o.firmware = a;
      continue;
    }
    if (a == "--") {
      only_operands = true;
      continue;
    }
    // --name=value: the value after the first '='
    const auto equals = a.starts_with("--") ? a.find('=') : std::string::npos;
    // Without an '=' the whole argument is the name. That also holds for the short options, where
    // '=' is not looked for: "-v=1" is looked up as it stands and is unknown.
    const std::string name = a.substr(0, equals);
    const OptionEntry* entry = find_option(name);
    if (!entry) {
      const auto near = nearest_option(name);
      throw UsageError("unknown option '" + name + "'" + (near ? "; did you mean " + *near + "?" : "") +
                       " (see --help)");
    }
    std::string value;
    if (entry->takes_value) {
      if (equals != std::string::npos) {
        // Only the first '=' separates, so "--analog=PA0=1.65" passes on "PA0=1.65". "--until="
        // passes on an empty value, which is left to the apply function to refuse.
        value = a.substr(equals + 1);
      } else {
        if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
        // Takes the next argument whatever it looks like and steps over it, so the loop does not
        // read it again as an option. In "--until -v" the "-v" is the value, and fails as a
        // malformed time.
        value = args[++i];
      }
    } else if (equals != std::string::npos) {
      throw UsageError("option " + name + " takes no value ('" + a + "')");
    }
    if (!entry->repeatable) {
      // -v and --verbose, -q and --quiet are one option; -v and -q say opposite things
      const std::string key = name == "--verbose" || name == "-v" || name == "--quiet" || name == "-q" ? "-v/-q" : name;
      // emplace leaves an existing entry alone, so on a repeat at points to the earlier use and
      // its value can be quoted beside the new one. The name first is the inserted flag: true when
      // the key was new. Options without a value store their name.
      const auto [at, first] = once.emplace(key, value.empty() ? name : value);
      if (!first) {
        if (key == "-v/-q") throw UsageError("-v and -q (or one of them twice) given: give one");
        throw UsageError(name + " given twice ('" + at->second + "', then '" + value + "'): give it once");
      }
    }
    // Comes after the duplicate check, so a second use is refused before it can overwrite the
    // first.
    entry->apply(o, name, value);
  }
  // These checks have to wait for the end of the loop, as either option of a pair may come first.
  // They hold with --help and --version too; only the need for an image is waived for those.
  if (o.serial_pty && !o.serial_out_path.empty())
    throw UsageError("--serial pty and --serial-out both say where the console goes: give one");
  if (!o.trace_filter.empty() && o.trace_path.empty())
    throw UsageError("--trace-filter chooses the blocks of --trace FILE: give both");
  if (o.vcd_timescale && o.vcd_path.empty())
    throw UsageError("--vcd-timescale sets the time unit of --vcd FILE: give both");
  if (!o.help && !o.version && o.firmware.empty())
    throw UsageError("no firmware image given (usage: f746sim [options] FIRMWARE.elf)");
  return o;
}

// Puts the board into one sentence, then breaks it into lines. A clause for keys or LEDs is left
// out if the board has none; a crystal frequency of 0 means there is no crystal, and the text says
// so.
std::string board_summary(const BoardDescription& board) {
  // Joins names as prose: "a", "a and b", "a, b and c". The test for the first item comes before
  // the test for the last, so a single item gets no "and".
  const auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
      out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
  };
  std::string text = "The board " + board.name + (board.source.empty() ? "" : " (" + board.source + ")") + ": ";
  text += board.hse_hz ? std::to_string(board.hse_hz / 1'000'000) +
                             (board.hse_hz % 1'000'000 ? "." + std::to_string(board.hse_hz % 1'000'000 / 1000) : "") +
                             " MHz crystal on HSE"
                       : "no crystal on HSE";
  // Keys become whole phrases, each with its pin. For the LEDs, names and pins go into two lists
  // filled in the same order, so the first name belongs to the first pin: "the green and blue LEDs
  // on PB0 and PB7".
  std::vector<std::string> keys, colours, pins;
  for (const KeyDescription& k : board.keys)
    keys.push_back((board.keys.size() == 1 ? "the key" : k.name) + " on " + k.pin.text() + " (" +
                   (k.pressed_high ? "high" : "low") + " while pressed)");
  for (const LedDescription& l : board.leds) {
    colours.push_back(l.name);
    pins.push_back(l.pin.text());
  }
  if (!keys.empty()) text += std::string(keys.size() == 1 ? ", " : ", the keys ") + list(keys);
  if (!colours.empty())
    text += ", the " + list(colours) + (colours.size() == 1 ? " LED on " : " LEDs on ") + list(pins);
  const ConsoleDescription& c = board.console;
  text += ", the console on " + c.uart_name() + ", TX on " + c.tx.text() + " (AF" + std::to_string(c.tx_af) +
          "), RX on " + c.rx.text() + ".";
  // wrapped at 96 columns
  std::string wrapped, line;
  // Reading word by word drops the original spacing, so each gap becomes one space or a line
  // break.
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    // The 1 is the space before the word. A word longer than the limit gets a line to itself and
    // is not split; the test for an empty line keeps a blank line from being written before it.
    if (!line.empty() && line.size() + 1 + w.size() > 96) {
      wrapped += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  // The last line has no newline at its end; usage() supplies it with the text that follows.
  return wrapped + line;
}

// The help text as pieces of raw string with the board's own details set between them, so --help
// with --board describes the chosen board. The option list is plain text and is not made from
// kOptions. Inside a raw string a closing parenthesis followed directly by a double quote would
// end it, so the text must not contain that pair.
std::string usage(const BoardDescription& board) {
  const std::string rx = board.console.rx.text();
  // Takes the first LED as the sample line; the test for an empty list must come first, since
  // front() on an empty vector is undefined.
  const std::string example_led =
      board.leds.empty() ? std::string("(this board has no LED)")
                         : "[   0.503 s] " + board.leds.front().name + " " + board.leds.front().pin.text() + " on";
  return "usage: f746sim [options] FIRMWARE.elf\n\nRuns an STM32F746ZG firmware image, unchanged, on a simulated board in virtual time.\n" +
         board_summary(board) + R"(

Serial output goes to stdout as it comes; LED changes go to stderr, e.g.
  )" + example_led +
         R"(
On a terminal (stdin and stdout both ttys) the run is interactive and paced to real time:
what is typed goes to the console's input line ()" +
         rx + R"() at the current virtual time, as from a
terminal program; the board's own commands follow Ctrl-A: Ctrl-A k presses the first key (held
100 ms), Ctrl-A x quits, Ctrl-A Ctrl-A sends a Ctrl-A, Ctrl-A h lists them. Ctrl-Z stops
the run and fg resumes it where it stopped. Otherwise it runs as fast as it can, until
--until or forever.

Times are a decimal number with a unit: s, ms, us or ns (2s, 1500ms, 250us, 0.5s), whole
picoseconds, at most 18446744.073709551615s (about 213 days). An option's value follows it
or comes after '=' (--until 3s, --until=3s). --press, --bounce, --serial-in and the devices
may be given again and again, --uart once per port; every other option once.

The output files are checked before the board runs: each must take a write, and no two of
them (nor the image, nor the files stdout and stderr go to) may be one file. A write that fails
during the run (a reader of stdout that went away, a full disk) ends it, the other files
complete up to there.

options:
  --board FILE          the board's description (TOML: its crystals, keys, LEDs, console, pulls;
                        see boards/default.toml, today's board, the default); with --help, the
                        text describes that board
  --spi-flash BUS:CS[:FILE]
                        a W25Q16JV serial NOR flash on SPI bus BUS (SPI1 .. SPI6), selected by
                        pin CS (the GPIO the firmware drives low), on the bus's pins (SPI1:
                        PA5 SCK, PA6 MISO, PA7 MOSI); its contents kept in FILE across runs
                        (made at the first program or erase); repeatable
  --i2c-eeprom BUS:ADDRESS[:PART[:FILE]]
                        a 24C-family EEPROM (24C02, 24C16, 24C32, 24C256 the default, 24C512) at
                        7-bit ADDRESS (0x50 .. 0x57) on I2C bus BUS (I2C1 .. I2C4: PB8 SCL, PB9
                        SDA for I2C1), with the board's pull-ups; its contents kept in FILE
  --i2c-temp BUS:ADDRESS[:CELSIUS]
                        an LM75B temperature sensor at ADDRESS (0x48 .. 0x4F) that measures
                        CELSIUS (default 25.0, -55 to 125)
                        (other pins, parts and settings: a [[devices]] section of --board's file)
  --until TIME          stop at virtual time TIME (exit status 0)
  --press TIME[+HOLD]   press the first key at TIME for HOLD (default 100ms); repeatable
  --bounce TIME:N       a bouncing press at TIME: N rising edges 100us apart (each pulse
                        50us high, 50us low), the N-th held high for 100ms, then a clean
                        release; repeatable, 100000 edges in all
  --serial-out FILE     write the raw serial bytes to FILE instead of stdout
  --uart NAME=FILE      write the bytes that U(S)ART NAME (USART1 .. UART8) sends on any of its
                        transmit pins to FILE; repeatable, once per port
  --trace FILE          write every peripheral and core register access as CSV, with the
                        instruction that made it and the chip's names for it:
                        time_ns,op,address,value,width,pc,block,register,fields
                        (fields: those the access sets, NAME or NAME=value)
  --trace-filter BLOCK[,BLOCK...]
                        keep only the accesses to these blocks in the trace (USART3,RCC)
  --coverage FILE       write at the end of the run how often each instruction address ran and
                        which way each conditional branch went, for tools/coverage
  --no-skip             execute idle spinning instead of skipping it (same results, slower)
  --no-pace             run as fast as it can where the board otherwise keeps to the wall clock
                        (one virtual second a second): with --serial pty, and under --gdb once
                        the debugger detaches or sends monitor reset
  --seed N              the seed of the RNG's words (default 1): the same seed, the same words
  --unknown zero|random what the chip leaves unknown after reset (the RAM's contents, r0-r12,
                        PSP, the FP registers, SysTick's LOAD and VAL, BFAR, MMFAR): zero
                        (the default) or random from --seed, to show firmware relying on them
  --flash-file FILE     keep the flash's contents in FILE between runs (its 1 MiB of bytes,
                        then the option bytes once programmed away from the shipped ones):
                        read at the start (none: erased), the image programmed over it,
                        what the firmware programmed or erased written back when the run ends
                        (a new file that takes FILE's place, never a half-written one)
  --gdb PORT            serve the GDB remote protocol on 127.0.0.1:PORT (0: any free port);
                        the board waits halted at reset until the debugger continues it; on
                        the terminal it was started from, the Ctrl-A commands work meanwhile
  --serial pty          put the serial console on a pseudo-terminal (its path is printed) for
                        picocom, screen or minicom; the board starts when a terminal opens it,
                        runs in real time (--no-pace: as fast as it can), and what the terminal
                        program types goes to the console's input line
  --serial-in FILE[@TIME]
                        send the bytes of FILE to the console's input line (its RX pin)
                        from virtual time TIME (default 0), one frame after the other;
                        repeatable (each file waits for the one before), 64 MiB in all
  --serial-line BAUD[:FORMAT]
                        the format the input line sends in, as a terminal is set (default
                        115200:8N1; FORMAT data bits 5-9, parity N/E/O, stop bits 1-2); a
                        receiver set otherwise reads garbage and framing errors, as on a wire
  --analog PIN=SIGNAL   the voltage on an ADC input (PA0..PA7, PB0, PB1, PC0..PC5, PF3..PF10;
                        VREF+ = VDDA = 3.3 V): volts (PA0=1.65), a waveform
                        (PA1=sine:MEAN:AMPLITUDE:FREQ[:PHASE], square:LOW:HIGH:FREQ[:DUTY],
                        triangle:LOW:HIGH:FREQ; e.g. sine:1.65:1.0:50Hz) or a file of TIME,VOLTS
                        lines, seconds and volts, linear between (PA2=in.csv); -0.3 to 3.6 V;
                        repeatable, once per pin
  --backup FILE         keep the chip's backup domain (the RTC and its backup registers, the LSE,
                        the backup SRAM while PWR's backup regulator runs) in FILE between runs,
                        as a battery on VBAT keeps it: read at the start if FILE exists, written
                        when the run ends (a new file renamed over the old one)
  --vcd FILE            write the waveforms of the key, the LEDs, the console's TX and RX and
                        every other U(S)ART transmit pin, named by pin and role (PC13_key,
                        PB7_blue_led, PD8_USART3_TX, PD9_USART3_RX, PA9_USART1_TX, ...), as a
                        value-change dump, for GTKWave or PulseView, as the run goes
  --vcd-timescale UNIT  the dump's time unit: 1ps (exact, for GTKWave), 10ps, 100ps, 1ns,
                        10ns, 100ns (the default, which sigrok and PulseView read as it is),
                        1us; each edge goes to the nearest unit
  --no-hse              fault: the crystal never starts (HSERDY stays 0)
  --pll-no-lock         fault: the main PLL never locks (PLLRDY stays 0)
  --overdrive-stuck     fault: over-drive never gets ready (ODRDY stays 0)
  --odswitch-stuck      fault: the over-drive switch never completes (ODSWRDY stays 0)
  --switch-stuck        fault: the system clock switch never completes (SWS stays)
  --latency-stuck       fault: the flash latency does not take the new value
  --tx-stuck            fault: the console U(S)ART's TXE and TC never rise
  --no-teack            fault: the console U(S)ART never acknowledges its transmitter enable
                        (TEACK)
  --rng-seed-error      fault: the RNG's noise source fails once, at its second word (SECS, SEIS)
  -v, --verbose         also say what the run loaded and, at its end, how far and how fast it ran
  -q, --quiet           only errors and what a run cannot do without (the console's pty, the
                        GDB server's address): no notices of unmodelled fields or blocks
  --version             the program's name and version
  -h, --help            this text

exit status: 0 at --until or on Ctrl-A x, 1 when the image or a --serial-in file cannot be
read or an output cannot be written (before or during the run), 2 for a usage error, 3 when
the core locks up, 128 + N when signal N ends the run (Ctrl-C: 130, a terminal's hang-up:
129).
)";
}

}  // namespace sim::cli
