#include "core/parallel.hpp"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <new>
#include <tbb/info.h>
#include <vector>

namespace quillmar::core {

namespace {

// ---------------------------------------------------------------- per-thread state

// The token and the outermost loop of the work this thread runs. Reading any
// thread-local of the module makes the thread's whole block for the module.
thread_local const CancelToken* CURRENT_TOKEN = nullptr;
thread_local const void* CURRENT_ROOT = nullptr;
thread_local PollScope* CURRENT_POLL = nullptr;

// Read at every unit of work (each node of a render, each band): the coarse
// clock costs a few nanoseconds where the precise one costs tens, and its
// millisecond steps are fine for polling every 50 ms.
long long now_ns() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) return ts.tv_sec * 1000000000LL + ts.tv_nsec;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calls the thread's poll when it is due and the work at hand is its call's.
void maybe_poll(const CancelToken* current) {
    PollScope* p = CURRENT_POLL;
    if (!p || p->token != current || p->token->cancelled()) return;
    const long long now = now_ns();
    if (now < p->next_ns) return;
    bool stop = true;
    try {
        stop = p->poll();
    } catch (...) {
        // a poll that fails cannot tell us to go on
    }
    p->next_ns = now_ns() + p->interval_ns;
    if (stop) p->token->cancel();
}

// Makes now what reporting a failure later needs: the module's thread-local
// block and the C++ runtime's per-thread exception state. Done before a thread
// takes work, so an allocation failure inside a task is a bad_alloc the caller
// sees, never an abort while the runtime sets itself up.
void reserve_thread_state() {
    CURRENT_TOKEN = nullptr;
    CURRENT_ROOT = nullptr;
    (void)std::uncaught_exceptions();
    std::exception_ptr p = std::current_exception();
    (void)p;
}

// Threads of the pool and the helper get a stack of their own size, whatever
// stack size the process or the interpreter asks for.
constexpr std::size_t THREAD_STACK = 8u << 20;

bool start_thread(void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int r = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return r == 0;
}

// ---------------------------------------------------------------- jobs

struct Job {
    const std::function<void(std::size_t)>* body;
    std::size_t n;
    const CancelToken* token;
    const void* root;  // the outermost job of the call: waiters help only their own call
    std::atomic<std::size_t> next{0};
    std::atomic<int> refs{0};  // pool threads attached (taken under the pool lock)
    std::mutex m;              // guards the last release of refs and the error slot
    std::condition_variable cv;
    std::exception_ptr first;
    std::size_t first_index = ~std::size_t{0};
};

void record(Job& j, std::size_t i, std::exception_ptr e) {
    std::lock_guard<std::mutex> g(j.m);
    if (i < j.first_index) {
        j.first_index = i;
        j.first = std::move(e);
    }
}

void run_one(Job& j, std::size_t i) {
    const CancelToken* saved_token = CURRENT_TOKEN;
    const void* saved_root = CURRENT_ROOT;
    CURRENT_TOKEN = j.token;
    CURRENT_ROOT = j.root;
    if (j.token && j.token->cancelled()) {
        record(j, i, std::make_exception_ptr(Cancelled()));
    } else {
        try {
            (*j.body)(i);
        } catch (...) {
            record(j, i, std::current_exception());
        }
    }
    CURRENT_TOKEN = saved_token;
    CURRENT_ROOT = saved_root;
}

void run_items(Job& j) {
    for (;;) {
        std::size_t i = j.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= j.n) return;
        run_one(j, i);
    }
}

void release(Job& j) {
    std::lock_guard<std::mutex> g(j.m);
    if (j.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) j.cv.notify_all();
}

// ---------------------------------------------------------------- pool

struct Pool {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job*> jobs;  // jobs with items left; newest (innermost) first
    std::size_t workers = 0;
};

std::atomic<Pool*> POOL{nullptr};
std::mutex POOL_CREATE;

void* worker_main(void* arg) {
    Pool* p = static_cast<Pool*>(arg);
    reserve_thread_state();
    std::unique_lock<std::mutex> lk(p->m);
    for (;;) {
        p->cv.wait(lk, [&] { return !p->jobs.empty(); });
        Job* j = p->jobs.front();
        if (j->next.load(std::memory_order_relaxed) >= j->n) {
            p->jobs.pop_front();
            continue;
        }
        j->refs.fetch_add(1, std::memory_order_relaxed);
        lk.unlock();
        run_items(*j);
        release(*j);
        lk.lock();
    }
    return nullptr;
}

Pool* pool() {
    Pool* p = POOL.load(std::memory_order_acquire);
    if (p) return p;
    std::lock_guard<std::mutex> g(POOL_CREATE);
    p = POOL.load(std::memory_order_relaxed);
    if (p) return p;
    p = new Pool;  // never freed: detached workers use it until exit
    const std::size_t want = pool_size() - 1;
    while (p->workers < want && start_thread(worker_main, p)) ++p->workers;
    POOL.store(p, std::memory_order_release);
    return p;
}

// Finds a job of the same call with items left and attaches to it.
Job* attach_same_call(Pool* p, const void* root) {
    std::lock_guard<std::mutex> g(p->m);
    for (Job* k : p->jobs) {
        if (k->root == root && k->next.load(std::memory_order_relaxed) < k->n) {
            k->refs.fetch_add(1, std::memory_order_relaxed);
            return k;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- fork

constexpr int MAX_FORK_LOCKS = 16;
std::mutex* FORK_LOCKS[MAX_FORK_LOCKS];
std::atomic<int> FORK_LOCK_COUNT{0};
std::mutex FORK_LOCKS_MUTEX;

void before_fork() {
    FORK_LOCKS_MUTEX.lock();
    for (int i = 0; i < FORK_LOCK_COUNT.load(); ++i) FORK_LOCKS[i]->lock();
}

void after_fork_parent() {
    for (int i = FORK_LOCK_COUNT.load(); i-- > 0;) FORK_LOCKS[i]->unlock();
    FORK_LOCKS_MUTEX.unlock();
}

// The child has only the thread that forked: the pool's threads are gone and their locks may be held by them for good. Start over
// with new ones (the old objects are left behind, a few hundred bytes).
void after_fork_child() {
    for (int i = FORK_LOCK_COUNT.load(); i-- > 0;) FORK_LOCKS[i]->unlock();
    FORK_LOCKS_MUTEX.unlock();
    POOL.store(nullptr, std::memory_order_relaxed);
    new (&POOL_CREATE) std::mutex;
}

const int FORK_HANDLERS = pthread_atfork(before_fork, after_fork_parent, after_fork_child);

// The lowest address of this thread's stack, or 0 when unknown.
uintptr_t stack_floor() {
    thread_local uintptr_t floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
        void* addr = nullptr;
        std::size_t size = 0;
        const int r = pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
        if (r != 0 || !addr || size == 0) return uintptr_t{0};
        // The guard page(s) sit inside the reported range on some systems.
        return reinterpret_cast<uintptr_t>(addr) + 16384;
    }();
    return floor;
}

}  // namespace

std::size_t stack_left() {
    const uintptr_t floor = stack_floor();
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (floor == 0) return ~std::size_t{0};
    return here > floor ? here - floor : 0;
}

void hold_across_fork(std::mutex& m) {
    std::lock_guard<std::mutex> g(FORK_LOCKS_MUTEX);
    const int n = FORK_LOCK_COUNT.load();
    for (int i = 0; i < n; ++i)
        if (FORK_LOCKS[i] == &m) return;
    if (n < MAX_FORK_LOCKS) {
        FORK_LOCKS[n] = &m;
        FORK_LOCK_COUNT.store(n + 1);
    }
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    (void)FORK_HANDLERS;
    if (n == 0) return;
    cancel_point();
    if (n == 1) {
        body(0);
        return;
    }
    Job j;
    j.body = &body;
    j.n = n;
    j.token = CURRENT_TOKEN;
    j.root = CURRENT_ROOT ? CURRENT_ROOT : &j;
    Pool* p = pool();
    if (p->workers > 0) {
        {
            std::lock_guard<std::mutex> g(p->m);
            p->jobs.push_front(&j);
        }
        if (n > 2) p->cv.notify_all();
        else p->cv.notify_one();
    }
    run_items(j);
    if (p->workers > 0) {
        {
            std::lock_guard<std::mutex> g(p->m);
            for (auto it = p->jobs.begin(); it != p->jobs.end(); ++it)
                if (*it == &j) {
                    p->jobs.erase(it);
                    break;
                }
        }
        // Until the items others took are done, help with the jobs they started
        // for this same call (a band loop inside a frame task).
        for (;;) {
            {
                std::lock_guard<std::mutex> g(j.m);
                if (j.refs.load(std::memory_order_acquire) == 0) break;
            }
            Job* k = attach_same_call(p, j.root);
            if (!k) break;
            run_items(*k);
            release(*k);
        }
        std::unique_lock<std::mutex> g(j.m);
        if (CURRENT_POLL && CURRENT_POLL->token == j.token) {
            // keep asking while the workers finish this call's items
            const auto step = std::chrono::nanoseconds(CURRENT_POLL->interval_ns);
            while (!j.cv.wait_for(g, step, [&] { return j.refs.load(std::memory_order_acquire) == 0; })) {
                g.unlock();
                maybe_poll(j.token);
                g.lock();
            }
        } else {
            j.cv.wait(g, [&] { return j.refs.load(std::memory_order_acquire) == 0; });
        }
    }
    if (j.first) std::rethrow_exception(j.first);
}

std::size_t pool_size() {
    static const std::size_t N = [] {
        int c = tbb::info::default_concurrency();
        return c > 0 ? static_cast<std::size_t>(c) : std::size_t{1};
    }();
    return N;
}

CancelScope::CancelScope(const CancelToken* token) : saved_(CURRENT_TOKEN) { CURRENT_TOKEN = token; }
CancelScope::~CancelScope() { CURRENT_TOKEN = saved_; }

void cancel_point() {
    const CancelToken* t = CURRENT_TOKEN;
    if (!t) return;
    if (CURRENT_POLL) maybe_poll(t);
    if (t->cancelled()) throw Cancelled();
}

PollScope::PollScope(CancelToken* t, std::function<bool()> f, int interval_ms)
    : token(t), poll(std::move(f)), interval_ns(interval_ms * 1000000LL), next_ns(now_ns() + interval_ns),
      saved(CURRENT_POLL) {
    CURRENT_POLL = this;
}

PollScope::~PollScope() { CURRENT_POLL = saved; }

}  // namespace quillmar::core
