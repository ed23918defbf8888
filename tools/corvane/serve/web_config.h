// The web configuration file that Prometheus exporters share: TLS
// (tls_server_config: cert_file, key_file) and basic authentication
// (basic_auth_users: user name -> bcrypt hash).
#pragma once

#include <map>
#include <string>

namespace corvane::serve {

struct web_config {
    std::string cert_pem; // empty: plain HTTP
    std::string key_pem;
    std::map<std::string, std::string> users; // empty: no authentication
};

// Reads `path` into `out`; on failure returns false with `error` naming the
// file and the key at fault. Relative certificate paths are taken from the
// file's own directory.
bool load_web_config(const std::string &path, web_config &out, std::string &error);

} // namespace corvane::serve
