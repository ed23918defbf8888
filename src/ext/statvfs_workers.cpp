#include "ext/statvfs_workers.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace corvane::ext {

// Shared by the handle and its thread. Under the lock: busy (a mount point
// handed over and not answered), the answer, abandoned. The path belongs to
// the thread while busy, to the handle otherwise.
struct statvfs_workers::worker {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;  // on CLOCK_MONOTONIC
    pthread_t thread{};
    bool busy = false;
    bool abandoned = false;  // the handle is gone
    int root_fd = -1;        // its own copy of the handle's root
    measure_fn fn = nullptr;
    char *path = nullptr;
    size_t path_capacity = 0;
    int error = 0;
    struct statvfs fs {};

    ~worker() {
        pthread_cond_destroy(&changed);
        pthread_mutex_destroy(&lock);
        if (root_fd >= 0) close(root_fd);
        free(path);
    }

    CORVANE_EXT_CALLS_MEASURE void run() {
        pthread_mutex_lock(&lock);
        for (;;) {
            while (!busy && !abandoned) pthread_cond_wait(&changed, &lock);
            if (!busy) break;  // abandoned while free: the handle joins and frees it
            pthread_mutex_unlock(&lock);
            struct statvfs answer {};
            const int rc = fn(root_fd, path, &answer);
            pthread_mutex_lock(&lock);
            error = rc;
            fs = answer;
            busy = false;
            pthread_cond_broadcast(&changed);
            if (abandoned) {  // the handle closed while the call was blocked
                pthread_mutex_unlock(&lock);
                this->~worker();
                free(this);
                return;
            }
        }
        pthread_mutex_unlock(&lock);
    }

    static void *start(void *self) {
        static_cast<worker *>(self)->run();
        return nullptr;
    }

    static worker *make(int root_fd) {
        void *memory = malloc(sizeof(worker));
        if (memory == nullptr) return nullptr;
        auto *w = new (memory) worker();
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&w->changed, &attr);
        pthread_condattr_destroy(&attr);
        w->root_fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
        // The thread takes no signal of the caller's, and needs little stack.
        sigset_t all, before;
        sigfillset(&all);
        pthread_attr_t thread_attr;
        pthread_attr_init(&thread_attr);
        pthread_attr_setstacksize(&thread_attr, size_t{256} * 1024);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        const bool started = w->root_fd >= 0 && pthread_create(&w->thread, &thread_attr, start, w) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&thread_attr);
        if (!started) {
            w->~worker();
            free(w);
            return nullptr;
        }
        return w;
    }
};

statvfs_workers::~statvfs_workers() {
    for (size_t i = 0; i < count_; i++) {
        worker *w = workers_[i];
        pthread_mutex_lock(&w->lock);
        w->abandoned = true;
        const bool blocked = w->busy;
        pthread_cond_broadcast(&w->changed);
        pthread_mutex_unlock(&w->lock);
        if (blocked) {
            pthread_detach(w->thread);  // it frees itself when its call returns
        } else {
            pthread_join(w->thread, nullptr);
            w->~worker();
            free(w);
        }
    }
}

// A worker not blocked in a call; path_blocked when one is blocked on path.
statvfs_workers::worker *statvfs_workers::free_worker(const char *path, bool &path_blocked) {
    worker *found = nullptr;
    path_blocked = false;
    for (size_t i = 0; i < count_; i++) {
        worker *w = workers_[i];
        pthread_mutex_lock(&w->lock);
        if (!w->busy && found == nullptr) found = w;
        if (w->busy && strcmp(w->path, path) == 0) path_blocked = true;
        pthread_mutex_unlock(&w->lock);
    }
    return found;
}

bool statvfs_workers::measure(int root_fd, measure_fn fn, const char *path, const timespec &deadline,
                              answer &out) {
    out = answer{};
    bool path_blocked = false;
    worker *w = free_worker(path, path_blocked);
    if (path_blocked) {
        out.what = outcome::still_waiting;
        return true;
    }
    if (w == nullptr && count_ < k_max_workers) {
        w = worker::make(root_fd);
        if (w == nullptr) return false;
        workers_[count_++] = w;
    }
    if (w == nullptr) {
        out.what = outcome::no_worker;
        return true;
    }
    const size_t len = strlen(path);
    pthread_mutex_lock(&w->lock);
    if (len >= w->path_capacity) {  // grows only for a longer mount point
        void *bigger = realloc(w->path, len + 1);
        if (bigger == nullptr) {
            pthread_mutex_unlock(&w->lock);
            return false;
        }
        w->path = static_cast<char *>(bigger);
        w->path_capacity = len + 1;
    }
    memcpy(w->path, path, len + 1);
    w->fn = fn;
    w->busy = true;
    pthread_cond_broadcast(&w->changed);
    while (w->busy)
        if (pthread_cond_timedwait(&w->changed, &w->lock, &deadline) == ETIMEDOUT) break;
    if (w->busy) {
        out.what = outcome::timed_out;
    } else if (w->error != 0) {
        out.what = outcome::failed;
        out.error = w->error;
    } else {
        out.what = outcome::measured;
        out.fs = w->fs;
    }
    pthread_mutex_unlock(&w->lock);
    return true;
}

}  // namespace corvane::ext
