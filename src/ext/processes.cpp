#include "ext/processes.h"

#include "ext/handle.h"
#include "kernel/file_reading.h"
#include "kernel/interrupted.h"
#include "kernel/paths.h"
#include "kernel/processes.h"
#include "kernel/saturating.h"
#include "kernel/text_scanner.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane::ext {

namespace {

constexpr char k_proc[] = "proc";
constexpr uint64_t k_kernel_thread_flag = 0x00200000;  // PF_KTHREAD
// Digits of the largest PID the kernel gives (2^22) and more: a longer name
// is cut, and then its stat names another PID (unreadable).
constexpr size_t k_max_pid_digits = 10;
constexpr size_t k_path_size = k_max_pid_digits + sizeof "/cmdline";

bool gone(int error) { return error == ENOENT || error == ESRCH; }

template <typename Row>
void sort_by_pid(table<Row> &rows) {
    if (rows.size() < 2) return;
    Row *first = &rows[0];
    auto by_pid = [](const Row &a, const Row &b) { return a.pid < b.pid; };
    if (!std::is_sorted(first, first + rows.size(), by_pid)) std::sort(first, first + rows.size(), by_pid);
}

void count_state(corvane_ext_processes &s, uint32_t state) {
    switch (state) {
    case 'R': s.running++; break;
    case 'S': s.sleeping++; break;
    case 'D': s.disk_sleep++; break;
    case 'T':
    case 't': s.stopped++; break;
    case 'Z': s.zombie++; break;
    case 'I': s.idle++; break;
    default: s.other++; break;
    }
}

}  // namespace

bool parse_process_stat(const char *text, const process_units &units, process_stat &out) {
    out = process_stat{};
    kernel::text_scanner scan(text);
    uint64_t pid = 0;
    if (!scan.number(pid) || !scan.literal(' ') || !scan.literal('(')) return false;
    const char *name = scan.rest();
    const char *close = strrchr(name, ')');
    if (close == nullptr) return false;

    kernel::text_scanner fields(close + 1);
    if (!fields.literal(' ')) return false;
    const char letter = *fields.rest();
    if (letter == '\0' || kernel::text_scanner::is_blank(letter) || !fields.literal(letter) ||
        !kernel::text_scanner::is_blank(*fields.rest()))
        return false;
    // Fields 4 to 24 of proc(5), in order.
    uint64_t v[21];
    for (uint64_t &field : v)
        if (!fields.number(field)) return false;
    const uint64_t ticks = units.ticks_per_second != 0 ? units.ticks_per_second : 100;
    corvane_ext_process &row = out.row;
    row.pid = pid;
    row.parent_pid = v[0];
    row.state = static_cast<unsigned char>(letter);
    row.kernel_thread = (v[5] & k_kernel_thread_flag) != 0 ? 1 : 0;
    row.user_seconds = static_cast<double>(v[10]) / static_cast<double>(ticks);
    row.system_seconds = static_cast<double>(v[11]) / static_cast<double>(ticks);
    row.priority = static_cast<int64_t>(v[14]);
    row.nice = static_cast<int32_t>(static_cast<int64_t>(v[15]));
    row.threads = v[16];
    row.start_ticks = v[18];
    row.start_seconds = static_cast<double>(v[18]) / static_cast<double>(ticks);
    row.virtual_bytes = v[19];
    row.resident_bytes = kernel::multiply_saturating(v[20], units.page_size);
    out.name = name;
    out.name_len = static_cast<size_t>(close - name);
    return true;
}

bool parse_process_statm(const char *text, uint64_t page_size, corvane_ext_process &row) {
    kernel::text_scanner scan(text);
    uint64_t size = 0, resident = 0, shared = 0;
    if (!scan.number(size) || !scan.number(resident) || !scan.number(shared)) return false;
    row.virtual_bytes = kernel::multiply_saturating(size, page_size);
    row.resident_bytes = kernel::multiply_saturating(resident, page_size);
    row.shared_bytes = kernel::multiply_saturating(shared, page_size);
    row.present |= CORVANE_EXT_PROCESS_STATM;
    return true;
}

size_t join_command_line(char *text, size_t len) {
    while (len > 0 && text[len - 1] == '\0') len--;
    for (size_t i = 0; i < len; i++)
        if (text[i] == '\0') text[i] = ' ';
    return len;
}

processes_family::processes_family() {
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    units_.ticks_per_second = ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
    units_.page_size = page > 0 ? static_cast<uint64_t>(page) : 4096;
}

processes_family::processes_family(const corvane_ext_options &options) : processes_family() {
    read_statm_ = (options.processes & CORVANE_EXT_PROCESSES_WITHOUT_STATM) == 0;
}

processes_family::~processes_family() {
    release(0);
    release(1);
    free(command_);
}

void processes_family::close_kept(kept_files &files) {
    for (int *fd : {&files.stat, &files.folder}) {
        if (*fd < 0) continue;
        close(*fd);
        budget_->give_back();
        *fd = -1;
    }
}

void processes_family::release(int which) {
    table<kept_stat> &kept = kept_[which];
    for (size_t i = 0; i < kept.size(); i++) close_kept(kept[i].files);
    kept.clear();
}

void processes_family::keep(const corvane_ext_process &row, kept_files &files) {
    kept_stat *k = kept_[current_].append();
    if (k == nullptr) {
        close_kept(files);
        return;
    }
    *k = {row.pid, row.kernel_thread != 0, files};
    files = kept_files{};
}

bool processes_family::reread_kept(int proc_fd, const char *pid, uint64_t listed, char (&text)[4096],
                                   uint64_t &uid, bool &owner_assumed, kept_files &files) {
    owner_assumed = false;
    table<kept_stat> &last = kept_[1 - current_];
    size_t low = 0, high = last.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (last[mid].pid < listed)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == last.size() || last[low].pid != listed || last[low].files.stat < 0) return false;
    files = last[low].files;
    last[low].files = kept_files{};
    if (!keep_folders_ && files.folder >= 0) {
        close(files.folder);
        budget_->give_back();
        files.folder = -1;
    }
    // A thread of the kernel: procfs gives every one the same owner (root
    // as the reader sees it), learnt this sample; the caller checks that
    // the stat still says so.
    if (last[low].kernel_thread && have_kernel_owner_) {
        if (!kernel::reread_small_file(files.stat, text, sizeof text, kernel::record_end::short_read)) {
            close_kept(files);
            return false;
        }
        uid = kernel_owner_;
        owner_assumed = true;
        return true;
    }
    // The owner now, from the folder as by path (a kept file's owner is
    // only updated at a path lookup; a kept folder's is computed by each
    // fstat). Looked at before the read: a read that succeeds then proves
    // the process was alive, so the folder was its own.
    struct stat owner {};
    const int looked = kernel::retry_interrupted([&] {
        return files.folder >= 0 ? fstat(files.folder, &owner) : fstatat(proc_fd, pid, &owner, 0);
    });
    // One record of a single-record file of procfs: whole at the first read
    // that asks for more (seq_file makes all of it before it copies any).
    if (looked == 0 && kernel::reread_small_file(files.stat, text, sizeof text, kernel::record_end::short_read)) {
        uid = owner.st_uid;
        return true;
    }
    // Ended (ESRCH), or any other fault: read by path as if never kept.
    close_kept(files);
    return false;
}

bool processes_family::read_whole(int fd, size_t &len, bool &out_of_memory) {
    const kernel::unique_fd file(fd);
    len = 0;
    for (;;) {
        if (len == command_capacity_) {
            const size_t bigger = command_capacity_ != 0 ? command_capacity_ * 2 : 4096;
            void *grown = bigger > command_capacity_ ? realloc(command_, bigger) : nullptr;
            if (grown == nullptr) {
                out_of_memory = true;
                return false;
            }
            command_ = static_cast<char *>(grown);
            command_capacity_ = bigger;
        }
        const ssize_t n = read(file.get(), command_ + len, command_capacity_ - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        len += static_cast<size_t>(n);
    }
}

processes_family::outcome processes_family::read_stat_by_path(int proc_fd, const char *pid, char (&text)[4096],
                                                              uint64_t &uid, bool &have_uid, kept_files &files) {
    char path[k_path_size];
    kernel::join_path(path, pid, k_max_pid_digits, "/stat");
    const int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return gone(errno) ? outcome::vanished : outcome::unreadable;
    // The owner of the folder is the process's effective uid (its files'
    // is root once it is not dumpable); looked at before the read, which
    // proves the folder was of the same process.
    struct stat owner {};
    have_uid = kernel::retry_interrupted([&] { return fstatat(proc_fd, pid, &owner, 0); }) == 0;
    uid = owner.st_uid;
    const bool keep_it = budget_->has_room(1) && budget_->may_keep_below(fd) && budget_->take();
    if (!keep_it) {
        if (kernel::read_small_file(fd, text, sizeof text)) return outcome::row;
        return gone(errno) ? outcome::vanished : outcome::unreadable;
    }
    files.stat = fd;  // closed by the caller unless kept
    if (!kernel::reread_small_file(fd, text, sizeof text)) return gone(errno) ? outcome::vanished : outcome::unreadable;
    // The folder too, opened while the process of the stat lives (a later
    // read of the stat proves it): the same process.
    if (keep_folders_ && budget_->take()) {
        files.folder = openat(proc_fd, pid, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (files.folder < 0) budget_->give_back();
    }
    return outcome::row;
}

processes_family::outcome processes_family::read_stat(int proc_fd, const char *pid, char (&text)[4096],
                                                      process_stat &parsed, uint64_t &uid, bool &have_uid,
                                                      kept_files &files) {
    uint64_t listed = 0;
    kernel::text_scanner(pid).number(listed);
    bool owner_assumed = false;
    have_uid = reread_kept(proc_fd, pid, listed, text, uid, owner_assumed, files);
    if (!have_uid)
        if (const outcome o = read_stat_by_path(proc_fd, pid, text, uid, have_uid, files); o != outcome::row)
            return o;
    // A line that fills the buffer may be cut before its last ')'.
    if (strlen(text) + 1 >= sizeof text || !parse_process_stat(text, units_, parsed)) return outcome::unreadable;
    if (parsed.row.pid != listed) return outcome::unreadable;
    if (owner_assumed && parsed.row.kernel_thread == 0) {
        // No longer a thread of the kernel (an exec): read as if never kept.
        close_kept(files);
        if (const outcome o = read_stat_by_path(proc_fd, pid, text, uid, have_uid, files); o != outcome::row)
            return o;
        if (strlen(text) + 1 >= sizeof text || !parse_process_stat(text, units_, parsed)) return outcome::unreadable;
        return parsed.row.pid == listed ? outcome::row : outcome::unreadable;
    }
    // The owner looked at before a read that shows a thread of the kernel
    // (a flag the kernel never sets on a running task, so it was one then
    // too) is every such thread's owner this sample.
    if (!owner_assumed && have_uid && parsed.row.kernel_thread != 0 && !have_kernel_owner_) {
        kernel_owner_ = uid;
        have_kernel_owner_ = true;
    }
    return outcome::row;
}

bool processes_family::read_statm(int proc_fd, const char *pid, corvane_ext_process &row) const {
    char path[k_path_size];
    kernel::join_path(path, pid, k_max_pid_digits, "/statm");
    const int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return !gone(errno);
    char text[256];
    if (!kernel::read_small_file(fd, text, sizeof text)) return !gone(errno);
    parse_process_statm(text, units_.page_size, row);
    return true;
}

processes_family::outcome processes_family::read_command(int proc_fd, const char *pid, size_t &len,
                                                         bool &have_command) {
    char path[k_path_size];
    kernel::join_path(path, pid, k_max_pid_digits, "/cmdline");
    len = 0;
    have_command = false;
    const int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return gone(errno) ? outcome::vanished : outcome::row;
    bool out_of_memory = false;
    have_command = read_whole(fd, len, out_of_memory);
    if (out_of_memory) return outcome::out_of_memory;
    if (!have_command) return gone(errno) ? outcome::vanished : outcome::row;
    len = join_command_line(command_, len);
    return outcome::row;
}

const char *processes_family::remembered_command(const process_stat &parsed, size_t &len) const {
    const table<known_command> &known = known_[1 - current_];
    size_t low = 0, high = known.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (known[mid].pid < parsed.row.pid)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == known.size()) return nullptr;
    const known_command &k = known[low];
    if (k.pid != parsed.row.pid || k.start_ticks != parsed.row.start_ticks ||
        strncmp(k.name, parsed.name, parsed.name_len) != 0 || k.name[parsed.name_len] != '\0')
        return nullptr;
    len = k.command_len;
    return k.command_line;
}

bool processes_family::remember(const corvane_ext_process &row, size_t command_len) {
    known_command *k = known_[current_].append();
    if (k == nullptr) return false;
    string_store &text = known_text_[current_];
    *k = {row.pid, row.start_ticks, text.add(row.name), text.add(row.command_line, command_len), command_len};
    return k->name != nullptr && k->command_line != nullptr;
}

bool processes_family::room_for_folders() const {
    // What this family holds of the budget, and the processes of the last
    // sample with some to spare: two descriptors each only if all fit.
    const table<kept_stat> &last = kept_[1 - current_];
    uint64_t held = 0;
    for (size_t i = 0; i < last.size(); i++)
        held += static_cast<uint64_t>(last[i].files.stat >= 0) + static_cast<uint64_t>(last[i].files.folder >= 0);
    const uint64_t others = budget_->used() - std::min(held, budget_->used());
    const uint64_t room = budget_->limit() - std::min(others, budget_->limit());
    const uint64_t expected = last.size() + last.size() / 8 + 16;
    return room >= 2 * expected;
}

processes_family::outcome processes_family::read_process(int proc_fd, const char *pid, family_sample &sample) {
    kept_files files;
    const outcome o = read_row(proc_fd, pid, sample, files);
    if (files.stat >= 0 && o == outcome::row)
        keep(rows[rows.size() - 1], files);
    else  // only rows keep theirs
        close_kept(files);
    return o;
}

processes_family::outcome processes_family::read_row(int proc_fd, const char *pid, family_sample &sample,
                                                     kept_files &files) {
    char text[4096];
    process_stat parsed;
    uint64_t uid = 0;
    bool have_uid = false;
    if (const outcome o = read_stat(proc_fd, pid, text, parsed, uid, have_uid, files);
        o != outcome::row)
        return o;
    if (read_statm_ && !read_statm(proc_fd, pid, parsed.row)) return outcome::vanished;
    size_t command_len = 0;
    bool have_command = true;
    // A thread of the kernel has no command line; a zombie has lost its own.
    const char *command = parsed.row.kernel_thread != 0 ? "" : nullptr;
    if (command == nullptr && parsed.row.state != 'Z') command = remembered_command(parsed, command_len);
    if (command == nullptr) {
        if (const outcome o = read_command(proc_fd, pid, command_len, have_command); o != outcome::row) return o;
        command = have_command ? command_ : "";
    }

    corvane_ext_process *row = rows.append();
    if (row == nullptr) return outcome::out_of_memory;
    *row = parsed.row;
    if (have_uid) {
        row->uid = uid;
        row->present |= CORVANE_EXT_PROCESS_UID;
    }
    if (have_command) row->present |= CORVANE_EXT_PROCESS_COMMAND_LINE;
    row->name = sample.strings().add(parsed.name, parsed.name_len);
    row->command_line = sample.strings().add(command, command_len);
    if (row->name == nullptr || row->command_line == nullptr) return outcome::out_of_memory;
    if (have_command && !remember(*row, command_len)) return outcome::out_of_memory;
    return outcome::row;
}

bool processes_family::sample(family_sample &sample) {
    summary = corvane_ext_processes{};
    rows.clear();
    const kernel::unique_fd proc(sample.files().open(k_proc));
    struct stat dir {};
    if (!proc || fstat(proc.get(), &dir) != 0) {
        sample.unreadable(k_proc, errno);
        return true;
    }
    if (!S_ISDIR(dir.st_mode)) {
        sample.unreadable(k_proc, ENOTDIR);
        return true;
    }
    known_[current_].clear();
    known_text_[current_].clear();
    budget_ = &sample.kept_descriptors();
    release(current_);
    keep_folders_ = room_for_folders();
    have_kernel_owner_ = false;
    bool out_of_memory = false;
    kernel::for_each_entry(proc.get(), listing_, [&](const char *entry) {
        if (out_of_memory || !kernel::is_pid_name(entry)) return;
        switch (read_process(proc.get(), entry, sample)) {
        case outcome::row: {
            const corvane_ext_process &row = rows[rows.size() - 1];
            summary.threads = kernel::add_saturating(summary.threads, row.threads);
            summary.kernel_threads += row.kernel_thread;
            count_state(summary, row.state);
            break;
        }
        case outcome::vanished: summary.vanished++; break;
        case outcome::unreadable: summary.unreadable++; break;
        case outcome::out_of_memory: out_of_memory = true; break;
        }
    });
    // What was kept for a process not listed now (it ended) is closed.
    release(1 - current_);
    if (out_of_memory) {
        release(current_);
        return false;
    }
    // procfs lists by PID; any other folder in no order.
    sort_by_pid(known_[current_]);
    sort_by_pid(kept_[current_]);
    current_ = 1 - current_;
    summary.processes = rows.size();
    if (summary.processes + summary.vanished + summary.unreadable == 0)
        sample.unreadable(k_proc, "no process in it");
    return true;
}

}  // namespace corvane::ext

namespace {
const corvane::ext::processes_family *processes_of(const corvane_ext *handle) {
    return corvane::ext::read_family<corvane::ext::processes_family>(handle, CORVANE_EXT_FAMILY_PROCESSES);
}
}  // namespace

extern "C" {

int corvane_ext_get_processes(const corvane_ext *handle, corvane_ext_processes *out, size_t size) {
    const auto *family = processes_of(handle);
    return corvane::ext::copy_record(handle, family != nullptr ? &family->summary : nullptr,
                                     sizeof(corvane_ext_processes), out, size, "processes");
}

size_t corvane_ext_process_count(const corvane_ext *handle) {
    const auto *family = processes_of(handle);
    return family != nullptr ? family->rows.size() : 0;
}

int corvane_ext_get_process_row(const corvane_ext *handle, size_t index, corvane_ext_process *out, size_t size) {
    const auto *family = processes_of(handle);
    return corvane::ext::copy_row(handle, family != nullptr ? &family->rows : nullptr, index, out, size, "processes");
}

}  // extern "C"
