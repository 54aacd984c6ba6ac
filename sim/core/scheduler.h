// The board's one clock and its event queue.
//
// Virtual time is counted in picoseconds from power-on. The CPU run loop owns the clock: it
// advances it by executed cycles and fires the events that fall due between runs of the core.
// Peripheral models only read the time and schedule or cancel events; every change of a model's
// state happens either in a register access by the core or in one of its events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace sim {

using Time = std::uint64_t;  // picoseconds since power-on

inline constexpr Time kPs = 1;
inline constexpr Time kNs = 1000 * kPs;
inline constexpr Time kUs = 1000 * kNs;
inline constexpr Time kMs = 1000 * kUs;
inline constexpr Time kS = 1000 * kMs;

// The end of virtual time's range (about 213 days), and `t + d` held there instead of wrapping
// past it: a deadline past the range is never reached, not one at its start.
inline constexpr Time kTimeEnd = ~Time{0};
constexpr Time later(Time t, Time d) { return d > kTimeEnd - t ? kTimeEnd : t + d; }

// 128-bit intermediate for exact products of cycles and picoseconds (a GCC/Clang extension;
// __extension__ keeps -Wpedantic quiet about it).
__extension__ typedef unsigned __int128 Wide;

// Duration of `cycles` periods of a clock of `hz`, rounded down to the picosecond.
constexpr Time cycles_to_time(std::uint64_t cycles, std::uint64_t hz) {
  return static_cast<Time>((static_cast<Wide>(cycles) * kS) / hz);
}

class Scheduler {
 public:
  using Callback = std::function<void()>;
  using EventId = std::uint64_t;

  Time now() const { return now_; }

  // Schedules `cb` at `when` (not before now). Events at the same time fire in the order
  // they were scheduled.
  EventId at(Time when, Callback cb) {
    if (when < now_) when = now_;
    const EventId id = ++last_id_;
    queue_.emplace(Key{when, id}, std::move(cb));
    return id;
  }
  EventId after(Time delay, Callback cb) { return at(now_ + delay, std::move(cb)); }

  // Removes a pending event; false when it has fired already or never existed.
  bool cancel(EventId id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::optional<Time> next_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
  }

  // --- for the owner of the clock (the run loop) ---

  // Moves the clock forward without firing anything (the core's time inside a run).
  void advance_to(Time t) {
    if (t > now_) now_ = t;
  }

  // Fires every event due at or before `t`, each at its own time, then sets the clock to `t`.
  void run_until(Time t) {
    while (!queue_.empty() && queue_.begin()->first.first <= t) {
      auto node = queue_.extract(queue_.begin());
      advance_to(node.key().first);
      node.mapped()();
    }
    advance_to(t);
  }

  // A model asks the run loop to stop the core as soon as it can, because something the
  // loop depends on changed during a register access: an interrupt became pending or the
  // core clock changed.
  void request_attention() { attention_ = true; }
  bool take_attention() { return std::exchange(attention_, false); }
  bool attention() const { return attention_; }

 private:
  using Key = std::pair<Time, EventId>;
  std::map<Key, Callback> queue_;
  Time now_ = 0;
  EventId last_id_ = 0;
  bool attention_ = false;
};

}  // namespace sim
