/* Heap allocations counted between start and stop (benchmarks only). */
#ifndef CORVANE_BENCH_ALLOC_COUNTER_H
#define CORVANE_BENCH_ALLOC_COUNTER_H

#ifdef __cplusplus
extern "C" {
#endif

void alloc_counter_start(void);
void alloc_counter_stop(void);
unsigned long long alloc_counter_total(void);

#ifdef __cplusplus
}
#endif

#endif
