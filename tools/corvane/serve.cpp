// `corvane serve`: runs corvane-exporter, the exporter program, with the
// same arguments; the command itself links no HTTP, TLS or YAML library.
#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace corvane::tool {

const char serve_usage[] =
    "  runs corvane-exporter (beside corvane, else in " CORVANE_INSTALL_BINDIR ")\n"
    "  with these options; corvane-exporter --help lists them\n"
    "                        corvane serve --listen 0.0.0.0:9842\n";

namespace {

// The folder of this program, from /proc/self/exe; "" when unknown.
std::string own_folder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    const std::string exe(path, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

} // namespace

int run_serve(int argc, char **argv) {
    std::vector<char *> args;
    std::string name = "corvane-exporter";
    args.push_back(name.data());
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    std::string tried;
    for (const std::string &folder : {own_folder(), std::string(CORVANE_INSTALL_BINDIR)}) {
        if (folder.empty()) continue;
        const std::string path = folder + "/corvane-exporter";
        execv(path.c_str(), args.data());
        if (!tried.empty()) tried += ", ";
        tried += path + ": " + strerror(errno);
    }
    fprintf(stderr, "corvane: cannot run the exporter (%s); is the corvane-exporter package installed?\n",
            tried.c_str());
    return exit_failure;
}

} // namespace corvane::tool
