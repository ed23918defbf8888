// One kernel file of the fixture tree holds the input (CORVANE_FUZZ_FILE,
// set per target by fuzz/CMakeLists.txt); see harness.h for the cycles.
#include "harness.h"

#include <cstddef>
#include <cstdint>

#ifndef CORVANE_FUZZ_FILE
#error "CORVANE_FUZZ_FILE names the kernel file this target writes"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    corvane::fuzz::run_file_cycles(CORVANE_FUZZ_FILE, data, size);
    return 0;
}
