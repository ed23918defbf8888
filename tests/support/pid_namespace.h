// A run in a new PID namespace with a /proc of its own, as
// `unshare --pid --fork --mount-proc` makes one: the processes a test
// starts there are the only ones, and as root it can have the kernel give a
// PID again (ns_last_pid). Everything in it ends with its process 1.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace corvane::test {

// What in_new_pid_namespace answers when it cannot make the namespace.
constexpr int k_no_namespace = -1;

// Runs fn as process 1 of a new PID namespace whose /proc is its own (in a
// new mount namespace, so nothing outside changes); fn's result is its exit
// status (0: passed; it says why not on standard error). Returns that
// status, or k_no_namespace when unshare(2) is refused (not root).
inline int in_new_pid_namespace(const std::function<int()> &fn) {
    fflush(nullptr);
    const pid_t outer = fork();
    if (outer < 0) return k_no_namespace;
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(100);
        // (The type is not looked at for a change of propagation; valgrind
        // wants one all the same.)
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) _exit(101);
        const pid_t first = fork();
        if (first < 0) _exit(102);
        if (first == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(103);
            const int status = fn();
            fflush(nullptr);
            _exit(status);
        }
        int status = 0;
        while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 104);
    }
    int status = 0;
    while (waitpid(outer, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return 104;
    if (WEXITSTATUS(status) == 100) return k_no_namespace;
    return WEXITSTATUS(status);
}

// Inside such a namespace: makes the next PID the kernel gives `pid`
// (as root, through /proc/sys/kernel/ns_last_pid); false when it cannot.
inline bool give_pid_next(pid_t pid) {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(pid - 1);
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A child that takes the command name `name`, says so through a pipe and
// sleeps until killed; its PID, or -1.
inline pid_t start_named_sleeper(const char *name) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, name);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool started = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started ? child : -1;
}

// Ends a child of this process and reaps it.
inline void end_child(pid_t child) {
    if (child <= 0) return;
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace corvane::test
