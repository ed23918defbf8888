#include "require.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::fuzz {

void require(const std::string &broken, const char *when) {
    if (broken.empty()) return;
    fprintf(stderr, "broken check %s: %s\n", when, broken.c_str());
    abort();
}

}  // namespace corvane::fuzz
