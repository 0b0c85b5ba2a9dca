// The hand-off between a publishing job's event thread and its publisher thread: events beyond
// the bound are refused at once, control items always fit and keep their place, what is
// handed over arrives whole and in order while both threads run, and while items come often
// a push wakes no one.

#include "platform/stream/PublishQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using trevan::stream::PublishQueue;
using namespace std::chrono_literals;

TEST(PublishQueue, RefusesEventsBeyondItsBoundButNeverAControlItem)
{
  PublishQueue<std::string> q{ 2 };
  EXPECT_TRUE(q.pushEvent("e1"));
  EXPECT_TRUE(q.pushEvent("e2"));
  EXPECT_FALSE(q.pushEvent("e3"));
  EXPECT_TRUE(q.pushControl("end of run"));
  EXPECT_FALSE(q.pushEvent("e4"));
  // Taking one event makes room for one more, behind the control item.
  EXPECT_EQ(q.pop(0ms), "e1");
  EXPECT_TRUE(q.pushEvent("e5"));
  EXPECT_FALSE(q.pushEvent("e6"));
  EXPECT_TRUE(q.pushControl("end of data"));
  q.close();
  EXPECT_FALSE(q.pushEvent("late"));
  EXPECT_FALSE(q.pushControl("late"));
  std::vector<std::string> rest;
  while (auto item = q.pop(0ms))
    rest.push_back(*item);
  EXPECT_EQ(rest, (std::vector<std::string>{ "e2", "end of run", "e5", "end of data" }));
  EXPECT_TRUE(q.closed());
}

TEST(PublishQueue, PopWaitsOnlyUntilSomethingComesOrTheQueueCloses)
{
  PublishQueue<int> q{ 1 };
  EXPECT_FALSE(q.pop(1ms).has_value());
  EXPECT_FALSE(q.closed());
  // A consumer that waits far longer than the test takes is woken by the item, then by close.
  std::optional<int> first, second;
  std::thread consumer{ [&] {
    first = q.pop(60s);
    second = q.pop(60s);
  } };
  q.pushEvent(7);
  q.close();
  consumer.join();
  EXPECT_EQ(first, 7);
  EXPECT_FALSE(second.has_value());
}

TEST(PublishQueue, WhileItemsComeOftenAPushWakesNoOne)
{
  // The consumer looks every millisecond for a minute after each item: of the 200 pushes, each
  // made once the one before was taken, at most the first finds it asleep.
  PublishQueue<int> q{ 4, 60s, 1ms };
  std::atomic<int> taken{ 0 };
  std::thread consumer{ [&] {
    while (auto item = q.pop(60s))
      taken = *item;
  } };
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(q.pushEvent(i));
    while (taken.load() != i)
      std::this_thread::yield();
  }
  EXPECT_LE(q.wakeUps(), 1);
  EXPECT_FALSE(q.consumerAsleep());
  q.close();
  consumer.join();

  // After a quiet spell it waits to be woken, and the next push wakes it.
  PublishQueue<int> quiet{ 4, 1ms, 100us };
  std::atomic<int> first{ 0 };
  std::optional<int> second;
  std::thread sleeper{ [&] {
    first = quiet.pop(60s).value_or(-1);
    second = quiet.pop(60s);
  } };
  while (!quiet.consumerAsleep())
    std::this_thread::yield();
  quiet.pushEvent(1);
  while (first.load() != 1 || !quiet.consumerAsleep())
    std::this_thread::yield();
  quiet.pushControl(2);
  sleeper.join();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(quiet.wakeUps(), 2);
}

TEST(PublishQueue, AWaitingProducerGoesOnAsSoonAsThereIsRoom)
{
  // (A consumer that empties the queue looks again after 100 microseconds.)
  PublishQueue<int> q{ 2, 100ms, 100us };
  int const events = 5000;
  std::vector<int> taken;
  std::thread consumer{ [&] {
    while (auto item = q.pop(60s))
      taken.push_back(*item);
  } };
  for (int i = 1; i <= events; ++i)
    ASSERT_TRUE(q.pushEventWaiting(i));
  q.close();
  consumer.join();
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(events));
  for (int i = 0; i < events; ++i)
    ASSERT_EQ(taken[static_cast<std::size_t>(i)], i + 1);
  // A producer waiting on a full queue is released by its closing, its event refused.
  PublishQueue<int> full{ 1 };
  full.pushEvent(1);
  bool accepted = true;
  std::thread producer{ [&] { accepted = full.pushEventWaiting(2); } };
  full.close();
  producer.join();
  EXPECT_FALSE(accepted);
}

TEST(PublishQueue, ClearDropsWhatWaitsAndWhatIsGivenBackWaitsForTheProducer)
{
  PublishQueue<std::shared_ptr<int>> q{ 1 };
  auto product = std::make_shared<int>(1);
  EXPECT_TRUE(q.pushEvent(product));
  EXPECT_EQ(product.use_count(), 2);
  q.clear();
  EXPECT_EQ(product.use_count(), 1);
  EXPECT_TRUE(q.pushEvent(product));

  // What the consumer is done with waits for the producer, which lets it go.
  q.giveBack(*q.pop(0ms));
  EXPECT_EQ(product.use_count(), 2);
  auto back = q.takeBack();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.front(), product);
  back.clear();
  EXPECT_EQ(product.use_count(), 1);
  EXPECT_TRUE(q.takeBack().empty());
}

// A producer that never waits and a consumer that takes its time: every event is either taken
// or refused, none twice, the taken ones in order, and the control items all arrive in place.
TEST(PublishQueue, EveryEventIsTakenInOrderOrRefusedWhileBothThreadsRun)
{
  int const events = 20000;
  PublishQueue<int> q{ 3 };
  std::vector<int> taken;
  std::thread consumer{ [&] {
    for (;;) {
      auto item = q.pop(10ms);
      if (!item) {
        if (q.closed()) return;
        continue;
      }
      taken.push_back(*item);
      if (taken.size() % 64 == 0) std::this_thread::yield();
    }
  } };
  std::vector<int> refused;
  for (int i = 1; i <= events; ++i) {
    if (!q.pushEvent(i)) refused.push_back(i);
    // A control item (negative) every thousand events, which must never be refused.
    if (i % 1000 == 0) {
      EXPECT_TRUE(q.pushControl(-i));
    }
  }
  q.close();
  consumer.join();

  std::vector<int> taken_events;
  int last_control = 0;
  for (int v : taken) {
    if (v < 0) {
      // After every event pushed before it and before any pushed after it.
      EXPECT_LT(last_control, -v);
      last_control = -v;
      EXPECT_TRUE(taken_events.empty() || taken_events.back() <= -v);
      continue;
    }
    EXPECT_TRUE(taken_events.empty() || taken_events.back() < v);
    EXPECT_TRUE(last_control < v);
    taken_events.push_back(v);
  }
  EXPECT_EQ(last_control, events);
  EXPECT_EQ(taken_events.size() + refused.size(), static_cast<std::size_t>(events));
  std::vector<int> all;
  std::merge(taken_events.begin(), taken_events.end(), refused.begin(), refused.end(),
             std::back_inserter(all));
  for (int i = 0; i < events; ++i)
    ASSERT_EQ(all[static_cast<std::size_t>(i)], i + 1);
}
