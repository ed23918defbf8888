// The companion library's families as JSON, beside the five records'
// snapshot: one key per family under "families".
#pragma once

#include <corvane_ext.h>
#include <yyjson.h>

#include <string>

namespace corvane::tool {

// Adds "families": {"load": {...}, ...} to `root`: for each family of
// `handle`, its status ("read", "unreadable", "unsupported"), the reason
// when it was not read, and its records when it was.
void add_families_json(yyjson_mut_doc *doc, yyjson_mut_val *root, const corvane_ext *handle);

// The options of a handle for add_families_json: every family but the
// process table, which the JSON does not hold, with each core's clock.
corvane_ext_options families_json_options();

// Adds "container" to `root` when `handle` samples the cgroup family: what
// the caller's cgroup lets it use. Its status (and "error" when not read),
// then the record's figures, each only when measured (a limit that is not
// set has no key), and "effective": the CPUs and memory left to the
// caller, with what bounds each ("host", "cpuset", "cpu quota", "memory
// limit", "lxcfs").
void add_container_json(yyjson_mut_doc *doc, yyjson_mut_val *root, const corvane_ext *handle);

// Appends to `out` the library's snapshot `json` with "families" and
// "container" of `handle` (sampled by the caller) added, compact or
// indented. False, with `out` as it was, when `json` is no JSON object or
// the text cannot be written.
bool append_snapshot_with_families(const char *json, const corvane_ext *handle, bool pretty, std::string &out);

} // namespace corvane::tool
