/*
 * Turns the text of an analogue signal into numbers and computes its voltage at a given virtual
 * time. parse picks the shape from the text before the first colon, fills a_, b_, hz_ and phase_,
 * whose meaning depends on that shape, or loads samples_ from a file, and ends with the range
 * check. volts then works from these fields and the time alone, so calls may come in any order and
 * repeat with equal results. Input errors in parsing leave as AnalogError with the offending text
 * quoted, while parse_analog_pin answers a bad pin name with an empty optional.
 */
#include "board/analog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "chip/adc_inputs.h"
#include "core/regular_file.h"

namespace sim {
namespace {

// 64 MiB in bytes; the TooLarge message in samples_from spells this limit out, so the two change
// together.
constexpr std::uint64_t kFileLimit = 64u << 20;

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string volts_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g V", v);
  return text;
}

// A decimal number (sign, digits, a point, digits; no exponent), the whole of `text`.
std::optional<double> number(std::string_view text) {
  // Callers strip a trailing V or unit first, so a bare "V" arrives here empty and is refused.
  if (text.empty()) return std::nullopt;
  double v = 0;
  // The result does not depend on the locale. A leading minus is taken, but no plus and no blanks.
  // In fixed format "1e3" stops at the 'e', which the end test below turns into a refusal.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  // from_chars also accepts "inf" and "nan", hence the test for a finite value.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Dropping '\r' lets files with CRLF line ends parse like those with LF. The result is a view into
// the caller's text, not a copy.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

double volts_or_throw(std::string_view text, std::string_view what, std::string_view signal_text) {
  std::string_view t = text;
  // One V is removed at most, and no blank before it: "1.65V" passes, "1.65 V" does not.
  if (!t.empty() && (t.back() == 'V' || t.back() == 'v')) t.remove_suffix(1);
  const auto v = number(t);
  if (!v)
    throw AnalogError(quoted(signal_text) + ": " + std::string(what) + " " + quoted(text) +
                      " is not a voltage (a decimal number of volts, e.g. 1.65 or 1.65V)");
  return *v;
}

double hz_or_throw(std::string_view text, std::string_view signal_text) {
  std::string_view t = text;
  double scale = 1;
  // Cuts the unit off t when t ends in it, so the chain below both tests and strips.
  const auto ends = [&](std::string_view unit) {
    if (t.size() >= unit.size() && t.substr(t.size() - unit.size()) == unit) {
      t.remove_suffix(unit.size());
      return true;
    }
    return false;
  };
  // The longer units come first because both end in "Hz": "50kHz" cut by "Hz" would leave "50k",
  // which is no number.
  if (ends("MHz"))
    scale = 1e6;
  else if (ends("kHz"))
    scale = 1e3;
  else
    ends("Hz");
  const auto v = number(t);
  // The limit applies after scaling, so "1000MHz" passes and "1001MHz" is refused.
  if (!v || *v <= 0 || *v * scale > 1e9)
    throw AnalogError(quoted(signal_text) + ": the frequency " + quoted(text) +
                      " must be a positive number of Hz, kHz or MHz, at most 1 GHz (e.g. 50Hz)");
  return *v * scale;
}

// Empty pieces are kept and there is at least one piece, even for empty input, so callers may read
// element 0 unchecked. The pieces point into `s`, whose text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

void check_range(const AnalogSignal& s, std::string_view signal_text) {
  const auto [lo, hi] = s.range();
  // The small margin absorbs rounding: for sine:1.65:1.95:50Hz the low end computes as
  // -0.30000000000000004, which a bare comparison would refuse.
  if (lo < AnalogSignal::kMinVolts - 1e-12 || hi > AnalogSignal::kMaxVolts + 1e-12)
    throw AnalogError(quoted(signal_text) + ": the signal goes from " + volts_text(lo) + " to " + volts_text(hi) +
                      ", outside the pins' absolute maximum ratings, -0.3 to 3.6 V (datasheet)");
}

}  // namespace

// The range check belongs to parse and is not made here. text_ gets six decimals, so 1.65 reads
// "1.650000".
AnalogSignal AnalogSignal::constant(double volts) {
  AnalogSignal s;
  s.shape_ = Shape::Constant;
  s.a_ = volts;
  s.text_ = std::to_string(volts);
  return s;
}

// Judges by the text alone and opens nothing. A waveform prefix settles it even if the rest is
// malformed, so parse can report the bad waveform rather than a missing file.
bool AnalogSignal::names_file(std::string_view signal_text) {
  for (std::string_view kind : {"sine:", "square:", "triangle:"})
    if (signal_text.starts_with(kind)) return false;
  if (!signal_text.empty() && (signal_text.back() == 'V' || signal_text.back() == 'v')) signal_text.remove_suffix(1);
  return !number(signal_text).has_value();
}

AnalogSignal AnalogSignal::parse(std::string_view signal_text) {
  if (signal_text.empty())
    throw AnalogError("an empty signal: give volts (1.65), a waveform (sine:1.65:1:50Hz) or a file");
  AnalogSignal s;
  // A path may contain colons too: the pieces matter only for the waveform kinds, and the file and
  // constant branches use the whole text.
  const auto fields = split(signal_text, ':');
  const std::string_view kind = fields[0];
  // Has to run before fields beyond the first are indexed, since it is what guarantees they exist.
  const auto want = [&](std::size_t lo, std::size_t hi, std::string_view form) {
    if (fields.size() < lo || fields.size() > hi) throw AnalogError(quoted(signal_text) + ": use " + std::string(form));
  };
  if (kind == "sine") {
    want(4, 5, "sine:MEAN:AMPLITUDE:FREQ[:PHASE], e.g. sine:1.65:1.0:50Hz");
    s.shape_ = Shape::Sine;
    s.a_ = volts_or_throw(fields[1], "the mean", signal_text);
    s.b_ = volts_or_throw(fields[2], "the amplitude", signal_text);
    s.hz_ = hz_or_throw(fields[3], signal_text);
    if (fields.size() == 5) {
      const auto deg = number(fields[4]);
      if (!deg)
        throw AnalogError(quoted(signal_text) + ": the phase " + quoted(fields[4]) + " must be a number of degrees");
      // Kept in radians for std::sin: 90 degrees becomes pi/2, so the sine starts at its mean plus
      // its amplitude.
      s.phase_ = *deg * std::numbers::pi / 180;
    }
  } else if (kind == "square" || kind == "triangle") {
    const bool square = kind == "square";
    if (square)
      want(4, 5, "square:LOW:HIGH:FREQ[:DUTY], e.g. square:0:3.3:1kHz:25");
    else
      want(4, 4, "triangle:LOW:HIGH:FREQ, e.g. triangle:0.5:2.5:10Hz");
    s.shape_ = square ? Shape::Square : Shape::Triangle;
    s.a_ = volts_or_throw(fields[1], "the low level", signal_text);
    s.b_ = volts_or_throw(fields[2], "the high level", signal_text);
    s.hz_ = hz_or_throw(fields[3], signal_text);
    // The default duty cycle of a square wave; volts does not read it for a triangle.
    s.phase_ = 0.5;
    if (fields.size() == 5) {
      const auto duty = number(fields[4]);
      if (!duty || *duty <= 0 || *duty >= 100)
        throw AnalogError(quoted(signal_text) + ": the duty cycle " + quoted(fields[4]) +
                          " must be a percentage above 0, below 100");
      s.phase_ = *duty / 100;
    }
  } else if (names_file(signal_text)) {
    // This replaces the whole object, which is why text_ is set only after the branches.
    s = samples_from(std::string(signal_text));
  } else {
    s.shape_ = Shape::Constant;
    s.a_ = volts_or_throw(signal_text, "the level", signal_text);
  }
  s.text_ = std::string(signal_text);
  // Checking the samples themselves is enough for a file, because linear interpolation stays
  // between its two neighbours.
  check_range(s, signal_text);
  return s;
}

AnalogSignal AnalogSignal::samples_from(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = read_regular_file(path, kFileLimit);
  } catch (const FileReadError& e) {
    std::string why = "read error";
    switch (e.problem) {
      case FileReadError::Problem::Open: why = e.detail; break;
      case FileReadError::Problem::NotRegular: why = "not a regular file"; break;
      case FileReadError::Problem::TooLarge: why = "larger than 64 MiB"; break;
      case FileReadError::Problem::Read: break;
    }
    throw AnalogError(quoted(path) + ": " + why +
                      " (a signal is volts, sine:..., square:..., triangle:... or a file of TIME,VOLTS lines)");
  }
  AnalogSignal s;
  s.shape_ = Shape::Samples;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  unsigned line_no = 0;
  bool first = true;
  for (std::string_view line : split(text, '\n')) {
    // Counted before anything is skipped, so messages give the line number an editor shows.
    ++line_no;
    const auto hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    const auto cells = split(line, ',');
    const auto where = [&] { return quoted(path) + " line " + std::to_string(line_no) + ": "; };
    // Both stay empty when the line does not have exactly two cells, so the test below catches a
    // wrong count and a bad number alike.
    std::optional<double> t, v;
    if (cells.size() == 2) {
      t = number(trim(cells[0]));
      std::string_view vt = trim(cells[1]);
      if (!vt.empty() && (vt.back() == 'V' || vt.back() == 'v')) vt.remove_suffix(1);
      v = number(vt);
    }
    if (!t || !v) {
      // Only the first line with content can be a header: "time,volts" is skipped there, but
      // "0,abc" is an error because its first cell is a number.
      if (first && !number(trim(cells[0]))) {  // a header: its first cell is no number
        first = false;
        continue;
      }
      throw AnalogError(where() + "expected TIME,VOLTS (seconds and volts, decimal numbers), got " + quoted(line));
    }
    first = false;
    // The upper bound keeps the conversion below within 64 bits: at picosecond ticks 1000000 s is
    // 10^18, under the signed limit of about 9.2 * 10^18.
    if (*t < 0 || *t > 1e6) throw AnalogError(where() + "the time must lie from 0 to 1000000 s");
    const Time at = static_cast<Time>(std::llround(*t * static_cast<double>(kS)));
    // Compared after rounding to ticks, so two times that fall on the same tick are refused. volts
    // relies on this order for its binary search and for a divisor above zero.
    if (!s.samples_.empty() && at <= s.samples_.back().first)
      throw AnalogError(where() + "the times must increase from line to line");
    s.samples_.emplace_back(at, *v);
  }
  // volts and range read the first sample unchecked, so a file with only a header or comments must
  // not get through.
  if (s.samples_.empty()) throw AnalogError(quoted(path) + ": no TIME,VOLTS line");
  return s;
}

double AnalogSignal::volts(Time t) const {
  const double seconds = static_cast<double>(t) / static_cast<double>(kS);
  switch (shape_) {
    case Shape::Constant: return a_;
    case Shape::Sine: return a_ + b_ * std::sin(2 * std::numbers::pi * hz_ * seconds + phase_);
    case Shape::Square: {
      // The fraction of the current period, from 0 up to 1. For square:0:3.3:1kHz:25 at 1.3 ms it
      // is 0.3, past the duty of 0.25, so the output is low.
      const double x = seconds * hz_ - std::floor(seconds * hz_);
      return x < phase_ ? b_ : a_;
    }
    case Shape::Triangle: {
      const double x = seconds * hz_ - std::floor(seconds * hz_);
      // Rises in the first half and falls in the second: for triangle:0.5:2.5:10Hz both x = 0.25
      // and x = 0.75 give 1.5 V.
      return x < 0.5 ? a_ + (b_ - a_) * 2 * x : b_ - (b_ - a_) * 2 * (x - 0.5);
    }
    case Shape::Samples: {
      // Finds the first sample strictly later than t, so a time that hits a sample exactly yields
      // that sample's own value.
      const auto after = std::upper_bound(samples_.begin(), samples_.end(), t,
                                          [](Time at, const auto& sample) { return at < sample.first; });
      if (after == samples_.begin()) return samples_.front().second;
      if (after == samples_.end()) return samples_.back().second;
      const auto before = after - 1;
      // With 1 V at 0 s and 3 V at 2 s, t = 0.5 s gives f = 0.25 and so 1.5 V.
      const double f = static_cast<double>(t - before->first) / static_cast<double>(after->first - before->first);
      return before->second + (after->second - before->second) * f;
    }
  }
  return 0;
}

std::pair<double, double> AnalogSignal::range() const {
  switch (shape_) {
    case Shape::Constant: return {a_, a_};
    // A negative amplitude is allowed and only flips the wave, hence the absolute value.
    case Shape::Sine: return {a_ - std::abs(b_), a_ + std::abs(b_)};
    case Shape::Square:
    // LOW may be given above HIGH, so the two are ordered here.
    case Shape::Triangle: return {std::min(a_, b_), std::max(a_, b_)};
    case Shape::Samples: {
      double lo = samples_.front().second, hi = lo;
      for (const auto& [t, v] : samples_) lo = std::min(lo, v), hi = std::max(hi, v);
      return {lo, hi};
    }
  }
  return {0, 0};
}

std::optional<AnalogPin> parse_analog_pin(std::string_view name) {
  if (name.size() < 3 || name.size() > 4 || (name[0] != 'P' && name[0] != 'p')) return std::nullopt;
  // The port letter is returned in upper case, so "pa0" and "PA0" give the same pin.
  const char port = static_cast<char>(name[1] >= 'a' && name[1] <= 'z' ? name[1] - 'a' + 'A' : name[1]);
  unsigned pin = 0;
  const auto digits = name.substr(2);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pin);
  // Refusing a leading zero leaves each pin one number: "PA1" is taken, "PA01" is not.
  if (ec != std::errc() || end != digits.data() + digits.size() || (digits.size() == 2 && digits[0] == '0'))
    return std::nullopt;
  if (!chip::adc_input(port, pin)) return std::nullopt;
  return AnalogPin{port, static_cast<std::uint8_t>(pin)};
}

// Written by hand, so it has to follow any change in what chip::adc_input accepts.
std::string analog_pin_list() { return "PA0..PA7, PB0, PB1, PC0..PC5, PF3..PF10"; }

}  // namespace sim
