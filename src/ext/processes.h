// The processes family: a row per process from /proc/PID/stat, the owner of
// the PID's folder, /proc/PID/statm and /proc/PID/cmdline.
#ifndef CORVANE_EXT_PROCESSES_H
#define CORVANE_EXT_PROCESSES_H

#include "corvane_ext.h"
#include "ext/family.h"
#include "ext/storage.h"
#include "kernel/listing.h"

#include <cstddef>
#include <cstdint>

namespace corvane::ext {

// What one line of /proc/PID/stat says, before its name is stored.
struct process_stat {
    corvane_ext_process row{};  // name and command_line unset
    const char *name = nullptr; // the command name inside the parsed text
    size_t name_len = 0;
};

// The units of the raw figures: clock ticks per second, bytes per page.
struct process_units {
    uint64_t ticks_per_second;
    uint64_t page_size;
};

// Parses "PID (NAME) S PPID ..." of /proc/PID/stat: the name lies between
// the first '(' and the last ')', so it may hold blanks, parentheses and
// newlines. False when the line makes no sense (a field missing, no name).
bool parse_process_stat(const char *text, const process_units &units, process_stat &out);

// Parses "size resident shared text lib data dt" of /proc/PID/statm (in
// pages) into the row's virtual, resident and shared bytes; false when its
// first three numbers are not there (the row is then left as it was).
bool parse_process_statm(const char *text, uint64_t page_size, corvane_ext_process &row);

// Joins the NUL-separated arguments of /proc/PID/cmdline in place: NULs
// become blanks, and the NULs that end it are dropped. Returns the length.
size_t join_command_line(char *text, size_t len);

struct processes_family {
    static constexpr corvane_ext_family id = CORVANE_EXT_FAMILY_PROCESSES;
    static constexpr char name[] = "processes";

    processes_family();
    explicit processes_family(const corvane_ext_options &options);
    ~processes_family();
    processes_family(const processes_family &) = delete;
    processes_family &operator=(const processes_family &) = delete;

    corvane_ext_processes summary{};
    table<corvane_ext_process> rows;
    bool sample(family_sample &sample);

private:
    enum class outcome { row, vanished, unreadable, out_of_memory };
    // A process's stat and folder kept open between samples (-1: not),
    // each counted in the budget.
    struct kept_files {
        int stat = -1;
        int folder = -1;  // O_PATH, for the owner: fstat computes it anew
    };
    outcome read_process(int proc_fd, const char *pid, family_sample &sample);
    // The row of one process; files: what to keep of it if it is a row.
    outcome read_row(int proc_fd, const char *pid, family_sample &sample, kept_files &files);
    outcome read_stat(int proc_fd, const char *pid, char (&text)[4096], process_stat &parsed, uint64_t &uid,
                      bool &have_uid, kept_files &files);
    // Opens stat by path and reads it (outcome::row: read), handing it to
    // files to keep where it is on procfs and the budget has room.
    outcome read_stat_by_path(int proc_fd, const char *pid, char (&text)[4096], uint64_t &uid, bool &have_uid,
                              kept_files &files);
    // Reads stat through what was kept for pid in the last sample, handed
    // to files; false (all of it closed) when there is none or it failed.
    // owner_assumed: uid is the owner of the kernel's threads, for a
    // process that was one in the last sample, without a look at its folder.
    bool reread_kept(int proc_fd, const char *pid, uint64_t listed, char (&text)[4096], uint64_t &uid,
                     bool &owner_assumed, kept_files &files);
    // Keeps the row's files for the next sample when memory allows; otherwise closes them.
    void keep(const corvane_ext_process &row, kept_files &files);
    void close_kept(kept_files &files);
    // Closes the descriptors of kept_[which] and empties it.
    void release(int which);
    // Whether the budget has room for a folder besides each stat.
    bool room_for_folders() const;
    bool read_statm(int proc_fd, const char *pid, corvane_ext_process &row) const;  // false: ended
    outcome read_command(int proc_fd, const char *pid, size_t &len, bool &have_command);
    // The command line of the last sample for the same process (PID, start
    // and name alike), or nullptr.
    const char *remembered_command(const process_stat &parsed, size_t &len) const;
    bool remember(const corvane_ext_process &row, size_t command_len);
    // Reads all of fd into command_, which grows; false when it cannot.
    bool read_whole(int fd, size_t &len, bool &out_of_memory);

    process_units units_{};
    char *command_ = nullptr;  // the command line being read
    size_t command_capacity_ = 0;

    // Command lines change only with the process (a new PID or start) or
    // an exec (a new name): each sample keeps those it read, sorted by PID,
    // for the next, which reads only what it has not seen.
    struct known_command {
        uint64_t pid;
        uint64_t start_ticks;
        const char *name;
        const char *command_line;
        size_t command_len;
    };
    table<known_command> known_[2];
    string_store known_text_[2];
    int current_ = 0;

    // Each process's /proc/PID/stat, kept open between samples within the
    // handle's budget and read again with pread, and its folder where the
    // budget has room for both: this sample's and the last's, by rising PID. Only on procfs, where a kept descriptor reads
    // its own process or ESRCH once it ended, never a new process of the
    // same PID.
    struct kept_stat {
        uint64_t pid;
        bool kernel_thread;  // in the sample that kept it
        kept_files files;    // -1s: taken into this sample's table, or closed
    };
    table<kept_stat> kept_[2];
    bool keep_folders_ = false;
    // The owner procfs gives every thread of the kernel (root as this
    // process sees it), once a folder of one was looked at this sample.
    uint64_t kernel_owner_ = 0;
    bool have_kernel_owner_ = false;
    descriptor_budget *budget_ = nullptr;  // the handle's, which outlives the family
    bool read_statm_ = true;
    kernel::dirent_buffer<32768> listing_{};
};

}  // namespace corvane::ext

#endif
