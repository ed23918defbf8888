// The library's records of one sample, copied out byte for byte, and what
// differs between two copies.
#pragma once

#include "corvane.h"

#include <cstring>
#include <string>

namespace corvane::test {

struct records {
    corvane_cpu_info cpu;
    corvane_mem_info mem;
    corvane_disk_info disks[CORVANE_MAX_DISKS];
    int disk_count;
    corvane_net_info nets[CORVANE_MAX_NETS];
    int net_count;
    corvane_sys_info sys;
};

inline records copy_records() {
    records r;
    memset(&r, 0, sizeof r);
    memcpy(&r.cpu, &g_cpu_info, sizeof r.cpu);
    memcpy(&r.mem, &g_mem_info, sizeof r.mem);
    memcpy(r.disks, g_disks, sizeof g_disks);
    r.disk_count = g_disk_count;
    memcpy(r.nets, g_nets, sizeof g_nets);
    r.net_count = g_net_count;
    memcpy(&r.sys, &g_sys_info, sizeof r.sys);
    return r;
}

// Rows of a fixture tree measure the file system it lies on, whose free
// space moves with other work on the host: set to 0 before comparing.
inline records without_free_space(records r) {
    for (corvane_disk_info &row : r.disks) row.free_bytes = 0;
    return r;
}

template <typename T>
bool same_bytes(const T &a, const T &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// The records in which a and b differ ("cpu disks[2]"), empty when none.
inline std::string differing_records(const records &a, const records &b) {
    std::string out;
    const auto note = [&out](bool same, const std::string &what) {
        if (!same) out += (out.empty() ? "" : " ") + what;
    };
    note(same_bytes(a.cpu, b.cpu), "cpu");
    note(same_bytes(a.mem, b.mem), "mem");
    note(a.disk_count == b.disk_count, "disk_count");
    note(a.net_count == b.net_count, "net_count");
    for (int i = 0; i < CORVANE_MAX_DISKS; i++)
        note(same_bytes(a.disks[i], b.disks[i]), "disks[" + std::to_string(i) + "]");
    for (int i = 0; i < CORVANE_MAX_NETS; i++)
        note(same_bytes(a.nets[i], b.nets[i]), "nets[" + std::to_string(i) + "]");
    note(same_bytes(a.sys, b.sys), "sys");
    return out;
}

}  // namespace corvane::test
