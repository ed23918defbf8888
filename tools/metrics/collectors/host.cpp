// uname, filefd and processes: the host family's names and counts.
#include "collectors.h"

#include <sys/utsname.h>

namespace corvane::metrics {

namespace {

bool read_host(scrape_context &context, corvane_ext_host &host) {
    const corvane_ext *handle = context.families.read(CORVANE_EXT_FAMILY_HOST);
    return handle != nullptr && corvane_ext_get_host(handle, &host, sizeof host) == 0;
}

std::string_view text(const char *value) { return value != nullptr ? value : ""; }

} // namespace

bool collect_uname(scrape_context &context) {
    corvane_ext_host host{};
    if (!read_host(context, host) || (host.present & CORVANE_EXT_HOST_RELEASE) == 0) return false;
    // The NIS domain is not among the host's files under another root; on
    // this one it is this process's, as the hostname is.
    utsname names{};
    const bool own_root = context.settings.root == "/";
    const std::string_view domain = own_root && uname(&names) == 0 ? names.domainname : "";
    context.out.family(family_id::corvane_uname_info);
    // Labels: domainname, machine, nodename, release, sysname, version.
    context.out.sample({domain, text(host.machine), text(host.hostname), text(host.release), "Linux",
                        text(host.version)},
                       uint64_t{1});
    return true;
}

bool collect_filefd(scrape_context &context) {
    corvane_ext_host host{};
    if (!read_host(context, host) || (host.present & CORVANE_EXT_HOST_FILE_HANDLES) == 0) return false;
    context.out.family(family_id::corvane_filefd_allocated);
    context.out.sample(host.file_handles);
    context.out.family(family_id::corvane_filefd_maximum);
    context.out.sample(host.file_handles_max);
    return true;
}

bool collect_processes(scrape_context &context) {
    corvane_ext_host host{};
    if (!read_host(context, host) || (host.present & CORVANE_EXT_HOST_PROCESSES) == 0) return false;
    context.out.family(family_id::corvane_processes_pids);
    context.out.sample(host.processes);
    if (host.present & CORVANE_EXT_HOST_THREADS) {
        context.out.family(family_id::corvane_processes_threads);
        context.out.sample(host.threads);
    }
    return true;
}

} // namespace corvane::metrics
