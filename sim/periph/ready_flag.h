// A ready flag that follows its enable after a delay unless a fault holds it: an oscillator's or
// a PLL's RDY bit after its ON bit (RCC), the regulator's ready flags after their requests
// (PWR). When what the flag should be changes, the flag's change begins and ends after the delay
// of its direction; a change back before the end drops it; at the end a rise happens only if the
// model still allows it then (a fault switch, a setting checked at that moment), else the flag
// stays clear.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "periph/core_interface.h"

namespace sim::periph {

class ReadyFlag {
 public:
  // Whether the flag, now `is_set`, must begin a change toward `want`: not while it is `want`
  // already or on its way there. A change on its way the other way is dropped first.
  bool must_change(Scheduler& scheduler, bool want, bool is_set) {
    if (event_) {
      if (rises_ == want) return false;
      cancel(scheduler);
    }
    return want != is_set;
  }

  // Begins the change toward `want`: after `delay`, `apply(want)`, unless it is a rise and
  // `may_rise()` says no at that moment. The flag stays where it is until the change ends.
  void change(Scheduler& scheduler, bool want, Time delay, std::function<bool()> may_rise,
              std::function<void(bool)> apply) {
    rises_ = want;
    event_ = scheduler.after(delay, [this, may_rise = std::move(may_rise), apply = std::move(apply)] {
      event_.reset();
      if (rises_ && !may_rise()) return;  // a fault or a bad setting: never ready
      apply(rises_);
    });
  }

  // Drops the change on its way, if any (a reset, a state restored as it was).
  void cancel(Scheduler& scheduler) {
    if (event_) scheduler.cancel(*event_);
    event_.reset();
  }

 private:
  std::optional<Scheduler::EventId> event_;
  bool rises_ = false;  // the direction of the change on its way
};

}  // namespace sim::periph
