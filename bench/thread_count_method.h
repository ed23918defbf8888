/* The cycle timer's way into the backend's internal switch (C++). */
#ifndef CORVANE_BENCH_THREAD_COUNT_METHOD_H
#define CORVANE_BENCH_THREAD_COUNT_METHOD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes every later cycle list task directories; 0, or -1 where the
 * backend has no such switch. */
int cycle_timer_count_threads_by_listing(void);

#ifdef __cplusplus
}
#endif

#endif
