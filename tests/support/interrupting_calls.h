// Replacements of the libc calls that a signal can interrupt on FUSE, NFS
// or under valgrind, for the test executable that links them: while on,
// every other call of open, openat, fstatat, faccessat, statvfs and fstatfs
// fails with EINTR (its retry then succeeds), and a read or pread of a file
// below the root hands out at most a few bytes, as a read of a file on a file system
// other than the kernel's may.
#pragma once

#include <string>

namespace corvane::test::interrupting_calls {

constexpr unsigned long k_short_read = 7;

// Turns both on, for the files below root (its canonical path).
void start(const std::string &root);
void stop();
// Calls failed with EINTR and reads shortened since the program started.
unsigned long interrupted();
unsigned long shortened();

}  // namespace corvane::test::interrupting_calls
