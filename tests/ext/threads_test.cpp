// Handles on several threads at once: each handle, sampled while others
// sample on other threads, gives exactly what it gives alone. The suite
// runs this program in a ThreadSanitizer build too (scripts/test), where a
// race between two handles ends it.
#include "ext_support.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::test::fixture_tree;
using corvane::test::open_ext;

// The bytes of a record without strings, as hex.
template <typename Record>
void append_bytes(std::string &text, const Record &record) {
    // The bytes take in padding and pointer fields alike. A caller must therefore start from a
    // zeroed record and null its pointers first, or two handles with equal contents would give
    // different text because their strings lie at different addresses.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    // Two digits and the terminating null: a byte of 10 gives "0a", so each byte takes the same
    // width and a shift between fields cannot go unseen.
    char hex[3];
    for (size_t i = 0; i < sizeof record; i++) {
        snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
    }
    text += '\n';
}

// A null string is written as "(null)" and an empty one as an empty line, so the two stay distinct
// in the comparison.
void append_string(std::string &text, const char *s) {
    text += s != nullptr ? s : "(null)";
    text += '\n';
}

// A record from an accessor, or its return code when it has none.
template <typename Record, typename Get>
void append_record(std::string &text, Get &&get) {
    // Zeroed first, so fields the accessor leaves alone compare equal from one sample to the next.
    Record record{};
    const int rc = get(&record, sizeof record);
    if (rc != 0) {
        // The failure goes into the text too, so a handle that loses a record under load differs
        // from one that had it.
        text += "rc " + std::to_string(rc) + '\n';
        return;
    }
    append_bytes(text, record);
}

// Everything the last sample of the handle says: each known family's
// status and reason, then its records, strings by content.
std::string sample_text(const corvane_ext *h) {
    std::string text;
    for (int f = 0; f < 64; f++) {
        // The known families are a mask with one bit for each family, hence the 64 turns; bits
        // that are not set are passed over.
        if ((corvane_ext_known_families() & CORVANE_EXT_FAMILY_BIT(f)) == 0) continue;
        const auto family = static_cast<corvane_ext_family>(f);
        // statuses() relies on this shape: it finds the line by its "family " prefix and cuts it
        // at the first colon, so "family 3 status 0: text" becomes "family 3 status 0".
        text += "family " + std::to_string(f) + " status " + std::to_string(corvane_ext_family_status(h, family)) +
                ": " + corvane_ext_family_error(h, family) + '\n';
    }
    // The record type is named in the call because the generic lambda takes any pointer and gives
    // nothing to deduce it from.
    append_record<corvane_ext_load>(text, [&](auto *out, size_t size) { return corvane_ext_get_load(h, out, size); });
    append_record<corvane_ext_cpu>(text, [&](auto *out, size_t size) { return corvane_ext_get_cpu(h, out, size); });
    append_record<corvane_ext_cpu_times>(
        text, [&](auto *out, size_t size) { return corvane_ext_get_cpu_total(h, out, size); });
    for (size_t i = 0; i < corvane_ext_cpu_core_count(h); i++)
        append_record<corvane_ext_cpu_times>(
            text, [&](auto *out, size_t size) { return corvane_ext_get_cpu_core(h, i, out, size); });
    append_record<corvane_ext_memory>(text,
                                      [&](auto *out, size_t size) { return corvane_ext_get_memory(h, out, size); });
    append_record<corvane_ext_vmstat>(text,
                                      [&](auto *out, size_t size) { return corvane_ext_get_vmstat(h, out, size); });
    // Walks the resources as consecutive integers. One without a record still leaves its "rc"
    // line, so the gap shows in the text.
    for (int resource = CORVANE_EXT_PRESSURE_CPU; resource <= CORVANE_EXT_PRESSURE_IRQ; resource++)
        append_record<corvane_ext_pressure>(
            text, [&](auto *out, size_t size) { return corvane_ext_get_pressure(h, resource, out, size); });
    corvane_ext_host host{};
    // Records with strings cannot go through append_record, which would write their pointers as
    // bytes. When the accessor fails, nothing is written here, not even the code.
    if (corvane_ext_get_host(h, &host, sizeof host) == 0) {
        for (const char *name : {host.hostname, host.release, host.version, host.machine}) append_string(text, name);
        // Cleared only after the strings were written by content; what is left for append_bytes is
        // the plain figures.
        host.hostname = host.release = host.version = host.machine = nullptr;
        append_bytes(text, host);
    }
    corvane_ext_cgroup cgroup{};
    if (corvane_ext_get_cgroup(h, &cgroup, sizeof cgroup) == 0) {
        for (const char *name : {cgroup.path, cgroup.memory_folder, cgroup.cpu_folder, cgroup.cpuset_cpus})
            append_string(text, name);
        cgroup.path = cgroup.memory_folder = cgroup.cpu_folder = cgroup.cpuset_cpus = nullptr;
        append_bytes(text, cgroup);
    }
    for (size_t i = 0; i < corvane_ext_cgroup_io_count(h); i++) {
        corvane_ext_cgroup_io io{};
        // A row that cannot be read is left out, which still shows as a difference if the row was
        // there when sampled alone.
        if (corvane_ext_get_cgroup_io_row(h, i, &io, sizeof io) != 0) continue;
        append_string(text, io.device);
        io.device = nullptr;
        append_bytes(text, io);
    }
    for (int resource = CORVANE_EXT_PRESSURE_CPU; resource <= CORVANE_EXT_PRESSURE_IRQ; resource++)
        append_record<corvane_ext_pressure>(
            text, [&](auto *out, size_t size) { return corvane_ext_get_cgroup_pressure(h, resource, out, size); });
#ifdef CORVANE_EXT_FILESYSTEMS
    for (size_t i = 0; i < corvane_ext_mount_count(h); i++) {
        corvane_ext_mount mount{};
        if (corvane_ext_get_mount_row(h, i, &mount, sizeof mount) != 0) continue;
        for (const char *name :
             {mount.mount_point, mount.source, mount.type, mount.fs_root, mount.mount_options, mount.super_options})
            append_string(text, name);
        mount.mount_point = mount.source = mount.type = mount.fs_root = mount.mount_options = mount.super_options =
            nullptr;
        // the space of the file system the fixture lies on moves with the
        // machine's other work
        mount.size_bytes = mount.free_bytes = mount.available_bytes = mount.files = mount.files_free = 0;
        append_bytes(text, mount);
    }
#endif
#ifdef CORVANE_EXT_DISKS
    for (size_t i = 0; i < corvane_ext_disk_count(h); i++) {
        corvane_ext_disk disk{};
        if (corvane_ext_get_disk_row(h, i, &disk, sizeof disk) != 0) continue;
        append_string(text, disk.name);
        disk.name = nullptr;
        append_bytes(text, disk);
    }
#endif
#ifdef CORVANE_EXT_NET
    for (size_t i = 0; i < corvane_ext_interface_count(h); i++) {
        corvane_ext_interface nic{};
        if (corvane_ext_get_interface_row(h, i, &nic, sizeof nic) != 0) continue;
        append_string(text, nic.name);
        append_string(text, nic.address);
        nic.name = nic.address = nullptr;
        append_bytes(text, nic);
    }
#endif
    return text;
}

// A tree holding the files of every family, from the fixtures named.
void gather(const fixture_tree &tree, std::initializer_list<const char *> fixtures) {
    // Where two fixtures hold the same path, the one named first wins. Symlinks are copied as
    // links, not followed. A second call on the same tree adds to it and keeps what is there.
    for (const char *fixture : fixtures)
        std::filesystem::copy(std::string(CORVANE_FIXTURES) + "/" + fixture, tree.root(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing |
                                  std::filesystem::copy_options::copy_symlinks);
}

// The families of a sample and their statuses only: on this host the
// figures move between samples, what was read does not.
std::string statuses(const corvane_ext *h) {
    const std::string text = sample_text(h);
    std::string out;
    // Every line of sample_text() ends in a newline, so the search finds one each time. A last
    // line without it would make end npos, end + 1 would wrap to 0, and the loop would start over
    // without end.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        // rfind from position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.rfind("family ", 0) == 0) out += line.substr(0, line.find(':')) + '\n';
        at = end + 1;
    }
    return out;
}

TEST(ExtThreads, HandlesSampledAtOnceGiveWhatEachGivesAlone) {
    const fixture_tree busy;
    gather(busy, {"ext-load-busy-host", "ext-cpu-holes-beyond-128", "ext-memory-kernel-6.1",
                  "ext-pressure-kernel-6.1", "ext-host-kernel-6.1", "ext-cgroup-v2-nested"});
    const fixture_tree old;
    gather(old, {"ext-load-idle-host", "ext-cpu-cpuinfo-only", "ext-memory-kernel-3.2", "ext-pressure-without-irq",
                 "ext-host-without-arch", "ext-cgroup-v1"});
#ifdef CORVANE_EXT_FILESYSTEMS
    gather(old, {"ext-filesystems-host", "ext-disks-kernel-4.14", "ext-net-links"});
#endif
    // Each thread writes only to its own subject, and the main thread reads the results after
    // joining, so the counters and strings need no lock.
    struct subject {
        std::string root;
        bool steady;  // a fixture: every sample the same
        corvane::test::ext_handle handle;
        std::string alone;
        int differing = 0;
        int failed = 0;
        std::string first_different;
    };
    std::vector<subject> subjects;
    subjects.push_back({busy.root(), true, nullptr, "", 0, 0, ""});
    subjects.push_back({old.root(), true, nullptr, "", 0, 0, ""});
    subjects.push_back({"/", false, nullptr, "", 0, 0, ""});
    for (auto &s : subjects) {
        // This handle gives the reference text and is closed at the end of the turn, before any
        // thread starts.
        auto alone = open_ext(s.root, corvane_ext_known_families());
        ASSERT_TRUE(alone) << s.root;
        ASSERT_EQ(corvane_ext_sample(alone.get()), 0) << s.root;
        s.alone = s.steady ? sample_text(alone.get()) : statuses(alone.get());
        // For the live host the condition is false at once, as its families may have any status.
        for (int f = 0; s.steady && f < 64; f++) {  // the fixtures give every family its files
            if ((corvane_ext_known_families() & CORVANE_EXT_FAMILY_BIT(f)) == 0) continue;
            EXPECT_EQ(corvane_ext_family_status(alone.get(), static_cast<corvane_ext_family>(f)), CORVANE_EXT_READ)
                << s.root << " family " << f;
        }
        // A second, fresh handle for the thread; its first sample is taken there, while the others
        // run.
        s.handle = open_ext(s.root, corvane_ext_known_families());
        ASSERT_TRUE(s.handle) << s.root;
    }
    // If both trees gave the same text, a handle returning the other's figures would pass
    // unnoticed.
    EXPECT_NE(subjects[0].alone, subjects[1].alone);
    std::atomic<int> waiting{static_cast<int>(subjects.size())};
    auto run = [&waiting](subject *s) {
        waiting--;
        // Each thread counts itself in, then spins until the count falls from 3 to 0, so the
        // sampling overlaps. The limit on turns lets a thread go on if another is very late.
        for (int spins = 0; waiting.load() > 0 && spins < 100000000; spins++) {
        }
        for (int i = 0; i < 50; i++) {
            if (corvane_ext_sample(s->handle.get()) != 0) {
                s->failed++;
                continue;
            }
            const std::string now = s->steady ? sample_text(s->handle.get()) : statuses(s->handle.get());
            // The counter rises only on a mismatch, and its old value is tested: the first sees 0
            // and keeps its text, the second sees 1 and leaves that text in place.
            if (now != s->alone && s->differing++ == 0) s->first_different = now;
        }
    };
    std::vector<std::thread> threads;
    // The threads hold pointers into the vector, so nothing may be added to subjects from here on:
    // growing it would move the elements.
    for (auto &s : subjects) threads.emplace_back(run, &s);
    // All threads must end before the counters are read below, and before waiting, which they use
    // by reference, goes away.
    for (auto &t : threads) t.join();
    for (const auto &s : subjects) {
        EXPECT_EQ(s.failed, 0) << s.root;
        EXPECT_EQ(s.differing, 0) << s.root << "\nalone:\n" << s.alone << "at once:\n" << s.first_different;
    }
}

}  // namespace
