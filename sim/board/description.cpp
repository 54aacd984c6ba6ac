/*
 * Reads a board description written in TOML into a BoardDescription, and refuses what it cannot
 * accept with a BoardError that gives the place and the key. load_board_description reads a file
 * and default_board takes the built-in text; both hand over to parse_board_description. That
 * function walks the sections in a fixed order through Reader, whose methods check presence, type
 * and range. Keys, LEDs, console, pulls and analogue inputs share one map of used pins, so a pin
 * claimed twice is refused. Device sections are different: their settings are carried on as text
 * and get their meaning in bus_device_configs.
 */
#include "board/description.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "board/analog.h"
#include "chip/blocks.h"
#include "chip/pins.h"
#include "core/regular_file.h"

namespace sim {
namespace {

// The chip's crystal ranges (datasheet, HSE 4-26 MHz oscillator; LSE 32.768 kHz, taken up to
// 1 MHz as the LSE bypass allows).
constexpr std::uint64_t kHseMin = 4'000'000, kHseMax = 26'000'000;
constexpr std::uint64_t kLseMax = 1'000'000;

// Typed access to TOML tables. The methods take the path of the table, such as "keys[2]", besides
// the key, so that a message can name the full setting. A missing optional value gives the
// fallback or a null pointer; a value of the wrong type throws.
class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}

  [[noreturn]] void fail(const toml::source_region& at, const std::string& key, const std::string& why) const {
    std::string where = source_;
    if (at.begin.line != 0) where += ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
    // The key is left out when empty, as for a syntax error, which belongs to no setting.
    throw BoardError(where + ": " + (key.empty() ? "" : key + ": ") + why);
  }
  // Devices and analogue inputs keep this text, so that checks made after parsing can still point
  // to the table in the file.
  std::string where(const toml::source_region& at) const {
    return source_ + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
  }

  // Refuses every key of `table` not in `known`, naming the nearest known one.
  void only(const toml::table& table, const std::string& path, std::initializer_list<std::string_view> known) const {
    // Stops at the first unknown key, placed at the key itself, and lists what the section does
    // take.
    for (const auto& [key, node] : table) {
      if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
      std::string list;
      for (const std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      fail(key.source(), join(path, key.str()), "unknown key (this section takes " + list + ")");
    }
  }

  // The root has an empty path, so its keys stand alone: "name", but "clocks.hse".
  static std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  const toml::node* find(const toml::table& t, std::string_view key) const { return t.get(key); }

  std::string text(const toml::table& t, const std::string& path, std::string_view key, bool required,
                   std::string fallback = {}) const {
    const toml::node* n = t.get(key);
    if (!n) {
      // A missing key has no position of its own, so the message points to the table that should
      // hold it.
      if (required) fail(t.source(), join(path, key), "missing (a string)");
      return fallback;
    }
    const auto s = n->value<std::string>();
    if (!n->is_string() || !s) fail(n->source(), join(path, key), "must be a string");
    // A string that is present but empty is returned as it is; the fallback is only for an absent
    // key.
    return *s;
  }

  std::uint64_t frequency(const toml::table& t, const std::string& path, std::string_view key, std::uint64_t fallback,
                          std::uint64_t lo, std::uint64_t hi) const {
    const toml::node* n = t.get(key);
    if (!n) return fallback;
    const auto v = n->value<std::int64_t>();
    // The value must be written as an integer: 8e6 is a float in TOML and is refused, 8000000 is
    // accepted.
    if (!n->is_integer() || !v) fail(n->source(), join(path, key), "must be a whole number of Hz");
    const auto hz = static_cast<std::uint64_t>(*v);
    // Zero skips the range, since it means that no crystal is fitted. For the HSE, 25000000 passes
    // and 3000000 is refused. The message prints the signed value, so a negative entry shows as it
    // was written.
    if (*v < 0 || (hz != 0 && (hz < lo || hz > hi)))
      fail(n->source(), join(path, key),
           std::to_string(*v) + " Hz is outside " + std::to_string(lo) + " to " + std::to_string(hi) +
               " Hz (0: none fitted)");
    return hz;
  }

  PinName pin(const toml::table& t, const std::string& path, std::string_view key) const {
    const std::string s = text(t, path, key, true);
    const std::optional<PinName> p = parse_pin_name(s);
    if (!p)
      fail(t.get(key)->source(), join(path, key), "'" + s + "' is not a pin (P, a port A to K, a pin 0 to 15: PC13)");
    return *p;
  }

  // A choice of two words: true for `yes`, false for `no`.
  bool choice(const toml::table& t, const std::string& path, std::string_view key, std::string_view yes,
              std::string_view no, bool fallback) const {
    // Only an absent key gives the fallback. Any other word than the two is an error, so a
    // misspelt "hihg" does not quietly become the default.
    if (!t.get(key)) return fallback;
    const std::string s = text(t, path, key, true);
    if (s == yes) return true;
    if (s == no) return false;
    fail(t.get(key)->source(), join(path, key),
         "'" + s + "': use \"" + std::string(yes) + "\" or \"" + std::string(no) + "\"");
  }

  // Null means that the section is absent, which callers take as an empty list. After the check
  // each element is a table, so callers use as_table() without testing it.
  const toml::array* array_of_tables(const toml::table& root, std::string_view key) const {
    const toml::node* n = root.get(key);
    if (!n) return nullptr;
    const toml::array* a = n->as_array();
    if (!a || !a->is_array_of_tables())
      fail(n->source(), std::string(key), "must be an array of tables ([[" + std::string(key) + "]])");
    return a;
  }

  // Null means that the section is absent; whether that is an error is left to the caller.
  const toml::table* table(const toml::table& root, std::string_view key) const {
    const toml::node* n = root.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) fail(n->source(), std::string(key), "must be a table ([" + std::string(key) + "])");
    return n->as_table();
  }

 private:
  std::string source_;
};

std::string indexed(std::string_view key, std::size_t i) { return std::string(key) + "[" + std::to_string(i) + "]"; }

// A name the front end and the waveform can use as they stand: letters, digits, '_' and '-'.
bool plain_name(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  // The ranges are written out, so accented letters are refused whatever the locale.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

// `uart` counts from 1, the index into the names from 0: 6 gives the sixth name. at() throws
// std::out_of_range for a number without a name.
std::string ConsoleDescription::uart_name() const { return std::string(chip::kUsartNames.at(uart - 1)); }

// Returns -1 when no LED has the name, which the parser also uses to detect a second LED of the
// same name.
int BoardDescription::led_index(std::string_view n) const {
  for (std::size_t i = 0; i < leds.size(); ++i)
    if (leds[i].name == n) return static_cast<int>(i);
  return -1;
}

int BoardDescription::key_index(std::string_view n) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].name == n) return static_cast<int>(i);
  return -1;
}

// Accepts one spelling for each pin, capitals only: "PA4" and "PA15" pass, "pa4" and "PA16" do
// not. Callers add the message, since they know which key the text came from.
std::optional<PinName> parse_pin_name(std::string_view s) {
  // The length is tested first, which makes the two character accesses valid for short or empty
  // text.
  bool ok = s.size() >= 3 && s.size() <= 4 && s[0] == 'P' && s[1] >= 'A' && s[1] <= 'K';
  unsigned n = 0;
  for (std::size_t i = 2; ok && i < s.size(); ++i) {
    // A leading zero is refused only in front of a second digit, so "PA0" is a pin and "PA04" is
    // not.
    ok = s[i] >= '0' && s[i] <= '9' && !(i == 2 && s[i] == '0' && s.size() == 4);
    // Also runs for a character that is not a digit; the result is then dropped because `ok` is
    // false.
    n = n * 10 + static_cast<unsigned>(s[i] - '0');
  }
  if (!ok || n > 15) return std::nullopt;
  return PinName{s[1], n};
}

// Stops at the first error, so a caller gets a complete description or an exception. `source` is
// used for messages and as the base of relative signal files.
BoardDescription parse_board_description(std::string_view text, const std::string& source) {
  Reader r(source);
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    r.fail(e.source(), "", std::string(e.description()));
  }
  r.only(root, "", {"name", "description", "clocks", "keys", "leds", "console", "pulls", "devices", "analog"});

  BoardDescription d;
  d.source = source;
  d.name = r.text(root, "", "name", true);
  if (!plain_name(d.name))
    r.fail(root.get("name")->source(), "name", "'" + d.name + "': 1 to 32 letters, digits, '_' or '-'");
  d.description = r.text(root, "", "description", false);

  if (const toml::table* clocks = r.table(root, "clocks")) {
    r.only(*clocks, "clocks", {"hse", "lse"});
    // The fallback is the value the new BoardDescription already holds, so leaving a clock out
    // keeps its default.
    d.hse_hz = r.frequency(*clocks, "clocks", "hse", d.hse_hz, kHseMin, kHseMax);
    d.lse_hz = r.frequency(*clocks, "clocks", "lse", d.lse_hz, 1, kLseMax);
  }

  // Every pin is used once: by a key, an LED, the console or a resistor.
  std::map<std::string, std::string> used;  // pin -> the key that took it
  // emplace leaves an existing entry alone, so the map still names the first owner: a second key
  // on PA0 gives "keys[1]: PA0 is keys[0] already". Pins of [[devices]] do not pass through here;
  // bus_device_configs compares them with the keys and the console.
  const auto take = [&](const toml::table& t, std::string_view key, const std::string& path, const PinName& p) {
    const auto [at, fresh] = used.emplace(p.text(), path);
    if (!fresh) r.fail(t.get(key)->source(), path, p.text() + " is " + at->second + " already");
  };

  if (const toml::table* c = r.table(root, "console")) {
    r.only(*c, "console", {"uart", "tx", "rx"});
    const std::string uart = r.text(*c, "console", "uart", true);
    const auto it = std::find(chip::kUsartNames.begin(), chip::kUsartNames.end(), uart);
    if (it == chip::kUsartNames.end())
      r.fail(c->get("uart")->source(), "console.uart",
             "'" + uart + "' is none of USART1, USART2, USART3, UART4, UART5, USART6, UART7, UART8");
    // Stored counting from 1; uart_name takes the 1 off again.
    d.console.uart = static_cast<unsigned>(it - chip::kUsartNames.begin()) + 1;
    d.console.tx = r.pin(*c, "console", "tx");
    d.console.rx = r.pin(*c, "console", "rx");
    // The pins must be ones the U(S)ART reaches in an alternate function (datasheet, table 12).
    const auto check = [&](std::string_view key, const PinName& p, const std::vector<chip::PinFunction>& pins,
                           const char* what) -> unsigned {
      std::string list;
      for (const chip::PinFunction& f : pins) {
        // The alternate function comes from the matching table row. If no row matches, the pins
        // collected on the way become the list in the message, and fail does not return.
        if (f.port == p.port && f.pin == p.pin) return f.af;
        list += (list.empty() ? "" : ", ") + PinName{f.port, f.pin}.text();
      }
      r.fail(c->get(key)->source(), "console." + std::string(key),
             p.text() + " is not a " + what + " pin of " + uart + " (its " + what + " pins: " + list + ")");
    };
    d.console.tx_af = check("tx", d.console.tx, chip::pins_of(uart, chip::Signal::Tx), "transmit");
    // Called only for its check: the alternate function is kept for TX but not for RX.
    check("rx", d.console.rx, chip::pins_of(uart, chip::Signal::Rx), "receive");
    take(*c, "tx", "console.tx", d.console.tx);
    take(*c, "rx", "console.rx", d.console.rx);
  } else {
    // The console is the one section a board must have; the others may be left out.
    r.fail(root.source(), "console", "missing (the console's uart, tx and rx)");
  }

  if (const toml::array* keys = r.array_of_tables(root, "keys")) {
    for (std::size_t i = 0; i < keys->size(); ++i) {
      const toml::table& t = *keys->get(i)->as_table();
      const std::string path = indexed("keys", i);
      r.only(t, path, {"name", "pin", "pressed"});
      KeyDescription k;
      k.name = r.text(t, path, "name", true);
      if (!plain_name(k.name))
        r.fail(t.get("name")->source(), path + ".name", "'" + k.name + "': 1 to 32 letters, digits, '_' or '-'");
      // The key is added at the end of the loop, so the search sees only the ones before it.
      if (d.key_index(k.name) >= 0)
        r.fail(t.get("name")->source(), path + ".name", "a second key named '" + k.name + "'");
      k.pin = r.pin(t, path, "pin");
      k.pressed_high = r.choice(t, path, "pressed", "high", "low", true);
      // The pin is claimed under the path of the whole entry, "keys[0]", which is how a later
      // clash names it.
      take(t, "pin", path, k.pin);
      d.keys.push_back(k);
    }
  }

  if (const toml::array* leds = r.array_of_tables(root, "leds")) {
    for (std::size_t i = 0; i < leds->size(); ++i) {
      const toml::table& t = *leds->get(i)->as_table();
      const std::string path = indexed("leds", i);
      r.only(t, path, {"name", "colour", "pin", "lit"});
      LedDescription l;
      l.name = r.text(t, path, "name", true);
      if (!plain_name(l.name))
        r.fail(t.get("name")->source(), path + ".name", "'" + l.name + "': 1 to 32 letters, digits, '_' or '-'");
      if (d.led_index(l.name) >= 0)
        r.fail(t.get("name")->source(), path + ".name", "a second LED named '" + l.name + "'");
      // Without a colour the name stands in, so an LED named "green" needs no second entry. The
      // name must therefore be read first.
      l.colour = r.text(t, path, "colour", false, l.name);
      l.pin = r.pin(t, path, "pin");
      l.lit_high = r.choice(t, path, "lit", "high", "low", true);
      take(t, "pin", path, l.pin);
      d.leds.push_back(l);
    }
  }

  if (const toml::array* pulls = r.array_of_tables(root, "pulls")) {
    for (std::size_t i = 0; i < pulls->size(); ++i) {
      const toml::table& t = *pulls->get(i)->as_table();
      const std::string path = indexed("pulls", i);
      r.only(t, path, {"pin", "level"});
      PullDescription p;
      p.pin = r.pin(t, path, "pin");
      // A pull has no default direction. The key is demanded here because choice() would accept
      // its absence and return the fallback.
      if (!t.get("level")) r.fail(t.source(), path + ".level", "missing (\"up\" or \"down\")");
      p.up = r.choice(t, path, "level", "up", "down", true);
      // A pulled pin may not also belong to a key, an LED, the console or an analogue input, but
      // it may be an I2C line, where the pull sets the idle level.
      take(t, "pin", path, p.pin);
      d.pulls.push_back(p);
    }
  }

  // The devices' and analogue inputs' sections: read as they stand, for their models.
  if (const toml::array* devices = r.array_of_tables(root, "devices")) {
    // The keys are not checked in this loop, since the valid ones depend on the type; read_config
    // refuses the unknown ones.
    for (std::size_t i = 0; i < devices->size(); ++i) {
      const toml::table& t = *devices->get(i)->as_table();
      const std::string path = indexed("devices", i);
      DeviceDescription dev;
      dev.type = r.text(t, path, "type", true);
      dev.bus = r.text(t, path, "bus", true);
      dev.where = r.where(t.source());
      for (const auto& [key, node] : t) {
        // These two have fields of their own. Left among the settings, they would be refused later
        // as unknown keys.
        if (key.str() == "type" || key.str() == "bus") continue;
        std::ostringstream value;
        // Strings are copied bare, because the library would print them with their quotes. Other
        // values are written out as text, so `pullups = false` arrives as "false".
        if (const auto s = node.value<std::string>(); s && node.is_string())
          value << *s;
        else
          node.visit([&](const auto& v) { value << v; });
        dev.settings.emplace(std::string(key.str()), value.str());
      }
      d.devices.push_back(dev);
    }
  }
  if (const toml::array* analog = r.array_of_tables(root, "analog")) {
    for (std::size_t i = 0; i < analog->size(); ++i) {
      const toml::table& t = *analog->get(i)->as_table();
      const std::string path = indexed("analog", i);
      r.only(t, path, {"name", "pin", "volts", "signal"});
      AnalogDescription a;
      a.name = r.text(t, path, "name", true);
      a.pin = r.pin(t, path, "pin");
      a.where = r.where(t.source());
      const toml::node* v = t.get("volts");
      const toml::node* signal = t.get("signal");
      // The two sides are equal when both keys are given or neither is, so exactly one must be
      // present. The branches below depend on it: without a signal, v is not null.
      if ((v != nullptr) == (signal != nullptr))
        r.fail(t.source(), path, "give either volts (a level) or signal (a waveform or a file), not both");
      if (signal) {
        a.signal = r.text(t, path, "signal", true);
        // A waveform or a level is checked here; a file when the board is built.
        if (!AnalogSignal::names_file(a.signal)) {
          try {
            // The result is dropped; the call is there to find a bad waveform while its place in
            // the file is still known.
            AnalogSignal::parse(a.signal);
          } catch (const AnalogError& e) {
            r.fail(signal->source(), path + ".signal", e.what());
          }
        } else if (!source.empty() && !std::filesystem::path(a.signal).is_absolute()) {
          // A relative file counts from the directory of the description, not from the working
          // directory: "wave.csv" in "boards/my.toml" becomes "boards/wave.csv".
          a.signal = (std::filesystem::path(source).parent_path() / a.signal).string();
        }
      } else {
        if (!(v->is_floating_point() || v->is_integer()))
          r.fail(v->source(), path + ".volts", "must be a number of volts");
        // Whole numbers are accepted too, so `volts = 3` means 3.0. The type test above guarantees
        // that the dereferenced value exists.
        a.volts = v->is_integer() ? static_cast<double>(*v->value<std::int64_t>()) : *v->value<double>();
        if (a.volts < 0 || a.volts > 3.6)
          r.fail(v->source(), path + ".volts", "must lie from 0 to 3.6 V (VDDA at most)");
      }
      take(t, "pin", path, a.pin);
      d.analog.push_back(a);
    }
  }
  return d;
}

BoardDescription load_board_description(const std::string& path) {
  constexpr std::uint64_t kLimit = 1u << 20;  // a board's description is a page or two
  std::vector<std::uint8_t> bytes;
  try {
    // The limit, 1 << 20 = 1048576 bytes, is passed to the read itself, so an oversized file is
    // refused there and not after loading.
    bytes = read_regular_file(path, kLimit);
  } catch (const FileReadError& e) {
    switch (e.problem) {
      case FileReadError::Problem::NotRegular: throw BoardError(path + ": not a regular file (" + e.detail + ")");
      case FileReadError::Problem::TooLarge: throw BoardError(path + ": larger than 1 MiB, not a board description");
      case FileReadError::Problem::Open:
      // Failures to open and to read leave the switch and share the general message below.
      case FileReadError::Problem::Read: break;
    }
    throw BoardError(path + ": cannot read the board description: " + e.detail);
  }
  // The path is also the source name, so errors show it and relative signal files are looked for
  // beside it.
  return parse_board_description(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
}

// Parsed on the first call and kept until the program ends, so callers may hold on to the
// reference.
const BoardDescription& default_board() {
  static const BoardDescription board = [] {
    BoardDescription d = parse_board_description(default_board_text(), "boards/default.toml");
    // The name is given for messages during parsing only; the description that is kept has an
    // empty source.
    d.source.clear();
    return d;
  }();
  return board;
}

}  // namespace sim
