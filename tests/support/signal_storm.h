// Signals at one thread every few microseconds, as a Go runtime or an
// interval timer sends them: SIGUSR1 through a handler without SA_RESTART
// and SIGUSR2 through one with it, in turn, for the lifetime of the object.
#pragma once

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace corvane::test {

class signal_storm {
public:
    // Signals the calling thread every `interval_ns` nanoseconds.
    explicit signal_storm(long interval_ns = 5000) : target_(pthread_self()) {
        install(SIGUSR1, 0, &old_usr1_);
        install(SIGUSR2, SA_RESTART, &old_usr2_);
        sender_ = std::thread([this, interval_ns] {
            prctl(PR_SET_TIMERSLACK, 1UL);  // sleep for the interval, not the default 50 µs
            const timespec pause{0, interval_ns};
            for (unsigned i = 0; !stop_.load(std::memory_order_relaxed); i++) {
                pthread_kill(target_, i % 2 == 0 ? SIGUSR1 : SIGUSR2);
                nanosleep(&pause, nullptr);
            }
        });
    }
    ~signal_storm() {
        stop_ = true;
        sender_.join();
        sigaction(SIGUSR1, &old_usr1_, nullptr);
        sigaction(SIGUSR2, &old_usr2_, nullptr);
    }
    signal_storm(const signal_storm &) = delete;
    signal_storm &operator=(const signal_storm &) = delete;

    // Signals handled so far on any thread (the storm's, mostly).
    static unsigned long delivered() { return handled().load(); }

private:
    static std::atomic<unsigned long> &handled() {
        static std::atomic<unsigned long> count{0};
        return count;
    }
    static void on_signal(int) { handled().fetch_add(1, std::memory_order_relaxed); }
    static void install(int sig, int flags, struct sigaction *old) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sa.sa_flags = flags;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, old);
    }

    pthread_t target_;
    std::atomic<bool> stop_{false};
    struct sigaction old_usr1_ {};
    struct sigaction old_usr2_ {};
    std::thread sender_;
};

}  // namespace corvane::test
