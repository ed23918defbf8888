// Internal to the library and its tests; nothing here is exported.
#ifndef CORVANE_BACKEND_H
#define CORVANE_BACKEND_H

namespace corvane::backend {

// Prefix for every kernel path the backend opens, lists or measures, so that
// tests can point it at a fixture tree of /proc and /sys. Empty (the real
// host) unless a test sets it; at most 255 bytes are kept.
void set_kernel_root(const char *root);

// One reader alone, as a cycle runs it (for benchmarks): reads its kernel
// files and rewrites its record; the interval is in seconds.
void run_cpu_reader(double interval);
void run_memory_reader();
void run_disk_reader(double interval);
void run_net_reader(double interval);
void run_system_reader();

// How the process walk counts a process's threads: from the link count of
// its task directory where /proc is procfs (automatic), or always that way,
// or always by listing the directory. For tests and benchmarks that compare
// the two on one host.
enum class thread_count_method { automatic, link_count, listing };
void set_thread_count_method(thread_count_method method);

// Which way a cycle reads the kernel. The fast path takes the kernel's
// shortcuts: a short read ends a sysfs attribute below a directory on
// sysfs, and the thread total comes from /proc/loadavg or from link counts
// (see count_processes). The plain path reads every file until read(2)
// returns 0 and lists every task directory. Both give the same records;
// tests compare them.
enum class cycle_path { fast, plain };
void set_cycle_path(cycle_path path);

// Where the last cycle's thread count came from, for tests: none (/proc
// could not be opened), field 4 of /proc/loadavg, the link counts of the
// task directories, or their listings.
enum class thread_count_source { none, loadavg, link_count, listing };
thread_count_source last_thread_count_source();

}  // namespace corvane::backend

#endif
