#pragma once
// The unbounded blocking first-in first-out queue of the process (in-process queues). Nothing here holds a lock while it waits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "utils/adaptive_mutex.h"
#include "utils/futex.h"

namespace vireon::utils {

// Unbounded first-in first-out queue, safe for any number of producers and consumers.
// One step of a short spin before a sleep: the processor's pause where it has one. A spin of
// kSpinPauses steps lasts some tens of microseconds.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
inline constexpr int kSpinPauses = 2000;

template <class T>
class Fifo {
 public:
  void Enqueue(T v) { Put(std::move(v), true); }
  // Adds without waking a sleeper: for a producer that takes an element itself right after.
  // WakeOne makes up for it when it does not.
  void EnqueueQuietly(T v) { Put(std::move(v), false); }
  // Wakes a sleeper when elements wait.
  void WakeOne() {
    std::atomic<uint32_t>* woken = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) woken = TakeSleeperLocked();
    }
    if (woken) FutexWake(*woken, 1);
  }

  // Fails at once (nullopt) on an empty queue.
  std::optional<T> TryDequeue() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Waits for the next element until the stop is requested or the time-out passes.
  std::optional<T> Dequeue(std::stop_token stop,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds::max()) {
    // A short spin first: a consumer that does not sleep spares its producer the wake-up,
    // which costs more than the element itself. One consumer spins at a time: the others
    // sleep at once, or idle consumers would burn the cores the busy ones need.
    if (spinning_.exchange(true, std::memory_order_acquire) == false) {
      for (int i = 0; i < kSpins && size_.load(std::memory_order_relaxed) == 0; ++i) Pause();
      spinning_.store(false, std::memory_order_release);
    }
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout == std::chrono::milliseconds::max();
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
    std::optional<std::stop_callback<WakeAll>> on_stop;
    std::unique_lock lock(mu_);
    while (items_.empty()) {
      if (stop.stop_requested()) return std::nullopt;
      std::chrono::nanoseconds left{-1};  // none: no time limit
      if (!forever) {
        left = deadline - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
      }
      if (!on_stop && stop.stop_possible()) {
        lock.unlock();
        on_stop.emplace(stop, WakeAll{this});
        lock.lock();
        continue;
      }
      // Registered under the lock: a push after it sets the word, so the sleep below ends at
      // once or is woken.
      std::atomic<uint32_t> word{0};
      sleepers_.push_back(&word);
      lock.unlock();
      FutexWait(word, 0, left);
      lock.lock();
      if (word.load(std::memory_order_relaxed) == 0) std::erase(sleepers_, &word);
    }
    return TakeLocked();
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // The length as the last change under the lock left it, without taking the lock: for a
  // bound looked at by every push of every thread, where the lock's line would bounce.
  size_t ApproxLen() const { return size_.load(std::memory_order_relaxed); }

 private:
  void Put(T v, bool wake) {
    std::atomic<uint32_t>* woken = nullptr;
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
      size_.store(items_.size(), std::memory_order_relaxed);
      if (wake) woken = TakeSleeperLocked();
    }
    // After the lock: a waiter gone meanwhile (time-out, stop) may leave a spurious wake-up at
    // its word's address, which every futex user tolerates.
    if (woken) FutexWake(*woken, 1);
  }

  // The consumer that went to sleep last, marked woken: its stack and data are still warm, and
  // the others may sleep on.
  std::atomic<uint32_t>* TakeSleeperLocked() {
    if (sleepers_.empty()) return nullptr;
    std::atomic<uint32_t>* w = sleepers_.back();
    sleepers_.pop_back();
    w->store(1, std::memory_order_relaxed);
    return w;
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    return v;
  }
  static void Pause() { SpinPause(); }
  static constexpr int kSpins = kSpinPauses;

  // The stop's wake-up: every sleeper, each then sees the stop. The words are woken under the
  // lock, so none of them is gone yet.
  struct WakeAll {
    Fifo* fifo;
    void operator()() const {
      std::lock_guard lock(fifo->mu_);
      for (std::atomic<uint32_t>* w : fifo->sleepers_) {
        w->store(1, std::memory_order_relaxed);
        FutexWake(*w, 1);
      }
      fifo->sleepers_.clear();
    }
  };

  mutable AdaptiveMutex mu_;  // every producer and consumer of a busy queue passes here
  std::atomic<size_t> size_{0};  // a lock-free hint: the spin, ApproxLen
  std::atomic<bool> spinning_{false};
  // The sleeping consumers' words, the last to sleep at the back: each waits on a futex of its
  // own (rather than a condition variable, whose inner mutex every push and every woken
  // consumer took once more), set to 1 by whoever wakes it.
  std::vector<std::atomic<uint32_t>*> sleepers_;
  std::deque<T> items_;
};

using TextFifo = Fifo<std::string>;

}  // namespace vireon::utils
