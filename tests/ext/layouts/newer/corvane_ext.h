/* The companion library's header as a program built against a later
 * release would see it: one option and one load field more, appended.
 * Only what c/layout_consumer.c uses. */
#ifndef CORVANE_EXT_H
#define CORVANE_EXT_H

#include <stddef.h>
#include <stdint.h>

typedef struct corvane_ext corvane_ext;
typedef enum corvane_ext_family { CORVANE_EXT_FAMILY_LOAD = 0 } corvane_ext_family;
#define CORVANE_EXT_LOAD (UINT64_C(1) << CORVANE_EXT_FAMILY_LOAD)
typedef enum corvane_ext_status { CORVANE_EXT_NOT_ASKED, CORVANE_EXT_READ } corvane_ext_status;

typedef struct corvane_ext_options {
    size_t size;
    const char *root;
    uint64_t families;
    uint64_t mounts;
    uint64_t network_fs_timeout_ms;
    uint64_t cpu;
    uint64_t host;
    uint64_t processes;
    uint64_t kept_descriptors;
    uint64_t memory;
    uint64_t net;
    uint64_t disks;
    uint64_t later_option; /* 0: what this library does without it */
} corvane_ext_options;

int corvane_ext_open(const corvane_ext_options *options, corvane_ext **out);
int corvane_ext_sample(corvane_ext *handle);
const char *corvane_ext_error(const corvane_ext *handle);
corvane_ext_status corvane_ext_family_status(const corvane_ext *handle, corvane_ext_family family);
void corvane_ext_close(corvane_ext *handle);

#define CORVANE_EXT_LOAD_AVERAGES (UINT64_C(1) << 0)
#define CORVANE_EXT_LOAD_TASKS (UINT64_C(1) << 1)
#define CORVANE_EXT_LOAD_NEWEST_PID (UINT64_C(1) << 2)
#define CORVANE_EXT_LOAD_LATER_FIELD (UINT64_C(1) << 3)

typedef struct corvane_ext_load {
    uint64_t present;
    double load1;
    double load5;
    double load15;
    uint64_t runnable;
    uint64_t tasks;
    uint64_t newest_pid;
    uint64_t later_field;
} corvane_ext_load;

int corvane_ext_get_load(const corvane_ext *handle, corvane_ext_load *out, size_t size);

#endif
