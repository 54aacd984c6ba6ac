// The two kinds of port through which models are wired to each other: a line (a level: an
// interrupt request, a DMA request, a pin, a serial or bus signal) and a clock (a frequency); and
// beside them a sequence of events, for what a level cannot carry whole (a serial frame).
// A model owns its output ports and reads its inputs through them; the chip and the board
// connect outputs to inputs from their tables, so that every link between two models is one
// connection a reader can find, not a callback of its own.
//
// A port tells its subscribers of every change, at once and in the order they subscribed,
// inside the register access or the scheduled event that made the change: time does not pass
// between a change and what follows from it. Setting a port to the value it has already is no
// change and tells nobody.
//
// Header only, part of the model interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

namespace ports_detail {

// The subscribers of one port: callbacks kept in subscription order, each under a number that
// removes it. A subscriber may subscribe or unsubscribe others (or itself) while it is told:
// those it adds hear the next change, not this one; those it removes hear nothing more.
template <class Value>
class Subscribers {
 public:
  using Listener = std::function<void(Value)>;

  std::size_t add(Listener listener) {
    entries_.push_back({++last_id_, std::move(listener)});
    return last_id_;
  }
  bool remove(std::size_t id) {
    for (auto& e : entries_)
      if (e.id == id && e.listener) {
        e.listener = nullptr;
        dirty_ = true;
        if (depth_ == 0) compact();
        return true;
      }
    return false;
  }
  void tell(Value v) {
    ++depth_;
    const std::size_t n = entries_.size();
    for (std::size_t i = 0; i < n; ++i)
      if (entries_[i].listener) entries_[i].listener(v);  // by index: a listener may add more
    if (--depth_ == 0 && dirty_) compact();
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.listener != nullptr;
    return n;
  }

 private:
  struct Entry {
    std::size_t id;
    Listener listener;
  };
  void compact() {
    std::erase_if(entries_, [](const Entry& e) { return !e.listener; });
    dirty_ = false;
  }
  std::vector<Entry> entries_;
  std::size_t last_id_ = 0;
  unsigned depth_ = 0;
  bool dirty_ = false;
};

}  // namespace ports_detail

// A level driven by one source (the model that owns it) and followed by any number of inputs.
class Line {
 public:
  using Listener = std::function<void(bool level)>;

  explicit Line(std::string name = {}, bool level = false) : name_(std::move(name)), level_(level) {}
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  const std::string& name() const { return name_; }
  bool level() const { return level_; }
  explicit operator bool() const { return level_; }

  // Drives the line; a change is told to every subscriber.
  void set(bool level) {
    if (level == level_) return;
    level_ = level;
    subscribers_.tell(level);
  }
  void raise() { set(true); }
  void lower() { set(false); }

  // `listener` hears every change from now on (not the present level: read level() for that).
  // Returns the number that unsubscribes it.
  std::size_t subscribe(Listener listener) { return subscribers_.add(std::move(listener)); }
  bool unsubscribe(std::size_t id) { return subscribers_.remove(id); }
  std::size_t subscriber_count() const { return subscribers_.size(); }

 private:
  std::string name_;
  bool level_;
  ports_detail::Subscribers<bool> subscribers_;
};

// An input fed by several lines, high while any of them is: the NVIC's input of a vector that
// several requests share (TIM1's update and TIM10; the EXTI lines 10..15), a DMA request that
// two sources may raise. It is itself a line, for whatever follows it.
class AnyOf {
 public:
  explicit AnyOf(std::string name = {}) : out_(std::move(name)) {}
  AnyOf(const AnyOf&) = delete;
  AnyOf& operator=(const AnyOf&) = delete;

  // `source` is one more input, from now on; its present level counts at once.
  void add(Line& source) {
    sources_.push_back(&source);
    source.subscribe([this](bool) { update(); });
    update();
  }
  std::size_t source_count() const { return sources_.size(); }

  Line& output() { return out_; }
  const Line& output() const { return out_; }
  bool level() const { return out_.level(); }

 private:
  void update() {
    bool any = false;
    for (const Line* s : sources_) any = any || s->level();
    out_.set(any);
  }
  std::vector<Line*> sources_;
  Line out_;
};

// A frequency in Hz (0: stopped), set by the model that makes it and followed by the models
// that count on it.
class Clock {
 public:
  using Listener = std::function<void(std::uint64_t hz)>;

  explicit Clock(std::string name = {}, std::uint64_t hz = 0) : name_(std::move(name)), hz_(hz) {}
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  const std::string& name() const { return name_; }
  std::uint64_t hz() const { return hz_; }
  bool running() const { return hz_ != 0; }

  void set(std::uint64_t hz) {
    if (hz == hz_) return;
    hz_ = hz;
    subscribers_.tell(hz);
  }

  std::size_t subscribe(Listener listener) { return subscribers_.add(std::move(listener)); }
  bool unsubscribe(std::size_t id) { return subscribers_.remove(id); }
  std::size_t subscriber_count() const { return subscribers_.size(); }

 private:
  std::string name_;
  std::uint64_t hz_;
  ports_detail::Subscribers<std::uint64_t> subscribers_;
};

// A sequence of values told to its subscribers as each happens, nothing kept: what a line's level
// cannot carry whole (a serial frame as it starts, with its word and bit time). Driven by the
// model that owns it, like a line.
template <class T>
class Events {
 public:
  using Listener = std::function<void(const T&)>;

  explicit Events(std::string name = {}) : name_(std::move(name)) {}
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  const std::string& name() const { return name_; }
  void emit(const T& value) { subscribers_.tell(value); }

  std::size_t subscribe(Listener listener) { return subscribers_.add(std::move(listener)); }
  bool unsubscribe(std::size_t id) { return subscribers_.remove(id); }
  std::size_t subscriber_count() const { return subscribers_.size(); }

 private:
  std::string name_;
  ports_detail::Subscribers<const T&> subscribers_;
};

// Connections, the one way one port follows another.
// `to` takes `from`'s level now and at every change.
inline std::size_t connect(Line& from, Line& to) {
  if (&from == &to) throw std::logic_error("a line cannot follow itself: " + from.name());
  to.set(from.level());
  return from.subscribe([&to](bool level) { to.set(level); });
}
// `to` takes `from`'s frequency now and at every change.
inline std::size_t connect(Clock& from, Clock& to) {
  if (&from == &to) throw std::logic_error("a clock cannot follow itself: " + from.name());
  to.set(from.hz());
  return from.subscribe([&to](std::uint64_t hz) { to.set(hz); });
}

}  // namespace sim
