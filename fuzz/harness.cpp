#include "harness.h"

#include "corvane.h"
#include "corvane_backend.h"
#include "fake_clock.h"
#include "invariants.h"
#include "scratch_tree.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace corvane::fuzz {

namespace {

// A copy of a small host with every record filled, plus the block-device
// entries the disk reader consults: a partition and an md array over vda.
const std::string &fixture_root() {
    static const std::string *s_root = nullptr;
    if (s_root != nullptr) return *s_root;
    s_root = &scratch_tree("small-host-every-record-filled");
    fs::create_directories(*s_root + "/sys/class/block/vda");
    fs::create_directories(*s_root + "/sys/class/block/vda1");
    write_file(*s_root + "/sys/class/block/vda1/partition", "1\n");
    fs::create_directories(*s_root + "/sys/class/block/md0/slaves/vda");
    // Where the state file of an interface named "", ".", ".." or with a '/'
    // would be looked for: a "down" read there shows in the invariants.
    for (const char *dir : {"", "/sys", "/sys/class", "/sys/class/net"})
        write_file(*s_root + dir + "/operstate", "down\n");
    corvane::backend::set_kernel_root(s_root->c_str());
    return *s_root;
}

std::vector<std::string_view> split_cycles(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string_view sep(k_cycle_separator);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t at; parts.size() < 2 && (at = input.find(sep, start)) != std::string_view::npos;
         start = at + sep.size())
        parts.push_back(input.substr(start, at - start));
    parts.push_back(input.substr(start));
    return parts;
}

void check_after(const char *when) { require(corvane::test::broken_record_invariant(), when); }

}  // namespace

void run_file_cycles(const char *rel, const uint8_t *data, size_t size) {
    const std::string path = fixture_root() + "/" + rel;
    const std::vector<std::string_view> parts = split_cycles(data, size);
    const auto part = [&parts](size_t cycle) { return parts[cycle < parts.size() ? cycle : parts.size() - 1]; };

    corvane::test::fake_clock::start_monotonic();
    write_file(path, part(0));
    if (corvane_init() != 0) require("corvane_init failed", "at init");
    check_after("after init");
    static const char *const k_when[] = {"after the second collect", "after the third collect"};
    for (size_t cycle = 1; cycle <= 2; cycle++) {
        write_file(path, part(cycle));
        corvane::test::fake_clock::advance(1.0);
        if (corvane_collect() != 0) require("corvane_collect failed", k_when[cycle - 1]);
        check_after(k_when[cycle - 1]);
    }
    require(corvane::test::broken_snapshot_invariant(corvane_get_snapshot_json()), "of the snapshot");
    corvane_cleanup();
    corvane::test::fake_clock::stop();
}

}  // namespace corvane::fuzz
