// What must hold of the library's records and snapshot whatever the kernel
// files held: shared by the hostile-input tests and the fuzz targets.
#pragma once

#include <string>

namespace corvane::test {

// Checks the records after a collect: core_count within 1..128, every usage
// and the memory load finite and within 0..100, counts within their tables,
// every name NUL-terminated inside its array, and an interface whose name
// cannot be an entry of /sys/class/net ("", ".", "..", one with a '/') up, as
// no state file may be read for it. Empty when all hold, else what broke.
std::string broken_record_invariant();

// Checks a snapshot text against the records: a document that parses whose
// array lengths equal the counts (clamped to the tables), or, only when a
// real value the snapshot writes is not finite (the one failure the
// records can cause), "{}" with the writer's error text. Empty when it
// holds, else what broke.
std::string broken_snapshot_invariant(const char *json);

}  // namespace corvane::test
