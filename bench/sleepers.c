/* Holds COUNT sleeping processes for at most SECONDS, so that a benchmark can
 * measure the process walk on a host with that many more processes.
 *
 *   corvane_bench_sleepers COUNT SECONDS
 *
 * It leads a process group of its own (kill the group to end them all),
 * prints "ready <pgid>" once every child exists, and then waits. Each child
 * ends at SECONDS by its own alarm, or at once when the leader dies; the
 * leader ends the group on SIGTERM, SIGINT, SIGHUP, its own alarm, or when a
 * child cannot be made. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static void end_group(int sig) {
    (void)sig;
    signal(SIGTERM, SIG_IGN);  // the group's SIGTERM reaches the leader too
    kill(0, SIGKILL);
    _exit(1);
}

static void child(pid_t leader, unsigned seconds) {
    const int defaults[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM};
    for (size_t i = 0; i < sizeof defaults / sizeof defaults[0]; i++) signal(defaults[i], SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != leader) _exit(0);  // the leader died before prctl took hold
    alarm(seconds);
    for (;;) pause();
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
    if (setpgid(0, 0) != 0) {
        perror("setpgid");
        return 1;
    }
    signal(SIGTERM, end_group);
    signal(SIGINT, end_group);
    signal(SIGHUP, end_group);
    signal(SIGALRM, end_group);
    alarm((unsigned)seconds);
    const pid_t leader = getpid();
    for (long i = 0; i < count; i++) {
        const pid_t pid = fork();
        if (pid == 0) child(leader, (unsigned)seconds);
        if (pid < 0) {
            perror("fork");
            end_group(0);
        }
    }
    printf("ready %d\n", (int)leader);
    fflush(stdout);
    while (wait(NULL) > 0 || errno == EINTR) {
    }
    return 0;
}
