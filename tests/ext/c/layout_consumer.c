/* A program compiled against another layout of corvane_ext.h than the
 * library's (layouts/older or layouts/newer), run against this library over
 * a fixture tree: what both layouts know arrives, nothing is written past
 * the caller's struct, and what only the caller knows reads as absent. */
#include "corvane_ext.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

static int failed;

static void check(int ok, const char *what) {
    if (!ok) {
        failed++;
        printf("FAILED: %s\n", what);
    }
}

/* The record followed by guard bytes the library must leave alone. */
struct guarded_load {
    corvane_ext_load load;
    unsigned char guard[32];
};

int main(void) {
    corvane_ext_options options;
    corvane_ext *handle = NULL;
    struct guarded_load got;
    size_t i;
    int rc;

    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.root = CORVANE_FIXTURES "/ext-load-busy-host";
    options.families = CORVANE_EXT_LOAD;
#ifdef CORVANE_EXT_LAYOUT_NEWER
    options.later_option = 1;
    check(corvane_ext_open(&options, &handle) == -E2BIG && handle == NULL,
          "an option this library does not know is refused when set");
    options.later_option = 0;
#endif
    rc = corvane_ext_open(&options, &handle);
    check(rc == 0 && handle != NULL, "open with this layout's options");
    if (handle == NULL) return 1;
    check(corvane_ext_sample(handle) == 0, "sample");
    check(corvane_ext_family_status(handle, CORVANE_EXT_FAMILY_LOAD) == CORVANE_EXT_READ, "load read");

    memset(&got, 0xA5, sizeof got);
    rc = corvane_ext_get_load(handle, &got.load, sizeof got.load);
    if (rc != 0) printf("get_load: %s\n", corvane_ext_error(handle));
    check(rc == 0, "get_load at this layout's size");
    check(got.load.load1 == 3.17 && got.load.load5 == 2.05 && got.load.load15 == 1.50, "averages");
    check(got.load.runnable == 5 && got.load.tasks == 1873, "tasks");
    check((got.load.present & (CORVANE_EXT_LOAD_AVERAGES | CORVANE_EXT_LOAD_TASKS)) ==
              (CORVANE_EXT_LOAD_AVERAGES | CORVANE_EXT_LOAD_TASKS),
          "averages and tasks marked present");
    for (i = 0; i < sizeof got.guard; i++) check(got.guard[i] == 0xA5, "nothing written past the struct");
#ifdef CORVANE_EXT_LAYOUT_NEWER
    check(got.load.newest_pid == 402215 && (got.load.present & CORVANE_EXT_LOAD_NEWEST_PID), "newest pid");
    check(got.load.later_field == 0, "a field this library does not know is zero");
    check(!(got.load.present & CORVANE_EXT_LOAD_LATER_FIELD), "and marked absent");
#endif
    corvane_ext_close(handle);
    if (failed == 0) printf("layout consumer: all checks passed\n");
    return failed != 0;
}
