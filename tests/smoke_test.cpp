/*
 * Takes two samples of a fake proc/stat half a second apart and checks the derived rate: ctxt
 * rises from 1000 to 6000, so 5000 switches in 0.5 s give 10000 per second.
 */
#include "corvane.h"
#include "fake_clock.h"
#include "kernel_tree.h"

#include <gtest/gtest.h>

using namespace corvane::test;

TEST(Smoke, ContextSwitchRateOverFakeInterval) {
    kernel_tree tree;
    tree.write("proc/stat", "cpu  1 0 1 8 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0\nctxt 1000\n");
    fake_clock::start();
    corvane_platform_init();
    fake_clock::advance(1.0);
    corvane_platform_collect();
    tree.write("proc/stat", "cpu  1 0 1 8 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0\nctxt 6000\n");
    fake_clock::advance(0.5);
    corvane_platform_collect();
    fake_clock::stop();
    EXPECT_EQ(g_sys_info.context_switches_sec, 10000u);
    EXPECT_EQ(g_cpu_info.core_count, 1u);
    corvane_cleanup();
}
