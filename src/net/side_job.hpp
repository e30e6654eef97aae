#pragma once

// Work a request hands to another core while it goes on with its own steps, and
// takes back before it needs the result. Whoever comes to the work first runs it:
// a request never waits for the pool to get round to it (a busy pool only means
// the work is done in line, as it would be without the pool), only for work that
// another thread has already begun, which is short and never waits on anything.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::net {

// Queues `task` on the small pool of work run alongside requests.
void run_alongside(std::function<void()> task);

template <typename T>
class SideJob {
 public:
  SideJob() = default;
  // Starts `work` alongside. What it reads must stay as it is until the job is
  // taken or let go of; letting go waits for work already begun.
  explicit SideJob(std::function<T()> work) : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
    run_alongside([state = state_] {
      if (state->claim()) state->run();
    });
  }
  SideJob(SideJob&& other) noexcept : state_(std::move(other.state_)) {}
  SideJob& operator=(SideJob&& other) noexcept {
    if (this != &other) {
      let_go();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;
  ~SideJob() { let_go(); }

  bool pending() const { return state_ != nullptr; }

  // The work's result (or its exception): run here when no other thread has begun it.
  T take() {
    std::shared_ptr<State> state = std::exchange(state_, nullptr);
    if (state->claim()) state->run();
    return state->wait();
  }

 private:
  struct State {
    enum Phase { queued, claimed };
    std::atomic<int> phase{queued};
    std::function<T()> work;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;            // guarded by mutex
    std::optional<T> result;      // guarded by mutex
    std::exception_ptr failure;   // guarded by mutex

    bool claim() {
      int expected = queued;
      return phase.compare_exchange_strong(expected, claimed);
    }
    void run() {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      work = nullptr;  // what it captured goes with it, on the thread that ran it
      {
        std::lock_guard lock(mutex);
        result = std::move(value);
        failure = error;
        done = true;
      }
      finished.notify_all();
    }
    T wait() {
      std::unique_lock lock(mutex);
      finished.wait(lock, [this] { return done; });
      if (failure) std::rethrow_exception(failure);
      return std::move(*result);
    }
    void wait_quietly() {
      std::unique_lock lock(mutex);
      finished.wait(lock, [this] { return done; });
    }
  };

  // Work not yet begun is called off; work under way is waited for, since it
  // reads what the holder is about to change or free.
  void let_go() {
    std::shared_ptr<State> state = std::exchange(state_, nullptr);
    if (!state) return;
    if (state->claim()) {
      state->work = nullptr;
      return;
    }
    state->wait_quietly();
  }

  std::shared_ptr<State> state_;
};

}  // namespace qv::net
