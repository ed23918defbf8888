/* A program built against an installed libcorvane-ext, through pkg-config
 * or the CMake package. It prints the load it reads from this host and the
 * file the library was loaded from, for the tests to compare. */
#define _GNU_SOURCE
#include <corvane_ext.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    corvane_ext_options options;
    corvane_ext *handle = NULL;
    corvane_ext_load load;
    Dl_info where;
    int rc;

    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.families = CORVANE_EXT_LOAD;
    rc = corvane_ext_open(&options, &handle);
    if (rc != 0) {
        fprintf(stderr, "corvane_ext_open: %s\n", strerror(-rc));
        return 1;
    }
    if (corvane_ext_sample(handle) != 0 || corvane_ext_get_load(handle, &load, sizeof load) != 0) {
        fprintf(stderr, "corvane-ext: %s %s\n", corvane_ext_error(handle),
                corvane_ext_family_error(handle, CORVANE_EXT_FAMILY_LOAD));
        corvane_ext_close(handle);
        return 1;
    }
    if (dladdr((void *)&corvane_ext_open, &where) == 0 || where.dli_fname == NULL) return 1;
    printf("library %s\n", where.dli_fname);
    printf("loadavg %.2f %.2f %.2f\n", load.load1, load.load5, load.load15);
    corvane_ext_close(handle);
    return 0;
}
