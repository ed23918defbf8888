#include "scratch_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace corvane::fuzz {

namespace {

std::string s_root;  // made once per process

void remove_tree() {
    std::error_code ec;
    fs::remove_all(s_root, ec);
}

}  // namespace

const std::string &scratch_tree(const char *fixture) {
    if (!s_root.empty()) return s_root;
    // Under $TMPDIR when set: fuzz/run gives each target its own, which it
    // clears, since a crash skips the atexit removal.
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror(tmpl.c_str());
        abort();
    }
    s_root = tmpl;
    atexit(remove_tree);
    if (*fixture != '\0') fs::copy(fs::path(CORVANE_FIXTURES) / fixture, s_root,
                                   fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return s_root;
}

void write_file(const std::string &path, std::string_view text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(path.c_str());
        abort();
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            perror(path.c_str());
            abort();
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace corvane::fuzz
