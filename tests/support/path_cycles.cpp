#include "path_cycles.h"

#include "corvane.h"
#include "fake_clock.h"

namespace corvane::test {

records two_cycles(backend::cycle_path path, const std::function<void()> &before_collect,
                   const std::function<void()> &after_collect) {
    backend::set_cycle_path(path);
    corvane_cleanup();
    fake_clock::start();
    corvane_platform_init();
    for (int i = 0; i < 2; i++) {
        fake_clock::advance(1.0);
        if (before_collect) before_collect();
        corvane_platform_collect();
        if (after_collect) after_collect();
    }
    return without_free_space(copy_records());
}

void path_cycles_test::TearDown() {
    backend::set_cycle_path(backend::cycle_path::fast);
    corvane_cleanup();
    fake_clock::stop();
}

}  // namespace corvane::test
