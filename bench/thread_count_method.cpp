#include "thread_count_method.h"

#include "corvane_backend.h"

int cycle_timer_count_threads_by_listing(void) {
#ifdef CORVANE_BENCH_THREAD_METHODS
    corvane::backend::set_thread_count_method(corvane::backend::thread_count_method::listing);
    return 0;
#else
    return -1;
#endif
}
