// The ports models are wired through: lines, the OR of several lines, clocks, connections.
#include "core/ports.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::AnyOf;
using sim::Clock;
using sim::Line;

TEST(Ports, ALineTellsEachChangeOnceInSubscriptionOrder) {
  Line l("irq");
  std::vector<int> heard;
  l.subscribe([&](bool v) { heard.push_back(v ? 1 : 0); });
  // The second subscriber adds 10 to what it records, so the one list shows both the level told
  // and who heard it first: 1 then 11 for the rise, 0 then 10 for the fall.
  l.subscribe([&](bool v) { heard.push_back(v ? 11 : 10); });
  l.set(false);  // no change
  l.raise();
  l.raise();  // no change
  l.lower();
  EXPECT_EQ(heard, (std::vector<int>{1, 11, 0, 10}));
}

TEST(Ports, ASubscriberRemovedWhileTheLineTellsHearsNothingMore) {
  Line l;
  std::vector<int> heard;
  // Declared ahead of the first subscriber, which captures it by reference and reads the id only
  // when the line changes, after the second subscribe has filled it in.
  std::size_t second = 0;
  l.subscribe([&](bool) {
    heard.push_back(1);
    // Runs on both changes. The rise removes the second subscriber before its turn, so no 2 is
    // recorded; the fall passes an id that is already gone, which must leave the first subscriber
    // in place.
    l.unsubscribe(second);
  });
  second = l.subscribe([&](bool) { heard.push_back(2); });
  l.raise();
  l.lower();
  EXPECT_EQ(heard, (std::vector<int>{1, 1}));
  EXPECT_EQ(l.subscriber_count(), 1u);
}

TEST(Ports, ASubscriberAddedWhileTheLineTellsHearsTheNextChange) {
  Line l;
  int late = 0;
  bool added = false;
  l.subscribe([&](bool) {
    // The flag limits this to one new subscriber, added during the rise; the count stays 0 until
    // the fall.
    if (!added) l.subscribe([&](bool) { ++late; });
    added = true;
  });
  l.raise();
  EXPECT_EQ(late, 0);
  l.lower();
  EXPECT_EQ(late, 1);
}

TEST(Ports, AnyOfIsHighWhileAnySourceIs) {
  Line a, b;
  AnyOf nvic_input("TIM1_UP_TIM10");
  std::vector<bool> out;
  nvic_input.output().subscribe([&](bool v) { out.push_back(v); });
  nvic_input.add(a);
  nvic_input.add(b);
  a.raise();
  b.raise();  // still high: no change told
  // b still holds the output high, so the true from a's rise is followed by false only when b
  // falls too.
  a.lower();
  EXPECT_TRUE(nvic_input.level());
  b.lower();
  EXPECT_EQ(out, (std::vector<bool>{true, false}));
}

TEST(Ports, ASourceAlreadyHighCountsWhenAdded) {
  Line a("a", true);
  AnyOf in;
  // a rose before it was added and gives no edge to hear, so add itself has to take in the present
  // level.
  in.add(a);
  EXPECT_TRUE(in.level());
}

TEST(Ports, ConnectedPortsFollowTheirSourceFromTheStart) {
  Line from("from", true), to("to");
  sim::connect(from, to);
  EXPECT_TRUE(to.level());
  from.lower();
  EXPECT_FALSE(to.level());

  Clock pclk1("PCLK1", 54'000'000), kernel("USART3");
  std::vector<std::uint64_t> heard;
  // Subscribed before the connection, so the first entry, 54 MHz, is the rate connect hands over.
  // The repeated 16 MHz adds no entry, and 0 Hz counts as stopped.
  kernel.subscribe([&](std::uint64_t hz) { heard.push_back(hz); });
  sim::connect(pclk1, kernel);
  pclk1.set(16'000'000);
  pclk1.set(16'000'000);
  pclk1.set(0);
  EXPECT_EQ(heard, (std::vector<std::uint64_t>{54'000'000, 16'000'000, 0}));
  EXPECT_FALSE(kernel.running());
}

TEST(Ports, EventsAreToldOnceEachInOrderAndNotKept) {
  struct Frame {
    int word;
  };
  sim::Events<Frame> frames("USART3 frames");
  std::vector<int> first, late;
  frames.subscribe([&](const Frame& f) { first.push_back(f.word); });
  frames.emit({1});
  frames.subscribe([&](const Frame& f) { late.push_back(f.word); });
  frames.emit({2});
  frames.emit({2});  // an event, not a level: told again
  EXPECT_EQ(first, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(late, (std::vector<int>{2, 2}));  // a late subscriber hears nothing from before
}

TEST(Ports, APortCannotFollowItself) {
  Line l("loop");
  Clock c("loop");
  // The refusal comes from the connect call itself, before any level or rate changes.
  EXPECT_THROW(sim::connect(l, l), std::logic_error);
  EXPECT_THROW(sim::connect(c, c), std::logic_error);
}

}  // namespace
