/* The header compiles on its own, as C99 and as C++, its macros included. */
#include "corvane_ext.h"

uint64_t corvane_ext_header_alone(void);
uint64_t corvane_ext_header_alone(void) {
    return sizeof(corvane_ext_load) + CORVANE_EXT_LOAD + CORVANE_EXT_LOAD_AVERAGES + CORVANE_EXT_LOAD_TASKS +
           CORVANE_EXT_LOAD_NEWEST_PID;
}
