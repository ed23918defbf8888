#include "kernel/in_root.h"

#include "kernel/interrupted.h"
#include "kernel/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvane::kernel {

namespace {

// The walk of open_in_root_by_walk: what is left of the path, the folder
// reached, how deep below the root it lies, and the links followed.
class root_walk {
public:
    explicit root_walk(int root_fd) : root_fd_(root_fd) {}

    int run(const char *path) {
        todo_len_ = strlen(path);
        if (todo_len_ >= sizeof todo_) return fail(ENAMETOOLONG);
        memcpy(todo_, path, todo_len_ + 1);
        if (!restart()) return -1;
        char name[NAME_MAX + 1];
        while (pos_ < todo_len_) {
            const int error = next_name(name);
            if (error != 0) return fail(error);
            if (name[0] == '\0' || strcmp(name, ".") == 0) continue;
            if (strcmp(name, "..") == 0 && depth_ == 0) continue;  // the root's parent is the root
            if (const int failed = step(name); failed != 0) return fail(failed);
        }
        return at_.release();
    }

private:
    static constexpr int k_max_links = 40;  // as the kernel's own walk

    static int fail(int error) {
        errno = error;
        return -1;
    }

    bool restart() {
        at_.reset(fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
        depth_ = 0;
        return static_cast<bool>(at_);
    }

    int next_name(char (&name)[NAME_MAX + 1]) {
        const size_t start = pos_ + strspn(todo_ + pos_, "/");
        const size_t len = strcspn(todo_ + start, "/");
        pos_ = start + len;
        if (len > NAME_MAX) return ENAMETOOLONG;
        memcpy(name, todo_ + start, len);
        name[len] = '\0';
        return 0;
    }

    // Into name below the folder reached, or along it when it is a link.
    int step(const char *name) {
        unique_fd next(open_at(at_.get(), name, O_PATH | O_NOFOLLOW));
        struct stat st {};
        if (!next || stat_of(next.get(), st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) return follow(next.get());
        depth_ = strcmp(name, "..") == 0 ? depth_ - 1 : depth_ + 1;
        at_ = static_cast<unique_fd &&>(next);
        return 0;
    }

    // The link's target goes before what is left, walked from the root
    // when it is absolute.
    int follow(int link) {
        if (++links_ > k_max_links) return ELOOP;
        char target[PATH_MAX];
        const ssize_t n = read_link_at(link, "", target, sizeof target);
        if (n < 0) return errno;
        const auto len = static_cast<size_t>(n);
        const size_t rest = todo_len_ - pos_;
        if (len >= sizeof target || len + 1 + rest >= sizeof todo_) return ENAMETOOLONG;
        memmove(todo_ + len + 1, todo_ + pos_, rest + 1);
        memcpy(todo_, target, len);
        todo_[len] = '/';
        todo_len_ = len + 1 + rest;
        pos_ = 0;
        if (target[0] == '/' && !restart()) return errno;
        return 0;
    }

    int root_fd_;
    unique_fd at_;
    size_t depth_ = 0;  // folders below the root
    int links_ = 0;
    char todo_[2 * PATH_MAX] = {};  // what is left to walk
    size_t todo_len_ = 0;
    size_t pos_ = 0;
};

}  // namespace

int open_in_root_by_walk(int dir, const char *path) { return root_walk(dir).run(path); }

int open_in_root(int dir, const char *path, int flags, confine how) {
    open_how request{};
    request.flags = static_cast<unsigned>(O_PATH | O_CLOEXEC | flags);
    request.resolve = (how == confine::in_root ? RESOLVE_IN_ROOT : RESOLVE_BENEATH) | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    for (int attempt = 0; attempt < 3; attempt++) {  // EAGAIN: a rename raced the lookup
        fd = retry_interrupted([&] { return syscall(SYS_openat2, dir, path, &request, sizeof request); });
        if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    unique_fd walked(open_in_root_by_walk(dir, path));
    struct stat st {};
    if (walked && (flags & O_DIRECTORY) != 0 && (stat_of(walked.get(), st) != 0 || !S_ISDIR(st.st_mode))) {
        errno = ENOTDIR;
        return -1;
    }
    return walked.release();
}

}  // namespace corvane::kernel
