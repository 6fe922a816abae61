#include "orvantix/async/sync.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace ox {

namespace detail {

// A waiter is a timer that never expires: waking it is cancelling it, and the
// flag tells that wake-up from the waiting coroutine's own cancellation.
struct Waiters::Node {
  asio::steady_timer timer;
  Waiters* owner;
  std::list<Node*>::iterator pos{};
  bool woken = false;
};

Waiters::~Waiters() {
  for (Node* n : nodes_) {
    n->owner = nullptr;
    n->timer.cancel();
  }
}

asio::awaitable<void> Waiters::wait() {
  Node node{asio::steady_timer(co_await asio::this_coro::executor,
                               std::chrono::steady_clock::time_point::max()),
            this};
  node.pos = nodes_.insert(nodes_.end(), &node);
  // Leaves the line on every way out (cancellation, or a cancellation already
  // pending when the wait would start) unless a notifier took us out already.
  struct Unlink {
    Node& n;
    ~Unlink() {
      if (!n.woken && n.owner) n.owner->nodes_.erase(n.pos);
    }
  } unlink{node};
  co_await node.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!node.woken) throw boost::system::system_error(asio::error::operation_aborted);
}

bool Waiters::notify_one() {
  if (nodes_.empty()) return false;
  Node* n = nodes_.front();
  nodes_.pop_front();
  n->woken = true;
  n->timer.cancel();
  return true;
}

void Waiters::notify_all() {
  while (notify_one()) {
  }
}

}  // namespace detail

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  // unlock() hands the lock straight to the oldest waiter, so nobody can
  // overtake the line between the wake-up and the resumption.
  co_await waiters_.wait();
  co_return Guard(this);
}

bool AsyncMutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  if (!waiters_.notify_one()) locked_ = false;
}

void AsyncEvent::set() {
  set_ = true;
  waiters_.notify_all();
}

void AsyncEvent::clear() { set_ = false; }

asio::awaitable<void> AsyncEvent::wait() {
  if (set_) co_return;
  co_await waiters_.wait();
}

}  // namespace ox
