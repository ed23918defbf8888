/* corvane: prints a live sample of this host as one JSON line.
 * It samples twice, a second apart, so that the rates are real. */
#include <corvane.h>

#include <stdio.h>
#include <unistd.h>

int main(void) {
    if (corvane_init() != 0) {
        fprintf(stderr, "corvane: cannot start sampling: %s\n", corvane_last_error());
        return 1;
    }
    sleep(1);
    if (corvane_collect() != 0) {
        fprintf(stderr, "corvane: sampling failed: %s\n", corvane_last_error());
        return 1;
    }
    const char *json = corvane_get_snapshot_json();
    if (json[0] == '{' && json[1] == '}') {
        fprintf(stderr, "corvane: %s\n", corvane_last_error());
        return 1;
    }
    puts(json);
    corvane_cleanup();
    return 0;
}
