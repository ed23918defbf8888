// Network interfaces: the rows of /proc/net/dev, their link state from
// operstate, and the traffic rates matched by interface name.
#include "corvane.h"
#include "fake_clock.h"
#include "kernel_tree.h"
#include "sampling_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace corvane::test;

namespace {

struct iface {
    std::string name;
    uint64_t rx_bytes = 0;
    uint64_t rx_packets = 0;
    uint64_t rx_errors = 0;
    uint64_t tx_bytes = 0;
    uint64_t tx_packets = 0;
    uint64_t tx_errors = 0;
};

const std::string k_header =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

const std::string k_first_header_line = k_header.substr(0, k_header.find('\n') + 1);

// One interface line as the kernel prints it. The columns the library does
// not keep hold values of their own, so that a shifted column shows.
std::string net_line(const iface &i) {
    char line[512];
    snprintf(line, sizeof line,
             "%6s: %7llu %7llu %4llu %4u %4u %5u %10u %9u %8llu %7llu %4llu %4u %4u %5u %7u %10u\n",
             i.name.c_str(), static_cast<unsigned long long>(i.rx_bytes),
             static_cast<unsigned long long>(i.rx_packets),
             static_cast<unsigned long long>(i.rx_errors), 901u, 902u, 903u, 904u, 905u,
             static_cast<unsigned long long>(i.tx_bytes),
             static_cast<unsigned long long>(i.tx_packets),
             static_cast<unsigned long long>(i.tx_errors), 906u, 907u, 908u, 909u, 910u);
    return line;
}

std::string net_dev(const std::vector<iface> &ifaces) {
    std::string text = k_header;
    for (const iface &i : ifaces) text += net_line(i);
    return text;
}

std::vector<std::string> net_names() {
    std::vector<std::string> names;
    for (int i = 0; i < g_net_count; i++) names.emplace_back(g_nets[i].name);
    return names;
}

struct rates {
    uint64_t bytes_recv_sec;
    uint64_t bytes_sent_sec;
    uint64_t packets_recv_sec;
    uint64_t packets_sent_sec;
};

void expect_rates(int row, const rates &want) {
    ASSERT_LT(row, g_net_count);
    const corvane_net_info &r = g_nets[row];
    SCOPED_TRACE(std::string("row of ") + r.name);
    EXPECT_EQ(r.bytes_recv_sec, want.bytes_recv_sec);
    EXPECT_EQ(r.bytes_sent_sec, want.bytes_sent_sec);
    EXPECT_EQ(r.packets_recv_sec, want.packets_recv_sec);
    EXPECT_EQ(r.packets_sent_sec, want.packets_sent_sec);
}

// Names the cases of a table after the situation each shows.
struct by_situation {
    template <typename P>
    std::string operator()(const ::testing::TestParamInfo<P> &p) const {
        return p.param.situation;
    }
};

using Nets = sampling_test;

TEST_F(Nets, LoopbackAndEth0) {
    kernel_tree tree("net-loopback-and-eth0");
    first_cycle();
    ASSERT_EQ(net_names(), (std::vector<std::string>{"lo", "eth0"}));
    EXPECT_EQ(g_nets[0].is_up, 1);  // loopback reports "unknown"
    EXPECT_EQ(g_nets[1].is_up, 1);
    EXPECT_EQ(g_nets[1].errors_in, 10u);
    EXPECT_EQ(g_nets[1].errors_out, 2u);
    expect_rates(0, {0, 0, 0, 0});  // no previous sample yet
    expect_rates(1, {0, 0, 0, 0});

    tree.write("proc/net/dev", net_dev({{"lo", 812345, 9120, 0, 812345, 9120, 0},
                                        {"eth0", 1500000, 12003, 17, 650000, 7001, 2}}));
    tree.write("sys/class/net/eth0/operstate", "down\n");
    cycle(0.5);
    ASSERT_EQ(net_names(), (std::vector<std::string>{"lo", "eth0"}));
    expect_rates(0, {0, 0, 0, 0});
    expect_rates(1, {1000000, 20000, 6, 2});
    EXPECT_EQ(g_nets[1].errors_in, 17u);  // the counter itself, not a difference
    EXPECT_EQ(g_nets[1].errors_out, 2u);
    EXPECT_EQ(g_nets[1].is_up, 0);
}

struct state_case {
    const char *situation;
    bool file_exists;
    const char *text;
    int32_t is_up;
};

class LinkState : public Nets, public ::testing::WithParamInterface<state_case> {};

TEST_P(LinkState, FromOperstateWord) {
    const state_case &c = GetParam();
    kernel_tree tree;
    tree.write("proc/net/dev", net_dev({{"eth0"}}));
    tree.mkdir("sys/class/net/eth0");
    if (c.file_exists) tree.write("sys/class/net/eth0/operstate", c.text);
    first_cycle();
    ASSERT_EQ(g_net_count, 1);
    EXPECT_EQ(g_nets[0].is_up, c.is_up);
}

INSTANTIATE_TEST_SUITE_P(
    Nets, LinkState,
    ::testing::Values(state_case{"Up", true, "up\n", 1},
                      state_case{"Unknown", true, "unknown\n", 1},
                      state_case{"Down", true, "down\n", 0},
                      state_case{"Dormant", true, "dormant\n", 0},
                      state_case{"LowerLayerDown", true, "lowerlayerdown\n", 0},
                      state_case{"NotPresent", true, "notpresent\n", 0},
                      state_case{"UpInCapitals", true, "UP\n", 0},
                      state_case{"LongerThanUnknown", true, "unknownx\n", 0},
                      state_case{"FileMissing", false, "", 1},
                      state_case{"FileEmpty", true, "", 1},
                      state_case{"OnlyANewline", true, "\n", 1}),
    by_situation());

struct line_case {
    const char *situation;
    std::string line;
    const char *name;  // nullptr: the line takes no row
    uint64_t errors_out;
};

class InterfaceLine : public Nets, public ::testing::WithParamInterface<line_case> {};

TEST_P(InterfaceLine, MakesARowOrNone) {
    const line_case &c = GetParam();
    kernel_tree tree;
    tree.write("proc/net/dev", k_header + c.line + net_line({"eth9", 1, 1, 0, 1, 1, 0}));
    first_cycle();
    if (c.name == nullptr) {
        EXPECT_EQ(net_names(), (std::vector<std::string>{"eth9"}));
        return;
    }
    ASSERT_EQ(net_names(), (std::vector<std::string>{c.name, "eth9"}));
    EXPECT_EQ(g_nets[0].errors_in, 3u);
    EXPECT_EQ(g_nets[0].errors_out, c.errors_out);
}

INSTANTIATE_TEST_SUITE_P(
    Nets, InterfaceLine,
    ::testing::Values(
        line_case{"LeadingBlanks", "      eth0: 100 10 3 0 0 0 0 0 200 20 4 0 0 0 0 0\n", "eth0",
                  4},
        line_case{"LeadingTabAndBlank", "\t eth0: 100 10 3 0 0 0 0 0 200 20 4 0 0 0 0 0\n", "eth0",
                  4},
        line_case{"NoBlankAfterColon", "  eth0:100 10 3 0 0 0 0 0 200 20 4 0 0 0 0 0\n", "eth0", 4},
        line_case{"VlanInterface", "eth0.100: 100 10 3 0 0 0 0 0 200 20 4 0 0 0 0 0\n",
                  "eth0.100", 4},
        line_case{"ElevenCounters", "  eth0: 100 10 3 0 0 0 0 0 200 20 4\n", "eth0", 4},
        line_case{"TenCounters", "  eth0: 100 10 3 0 0 0 0 0 200 20\n", nullptr, 0},
        line_case{"NoColon", "  eth0 100 10 3 0 0 0 0 0 200 20 4 0 0 0 0 0\n", nullptr, 0},
        line_case{"BlankLine", "\n", nullptr, 0}),
    by_situation());

// A name from /proc/net/dev stands for one entry of /sys/class/net: a name
// that would lead elsewhere (here to state files that say "down") gets no
// lookup, and is up as with a missing state file. Its row stays.
TEST_F(Nets, NamesThatLeaveTheClassDirectoryReadNoStateFile) {
    kernel_tree tree("net-names-that-leave-the-class-directory");
    first_cycle();
    const std::vector<std::string> names{"eth0", "", ".", "..", "eth0/..", "a/b"};
    ASSERT_EQ(net_names(), names);
    EXPECT_EQ(g_nets[0].is_up, 0) << "eth0 reads its own state file";
    for (int row = 1; row < g_net_count; row++) {
        EXPECT_EQ(g_nets[row].is_up, 1) << '"' << names[row] << '"';
        EXPECT_EQ(g_nets[row].errors_in, static_cast<uint64_t>(row));
    }
}

TEST_F(Nets, InterfaceAppearingMidTableLeavesRatesFoundByName) {
    kernel_tree tree;
    tree.write("proc/net/dev", net_dev({{"lo"}, {"eth0", 1000, 10}, {"wlan0", 5000, 50}}));
    first_cycle();
    tree.write("proc/net/dev", net_dev({{"lo"}, {"eth0", 3000, 30}, {"wlan0", 9000, 90}}));
    cycle(1.0);
    expect_rates(1, {2000, 0, 20, 0});
    expect_rates(2, {4000, 0, 40, 0});

    // docker0 takes eth0's row; eth0 and wlan0 move one row down.
    tree.write("proc/net/dev",
               net_dev({{"lo"}, {"docker0", 700, 7}, {"eth0", 4000, 40}, {"wlan0", 11000, 110}}));
    cycle(1.0);
    ASSERT_EQ(net_names(), (std::vector<std::string>{"lo", "docker0", "eth0", "wlan0"}));
    expect_rates(1, {0, 0, 0, 0});  // new: no rate, and none of eth0's
    expect_rates(2, {1000, 0, 10, 0});
    expect_rates(3, {2000, 0, 20, 0});
}

class ShortInterval : public Nets, public ::testing::WithParamInterface<double> {};

TEST_P(ShortInterval, KeepsRatesUpdatesTheRestAndStoresCounters) {
    kernel_tree tree;
    tree.write("proc/net/dev", net_dev({{"eth0", 1000, 10, 0, 500, 5, 0}}));
    tree.write("sys/class/net/eth0/operstate", "up\n");
    first_cycle();
    tree.write("proc/net/dev", net_dev({{"eth0", 3000, 30, 0, 900, 9, 0}}));
    cycle(1.0);
    expect_rates(0, {2000, 400, 20, 4});

    tree.write("proc/net/dev", net_dev({{"eth0", 8000, 80, 6, 1900, 19, 7}}));
    tree.write("sys/class/net/eth0/operstate", "down\n");
    cycle(GetParam());
    expect_rates(0, {2000, 400, 20, 4});  // the same interface's last rates
    EXPECT_EQ(g_nets[0].errors_in, 6u);
    EXPECT_EQ(g_nets[0].errors_out, 7u);
    EXPECT_EQ(g_nets[0].is_up, 0);

    tree.write("proc/net/dev", net_dev({{"eth0", 9000, 90, 6, 2000, 20, 7}}));
    cycle(1.0);
    expect_rates(0, {1000, 100, 10, 1});  // against the short cycle's counters
}

std::string interval_name(const ::testing::TestParamInfo<double> &p) {
    return p.param == 0.001 ? "OneMillisecond" : p.param == 0.0 ? "Zero" : "HalfAMillisecond";
}

INSTANTIATE_TEST_SUITE_P(Nets, ShortInterval, ::testing::Values(0.001, 0.0005, 0.0), interval_name);

TEST_F(Nets, ShortIntervalNeverShowsAnotherInterfacesRates) {
    kernel_tree tree;
    tree.write("proc/net/dev", net_dev({{"eth0", 1000, 10}, {"wlan0", 1000, 10}}));
    first_cycle();
    tree.write("proc/net/dev", net_dev({{"eth0", 2000, 20}, {"wlan0", 5000, 50}}));
    cycle(1.0);
    expect_rates(0, {1000, 0, 10, 0});
    expect_rates(1, {4000, 0, 40, 0});

    tree.write("proc/net/dev", net_dev({{"wlan0", 5000, 50}, {"eth0", 2000, 20}}));
    cycle(0.001);
    ASSERT_EQ(net_names(), (std::vector<std::string>{"wlan0", "eth0"}));
    expect_rates(0, {0, 0, 0, 0});
    expect_rates(1, {0, 0, 0, 0});
}

TEST_F(Nets, RowBeyondThePreviousTableStartsFromZero) {
    kernel_tree tree;
    tree.write("proc/net/dev", net_dev({{"lo"}, {"eth0"}, {"wlan0", 1000, 10}}));
    first_cycle();
    tree.write("proc/net/dev", net_dev({{"lo"}, {"eth0"}, {"wlan0", 5000, 50}}));
    cycle(1.0);
    expect_rates(2, {4000, 0, 40, 0});
    tree.write("proc/net/dev", net_dev({{"lo"}, {"eth0"}}));  // wlan0 goes away
    cycle(1.0);
    ASSERT_EQ(g_net_count, 2);

    // Row 2 still holds wlan0's old figures, but it was not part of the
    // previous table.
    tree.write("proc/net/dev", net_dev({{"lo"}, {"eth0"}, {"wlan0", 6000, 60}}));
    cycle(0.001);
    ASSERT_EQ(net_names(), (std::vector<std::string>{"lo", "eth0", "wlan0"}));
    expect_rates(2, {0, 0, 0, 0});
}

TEST_F(Nets, HeaderLinesOnlyEmptyTheTableAndThePreviousSample) {
    kernel_tree tree("net-loopback-and-eth0");
    first_cycle();
    ASSERT_EQ(g_net_count, 2);
    tree.write("proc/net/dev", k_header);
    cycle(1.0);
    EXPECT_EQ(g_net_count, 0);

    tree.write("proc/net/dev", net_dev({{"lo", 912345, 9220}, {"eth0", 2000000, 13000}}));
    cycle(1.0);
    ASSERT_EQ(g_net_count, 2);
    expect_rates(0, {0, 0, 0, 0});
    expect_rates(1, {0, 0, 0, 0});
}

struct unreadable_case {
    const char *situation;
    bool file_exists;
    std::string text;
};

class UnreadableNetDev : public Nets, public ::testing::WithParamInterface<unreadable_case> {};

TEST_P(UnreadableNetDev, ChangesNothing) {
    kernel_tree tree;
    tree.write("proc/net/dev", net_dev({{"eth0", 1000, 10, 1}, {"eth1", 1000, 10, 1}}));
    first_cycle();
    tree.write("proc/net/dev", net_dev({{"eth0", 3000, 30, 2}, {"eth1", 2000, 20, 2}}));
    cycle(1.0);

    if (GetParam().file_exists)
        tree.write("proc/net/dev", GetParam().text);
    else
        tree.remove("proc/net/dev");
    cycle(1.0);
    ASSERT_EQ(net_names(), (std::vector<std::string>{"eth0", "eth1"}));
    expect_rates(0, {2000, 0, 20, 0});
    expect_rates(1, {1000, 0, 10, 0});
    EXPECT_EQ(g_nets[0].errors_in, 2u);

    // The counters of the last complete read are still the previous sample.
    tree.write("proc/net/dev", net_dev({{"eth0", 7000, 70, 2}, {"eth1", 2000, 20, 2}}));
    cycle(2.0);
    expect_rates(0, {2000, 0, 20, 0});
    expect_rates(1, {0, 0, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(
    Nets, UnreadableNetDev,
    ::testing::Values(unreadable_case{"FileMissing", false, ""},
                      unreadable_case{"FileEmpty", true, ""},
                      unreadable_case{"SingleLine", true, k_first_header_line}),
    by_situation());

// Which counter of eth0 fell since the previous sample (a reset).
class CounterFalling : public Nets, public ::testing::WithParamInterface<int> {};

TEST_P(CounterFalling, GivesZeroForThatRateOnly) {
    const int fallen = GetParam();
    kernel_tree tree;
    tree.write("proc/net/dev", net_dev({{"eth0", 10000, 100, 0, 20000, 200, 0}}));
    first_cycle();
    iface eth0{"eth0", 15000, 110, 0, 30000, 220, 0};
    uint64_t *counters[] = {&eth0.rx_bytes, &eth0.tx_bytes, &eth0.rx_packets, &eth0.tx_packets};
    *counters[fallen] = 5;
    tree.write("proc/net/dev", net_dev({eth0}));
    cycle(2.0);
    rates want{2500, 5000, 5, 10};
    uint64_t *fields[] = {&want.bytes_recv_sec, &want.bytes_sent_sec, &want.packets_recv_sec,
                          &want.packets_sent_sec};
    *fields[fallen] = 0;
    expect_rates(0, want);
}

std::string counter_name(const ::testing::TestParamInfo<int> &p) {
    const char *const counter[] = {"ReceiveBytes", "TransmitBytes", "ReceivePackets",
                                   "TransmitPackets"};
    return counter[p.param];
}

INSTANTIATE_TEST_SUITE_P(Nets, CounterFalling, ::testing::Range(0, 4), counter_name);

TEST_F(Nets, SeventyInterfacesGiveTheFirst64) {
    kernel_tree tree;
    std::vector<iface> ifaces;
    std::vector<std::string> first64;
    for (int i = 0; i < 70; i++) {
        char name[16];
        snprintf(name, sizeof name, "veth%02d", i);
        ifaces.push_back({name});
        if (i < 64) first64.emplace_back(name);
    }
    tree.write("proc/net/dev", net_dev(ifaces));
    first_cycle();
    EXPECT_EQ(net_names(), first64);
}

TEST_F(Nets, FirstCycleAfterCleanupHasNoRates) {
    kernel_tree tree;
    tree.write("proc/net/dev", net_dev({{"eth0", 1000, 10}}));
    first_cycle();
    tree.write("proc/net/dev", net_dev({{"eth0", 2000, 20}}));
    cycle(1.0);
    expect_rates(0, {1000, 0, 10, 0});

    corvane_cleanup();
    tree.write("proc/net/dev", net_dev({{"eth0", 3000, 30}}));
    first_cycle();
    expect_rates(0, {0, 0, 0, 0});
}

}  // namespace
