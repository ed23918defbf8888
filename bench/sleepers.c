/* Holds COUNT sleeping processes for at most SECONDS, so that a benchmark can
 * measure the process walk on a host with that many more processes.
 *
 *   corvane_bench_sleepers COUNT SECONDS
 *
 * It leads a process group of its own, prints "ready <pgid>" once every
 * child exists, and then waits. On SIGTERM, SIGINT, SIGHUP, its own alarm
 * or a failed fork it kills every child and reaps them all before it exits,
 * so the host's process count is back where it was when it is gone. Each
 * child also ends at SECONDS by its own alarm, and at once when the leader
 * dies. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static const int k_stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM};
#define STOP_SIGNAL_COUNT (sizeof k_stop_signals / sizeof k_stop_signals[0])

static volatile sig_atomic_t s_stop;

static void on_stop(int sig) {
    (void)sig;
    s_stop = 1;
}

static void child(pid_t leader, unsigned seconds) {
    for (size_t i = 0; i < STOP_SIGNAL_COUNT; i++) signal(k_stop_signals[i], SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != leader) _exit(0);  // the leader died before prctl took hold
    alarm(seconds);
    for (;;) pause();
}

static void end_children(const pid_t *pids, long count) {
    for (long i = 0; i < count; i++) kill(pids[i], SIGKILL);
    while (wait(NULL) > 0 || errno == EINTR) {
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s COUNT SECONDS\n", argv[0]);
        return 2;
    }
    const long count = strtol(argv[1], NULL, 10);
    const long seconds = strtol(argv[2], NULL, 10);
    if (count < 0 || count > 100000 || seconds < 1 || seconds > 3600) {
        fprintf(stderr, "%s: COUNT 0..100000, SECONDS 1..3600\n", argv[0]);
        return 2;
    }
    pid_t *pids = calloc((size_t)count + 1, sizeof *pids);
    if (pids == NULL || setpgid(0, 0) != 0) {
        perror("corvane_bench_sleepers");
        return 1;
    }

    struct sigaction stop = {0};
    stop.sa_handler = on_stop;  // no SA_RESTART: a stop interrupts what waits
    sigset_t stop_set, unblocked;
    sigemptyset(&stop_set);
    for (size_t i = 0; i < STOP_SIGNAL_COUNT; i++) {
        sigaction(k_stop_signals[i], &stop, NULL);
        sigaddset(&stop_set, k_stop_signals[i]);
    }
    alarm((unsigned)seconds);

    const pid_t leader = getpid();
    long made = 0;
    int status = 0;
    while (made < count && !s_stop) {
        const pid_t pid = fork();
        if (pid == 0) child(leader, (unsigned)seconds);
        if (pid < 0) {
            perror("fork");
            status = 1;
            break;
        }
        pids[made++] = pid;
    }
    if (status == 0 && !s_stop) {
        printf("ready %d\n", (int)leader);
        fflush(stdout);
        // wait for a stop signal without missing one that comes meanwhile
        sigprocmask(SIG_BLOCK, &stop_set, &unblocked);
        while (!s_stop) sigsuspend(&unblocked);
    }
    end_children(pids, made);
    free(pids);
    return status;
}
