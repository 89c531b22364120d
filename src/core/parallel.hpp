// The process-wide worker pool. Every parallel loop in the module goes through
// parallel_for so tasks only ever write their own output slot. Nested calls
// (a band task inside a frame task) are allowed.
//
// The pool is our own small one rather than a general scheduler: it must survive
// fork (the child starts fresh workers and never waits on a lock a vanished
// thread held), let a caller cancel its own work, and give each worker what it
// needs to report a failure before it takes any work.
#pragma once
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

namespace quillmar::core {

// Runs body(i) for i in [0, n), possibly concurrently. Exceptions thrown by a
// task are captured; the first one (lowest index) is rethrown after all tasks end.
// When the calling work has been cancelled, tasks not yet begun are skipped and
// Cancelled is thrown.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Number of workers the pool uses (processors available to the process).
std::size_t pool_size();

// ---------------------------------------------------------------- cancellation

// Thrown at a cancel point of work that was cancelled.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

class CancelToken {
public:
    void cancel() { flag_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return flag_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> flag_{false};
};

// Makes `token` the token of the work this thread runs for the scope; the tasks
// parallel_for starts from here carry it too.
class CancelScope {
public:
    explicit CancelScope(const CancelToken* token);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const CancelToken* saved_;
};

// Throws Cancelled when the work running on this thread has been cancelled.
// Cheap (one thread-local read): call it between units of serial work.
void cancel_point();

// While it lives, this thread calls poll() from its cancel points (and while it
// waits for the pool's workers on this call's loops), at most once every
// `interval_ms`; when poll() returns true, `token` is cancelled. For the one
// thread that can learn of a request to stop (the one that handles signals):
// the work runs where it always does, and asks between units of work.
class PollScope {
public:
    PollScope(CancelToken* token, std::function<bool()> poll, int interval_ms);
    ~PollScope();
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;

    CancelToken* token;
    std::function<bool()> poll;
    long long interval_ns;
    long long next_ns;
    PollScope* saved;
};

// ---------------------------------------------------------------- stack

// Bytes of stack left below the caller's frame on this thread (its bounds are
// read once per thread); very large when they cannot be read.
std::size_t stack_left();

// ---------------------------------------------------------------- fork

// Keeps `m` consistent across fork: it is taken before the process forks and
// released again in parent and child, so a child never inherits it held by a
// thread that does not exist there. For process-wide locks that are taken
// while the interpreter lock is released; the mutex must live until exit.
void hold_across_fork(std::mutex& m);

}  // namespace quillmar::core
