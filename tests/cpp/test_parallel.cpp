// Checks of the worker pool that Python cannot reach: nested loops, every index
// run once, the lowest failing index reported, cancellation, a fresh pool in a
// forked child, and the stack measure. Exit status 0 when all hold.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.hpp"

using namespace quillmar::core;

// Runs the worker pool's checks in sequence from main, each check reporting through CHECK into the
// shared failures counter, which alone decides the exit status. The checks cover nested
// parallel_for calls, exceptions from items, several threads calling at once, cancellation through
// CancelScope and PollScope with cancel_point, forking while the pool is busy, and stack_left.
static int failures = 0;
// The do/while(0) wrapper makes CHECK one statement, so it stays correct after an unbraced if; the
// message gives file, line and the condition's own text.
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                  \
        }                                                                \
    } while (0)

static void every_index_once_nested() {
    constexpr std::size_t N = 37, M = 53;
    std::vector<std::atomic<int>> hits(N * M);
    // The inner call starts from inside a pool item; each of the 37 × 53 = 1961 cells must be hit
    // exactly once, and atomics are needed because cells are bumped from different threads.
    parallel_for(N, [&](std::size_t i) { parallel_for(M, [&](std::size_t j) { hits[i * M + j]++; }); });
    int bad = 0;
    for (auto& h : hits) bad += h.load() != 1;
    CHECK(bad == 0);
}

static void lowest_failure_wins() {
    for (int round = 0; round < 50; ++round) {
        std::string what;
        try {
            parallel_for(100, [&](std::size_t i) {
                // Indices 3, 10, 17 and so on throw; fifty rounds give a later index many chances
                // to finish first, yet only index 3's message may come out, and an empty what
                // fails the check too.
                if (i % 7 == 3) throw std::runtime_error("index " + std::to_string(i));
            });
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        CHECK(what == "index 3");
    }
}

static void concurrent_callers() {
    std::vector<std::thread> ts;
    std::atomic<long> sum{0};
    for (int t = 0; t < 6; ++t)
        ts.emplace_back([&] {
            for (int r = 0; r < 40; ++r) parallel_for(64, [&](std::size_t i) { sum += long(i); });
        });
    for (auto& t : ts) t.join();
    // Each call adds 0 + 1 + … + 63 = 2016, so 6 threads × 40 calls give 483840.
    CHECK(sum.load() == 6L * 40 * (63 * 64 / 2));
}

static void cancelled_work_stops() {
    CancelToken token;
    std::atomic<int> ran{0};
    bool threw = false;
    {
        CancelScope scope(&token);
        try {
            parallel_for(10000, [&](std::size_t i) {
                if (i == 5) token.cancel();
                ran++;
                cancel_point();
            });
        } catch (const Cancelled&) {
            threw = true;
        }
    }
    CHECK(threw);
    // Fewer than 10000 runs shows that items after the cancel at index 5 were skipped rather than
    // run to the end.
    CHECK(ran.load() < 10000);
    // outside the scope nothing is cancelled
    cancel_point();
}

static void polled_work_is_cancelled() {
    CancelToken token;
    int polls = 0;
    bool threw = false;
    {
        CancelScope scope(&token);
        // The poll returns true on its third call, and the check expects that call to end the loop
        // with Cancelled and no fourth poll.
        PollScope poll(&token, [&] { return ++polls >= 3; }, 2);
        try {
            for (;;) {
                cancel_point();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const Cancelled&) {
            threw = true;
        }
    }
    CHECK(threw && polls == 3);

    // The poll also runs while the caller waits for a worker's item: the item
    // below ends only once the token is cancelled.
    CancelToken token2;
    int polls2 = 0;
    bool threw2 = false;
    {
        CancelScope scope(&token2);
        PollScope poll(&token2, [&] { return ++polls2 >= 2; }, 2);
        try {
            parallel_for(2, [&](std::size_t i) {
                // Item 0 ends at once; item 1 ends only when the poll cancels token2, so the poll
                // must run while the caller waits for that item.
                if (i == 0) return;
                while (!token2.cancelled()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    cancel_point();
                }
            });
        } catch (const Cancelled&) {
            threw2 = true;
        }
    }
    CHECK(threw2 && polls2 == 2);

    // Polls belong to their own call: other work and other threads never run them.
    int foreign = 0;
    CancelToken mine;
    // No CancelScope binds mine here, so neither thread's cancel_point may reach this poll.
    PollScope poll(&mine, [&] { ++foreign; return false; }, 0);
    std::thread([] { cancel_point(); }).join();
    cancel_point();  // no token on this thread: nothing to poll for
    CHECK(foreign == 0);
}

static void fork_child_gets_a_pool() {
    std::atomic<bool> stop{false};
    // The busy thread keeps pool work in flight while the parent forks, so children are forked
    // mid-work.
    std::thread busy([&] {
        while (!stop) parallel_for(16, [](std::size_t) { std::this_thread::yield(); });
    });
    int hung = 0;
    for (int k = 0; k < 20; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(20);  // a hang ends the child with SIGALRM
            std::atomic<int> n{0};
            parallel_for(100, [&](std::size_t) { parallel_for(4, [&](std::size_t) { n++; }); });
            // _exit leaves at once without the parent's exit handlers; 100 outer items × 4 inner
            // give 400.
            _exit(n.load() == 400 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // Any child that did not exit with 0, including one killed by the alarm, counts as hung.
        hung += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    busy.join();
    CHECK(hung == 0);
}

static void stack_left_shrinks_with_depth() {
    const std::size_t here = stack_left();
    // The filled buffer sits on this frame, so the lambda's frame lies deeper and may not report
    // more stack left.
    char buf[4096];
    std::memset(buf, 1, sizeof buf);
    std::size_t deeper = 0;
    [&] { deeper = stack_left(); }();
    CHECK(here > 16 * 1024);
    CHECK(deeper <= here);
    (void)buf;
}

int main() {
    every_index_once_nested();
    lowest_failure_wins();
    concurrent_callers();
    cancelled_work_stops();
    polled_work_is_cancelled();
    fork_child_gets_a_pool();
    stack_left_shrinks_with_depth();
    if (failures) std::fprintf(stderr, "%d check(s) failed\n", failures);
    else std::printf("parallel: all checks passed\n");
    return failures ? 1 : 0;
}
