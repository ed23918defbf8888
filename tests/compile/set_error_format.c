/* corvane_set_error is checked like printf: with FORMAT_MISTAKE defined this
 * file passes an int to %s and must not compile under -Werror=format. */
#include <corvane.h>

void report(int code) {
#ifdef FORMAT_MISTAKE
    corvane_set_error("failed: %s", code);
#else
    corvane_set_error("failed: %d", code);
#endif
}
