#ifndef trevan_platform_stream_PublishQueue_h
#define trevan_platform_stream_PublishQueue_h

// The hand-off from a job's event thread to its publisher thread: a first-in first-out queue
// whose events are bounded and whose control items (an end of run, the end of data) always fit.
// An event that finds the queue full is refused at once, so that the event thread never waits
// for the publisher; the caller counts it (the stream's sequence numbers already leave a gap
// for it, which every subscriber counts as missed). A job that would rather wait says so.
//
// Waking a sleeping thread costs the one who wakes it a system call (about ten microseconds on
// a virtual machine). So while items come often, the consumer does not sleep on the queue but
// looks at it every `look_every`; a push then wakes no one. Only after `keep_looking` without
// an item does the consumer wait to be woken, and the next push wakes it.
//
// On a busy machine the consumer may lose the processor while it holds the queue; the producer
// then waits for it at most `max_wait` (an event is refused after that), so that a consumer of
// lower priority cannot hold up the producer. For the same reason the items the consumer is
// done with go back to the producer, which lets them go itself (giveBack, takeBack): freeing an
// event's memory takes the memory allocator's lock of the thread that allocated it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace trevan::stream {

  template<class Item>
  class PublishQueue
  {
  public:
    explicit PublishQueue(std::size_t max_events,
                          std::chrono::milliseconds keep_looking = std::chrono::milliseconds{ 100 },
                          std::chrono::microseconds look_every = std::chrono::milliseconds{ 1 },
                          std::chrono::microseconds max_wait = std::chrono::microseconds{ 50 })
      : max_events_{ max_events }
      , keep_looking_{ keep_looking }
      , look_every_{ look_every }
      , max_wait_{ max_wait }
    {
    }
    PublishQueue(PublishQueue const&) = delete;
    PublishQueue& operator=(PublishQueue const&) = delete;

    // False, with the item dropped, when max_events events wait already, when the consumer
    // holds the queue for longer than max_wait, or when the queue is closed.
    bool pushEvent(Item item)
    {
      bool wake = false;
      {
        std::unique_lock lock{ mutex_, std::defer_lock };
        if (!lockBriefly(lock) || closed_ || events_ >= max_events_) return false;
        wake = append(true, std::move(item));
      }
      if (wake) ready_.notify_one();
      return true;
    }

    // The same, but waiting for room instead (false only once the queue is closed): for a job
    // in which every event must be published, whatever it costs its event loop.
    bool pushEventWaiting(Item item)
    {
      bool wake = false;
      {
        std::unique_lock lock{ mutex_ };
        room_.wait(lock, [this] { return closed_ || events_ < max_events_; });
        if (closed_) return false;
        wake = append(true, std::move(item));
      }
      if (wake) ready_.notify_one();
      return true;
    }

    // Queued whatever waits before it (false only once the queue is closed).
    bool pushControl(Item item)
    {
      bool wake = false;
      {
        std::lock_guard lock{ mutex_ };
        if (closed_) return false;
        wake = append(false, std::move(item));
      }
      if (wake) ready_.notify_one();
      return true;
    }

    // The next item, waiting at most `wait` for one; nothing when none came in time, or when
    // the queue is closed and empty (closed() tells the two apart).
    std::optional<Item> pop(std::chrono::milliseconds wait)
    {
      auto const until = clock::now() + wait;
      std::unique_lock lock{ mutex_ };
      while (items_.empty() && !closed_) {
        auto const now = clock::now();
        if (now >= until) break;
        if (now - last_taken_ < keep_looking_) {
          lock.unlock();
          std::this_thread::sleep_for(std::min<clock::duration>(look_every_, until - now));
          lock.lock();
        } else {
          asleep_ = true;
          ready_.wait_until(lock, until, [this] { return closed_ || !items_.empty(); });
          asleep_ = false;
        }
      }
      if (items_.empty()) return std::nullopt;
      last_taken_ = clock::now();
      auto [event, item] = std::move(items_.front());
      items_.pop_front();
      if (event) {
        --events_;
        room_.notify_one();
      }
      return std::optional<Item>{ std::move(item) };
    }

    // No more items are taken; those queued are still handed out.
    void close()
    {
      {
        std::lock_guard lock{ mutex_ };
        closed_ = true;
      }
      ready_.notify_all();
      room_.notify_all();
    }

    bool closed() const
    {
      std::lock_guard lock{ mutex_ };
      return closed_;
    }

    // Drops what waits (a job that stops without ending its data).
    void clear()
    {
      std::lock_guard lock{ mutex_ };
      items_.clear();
      returned_.clear();
      events_ = 0;
      room_.notify_all();
    }

    // The consumer's items, done with, for the producer to let go (see above).
    void giveBack(Item item)
    {
      std::lock_guard lock{ mutex_ };
      returned_.push_back(std::move(item));
    }
    // What came back so far; nothing when the consumer holds the queue for longer than
    // max_wait (it comes with a later call).
    std::vector<Item> takeBack()
    {
      std::vector<Item> back;
      std::unique_lock lock{ mutex_, std::defer_lock };
      if (lockBriefly(lock)) back.swap(returned_);
      return back;
    }

    // How many pushes had to wake the consumer, and whether it waits to be woken now.
    long wakeUps() const
    {
      std::lock_guard lock{ mutex_ };
      return wake_ups_;
    }
    bool consumerAsleep() const
    {
      std::lock_guard lock{ mutex_ };
      return asleep_;
    }

  private:
    using clock = std::chrono::steady_clock;

    // Takes the lock unless the consumer holds it for longer than max_wait.
    bool lockBriefly(std::unique_lock<std::mutex>& lock)
    {
      if (lock.try_lock()) return true;
      auto const until = clock::now() + max_wait_;
      do {
        std::this_thread::yield();
        if (lock.try_lock()) return true;
      } while (clock::now() < until);
      return false;
    }

    // With the lock held: queues the item; whether the consumer must be woken for it.
    bool append(bool event, Item item)
    {
      items_.push_back({ event, std::move(item) });
      if (event) ++events_;
      if (asleep_) ++wake_ups_;
      return asleep_;
    }

    std::size_t const max_events_;
    std::chrono::milliseconds const keep_looking_;
    std::chrono::microseconds const look_every_;
    std::chrono::microseconds const max_wait_;
    std::vector<Item> returned_;
    clock::time_point last_taken_{}; // never: the consumer starts asleep
    bool asleep_ = false;
    long wake_ups_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::pair<bool, Item>> items_; // (an event?, the item)
    std::size_t events_ = 0;
    bool closed_ = false;
  };

}

#endif
