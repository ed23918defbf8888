// The web configuration file that Prometheus exporters share: TLS
// (tls_server_config: cert_file, key_file, client_ca_file, client_auth_type,
// min_version, max_version, cipher_suites, curve_preferences) and basic
// authentication (basic_auth_users: user name -> bcrypt hash).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::serve {

// What a TLS client must show, in the names of the file format.
enum class client_auth { none, request, require_any, verify_if_given, require_and_verify };

struct tls_settings {
    std::string cert_pem; // empty: plain HTTP
    std::string key_pem;
    std::string client_ca_pem; // empty: no client certificates asked for
    client_auth client_auth_type = client_auth::none;
    std::string priorities; // GnuTLS priority string from the versions, suites and curves
};

struct web_config {
    tls_settings tls;
    std::map<std::string, std::string> users; // empty: no authentication
    std::vector<std::string> files;           // every file read, for noticing changes
    std::vector<std::string> warnings;        // lines to log: a key others can read, an expired certificate
    bool tls_enabled() const { return !tls.cert_pem.empty(); }
};

// The largest web config, certificate or key file read (bytes).
constexpr std::size_t max_config_file_bytes = 1 << 20;

// Reads `path` into `out`; on failure returns false with `error`, one line
// naming the file and the key at fault. Relative certificate paths are taken
// from the file's own directory, or from the directory of credentials that
// systemd names in CREDENTIALS_DIRECTORY when the file is there.
bool load_web_config(const std::string &path, web_config &out, std::string &error);

// The same from text already read, as if read from `path` (for the fuzzer).
bool parse_web_config(const std::string &path, std::string_view text, web_config &out,
                      std::string &error);

// Reads a regular file of at most `limit` bytes without blocking on it
// (a FIFO, a device or a directory is refused); false with `why` otherwise.
bool read_regular_file(const std::string &path, std::size_t limit, std::string &out,
                       std::string &why);

} // namespace corvane::serve
