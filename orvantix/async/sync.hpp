#pragma once
// Coroutine synchronisation for the event loop: a mutex, an event and a queue.
//
// These live on one executor (the event loop thread) and take no locks: every
// call, and every coroutine waiting on them, runs on that thread. They are not
// for sharing state with worker threads (post to the loop instead).
//
// A coroutine cancelled while waiting leaves with operation_aborted and leaves
// the object as if it had never waited: a queue loses no item, a mutex is not
// left locked. A waiter that was already woken when the cancellation arrived
// completes normally (it got the lock or the item) and sees the cancellation
// at its next wait.
#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <utility>

#include "orvantix/async/asio.hpp"
#include "orvantix/base/error.hpp"

namespace ox {

namespace detail {

// Coroutines suspended until another party wakes them, oldest first.
class Waiters {
 public:
  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;
  // Wakes nobody: waiters still suspended when the owner goes away are
  // woken with operation_aborted.
  ~Waiters();

  // Suspends until notify_one()/notify_all() picks this waiter. Throws
  // operation_aborted when cancelled before being picked.
  asio::awaitable<void> wait();
  // Wakes the oldest waiter; false when there is none.
  bool notify_one();
  void notify_all();

  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  struct Node;

 private:
  std::list<Node*> nodes_;
};

}  // namespace detail

class AsyncMutex {
 public:
  // Owns the lock until destroyed (or moved from).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return m_ != nullptr; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // First come, first served: the lock passes to the oldest waiter.
  asio::awaitable<Guard> lock();
  // Takes the lock when free and nobody waits; the caller then calls unlock().
  bool try_lock();
  void unlock();
  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
  detail::Waiters waiters_;
};

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  // Wakes every waiter; later wait() calls return at once until clear().
  void set();
  void clear();
  bool is_set() const { return set_; }
  asio::awaitable<void> wait();

 private:
  bool set_ = false;
  detail::Waiters waiters_;
};

// FIFO queue with an optional bound (max_size 0 = unbounded).
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t max_size = 0) : max_size_(max_size) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // False when full. Throws ox::Error("unavailable") once closed.
  bool try_push(T v) {
    check_open();
    if (full()) return false;
    put(std::move(v));
    return true;
  }
  // Waits while full. Throws ox::Error("unavailable") once closed.
  asio::awaitable<void> push(T v) {
    check_open();
    while (full()) {
      co_await putters_.wait();
      check_open();
    }
    put(std::move(v));
  }
  // Waits while empty. Items left at close() are still handed out; an empty
  // closed queue throws ox::Error("unavailable").
  asio::awaitable<T> pop() {
    while (items_.empty()) {
      if (closed_) throw_closed();
      co_await getters_.wait();
    }
    co_return take();
  }
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    return take();
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::size_t max_size() const { return max_size_; }
  bool full() const { return max_size_ != 0 && items_.size() >= max_size_; }

  // Refuses new items and wakes every waiter.
  void close() {
    closed_ = true;
    getters_.notify_all();
    putters_.notify_all();
  }
  bool closed() const { return closed_; }

 private:
  void put(T v) {
    items_.push_back(std::move(v));
    getters_.notify_one();
  }
  T take() {
    T v = std::move(items_.front());
    items_.pop_front();
    putters_.notify_one();
    return v;
  }
  void check_open() const {
    if (closed_) throw_closed();
  }
  [[noreturn]] static void throw_closed() { throw Error("unavailable", "fila fechada"); }

  std::size_t max_size_;
  bool closed_ = false;
  std::deque<T> items_;
  detail::Waiters getters_;
  detail::Waiters putters_;
};

}  // namespace ox
