// The web config loader over arbitrary text, read as if it lay beside a
// certificate, key and CA (fuzz/web_config/): it must refuse with one line
// that names the file, or give settings that hold what it promises.
#include "basic_auth.h"
#include "web_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = CORVANE_FUZZ_WEB_FILES "/web.yml";
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    corvane::serve::web_config config;
    std::string error;
    if (!corvane::serve::parse_web_config(path, text, config, error)) {
        if (error.rfind(path + ": ", 0) != 0 || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    if (!config.tls_enabled() && config.users.empty())
        std::abort(); // a config that enables nothing is refused
    std::string why;
    for (const auto &[user, hash] : config.users)
        if (user.empty() || user.find(':') != std::string::npos || !corvane::serve::valid_bcrypt_hash(hash, why))
            std::abort();
    if (config.tls_enabled() && (config.tls.key_pem.empty() || config.tls.priorities.empty()))
        std::abort();
    if (config.tls.client_auth_type != corvane::serve::client_auth::none && config.tls.client_ca_pem.empty())
        std::abort();
    return 0;
}
