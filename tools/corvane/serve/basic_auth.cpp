#include "basic_auth.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace corvane::serve {
namespace {

// crypt of `password` with the salt and cost of `hash`; empty on failure.
std::string hash_with(const char *password, const std::string &hash) {
    auto data = std::make_unique<crypt_data>(); // about 32 KiB: not on the stack
    const char *out = crypt_rn(password, hash.c_str(), data.get(), sizeof(crypt_data));
    std::string result = out != nullptr ? out : "";
    explicit_bzero(data.get(), sizeof(crypt_data));
    return result;
}

// Compares in time that depends on the lengths only.
bool same_text(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

} // namespace

bool is_bcrypt_hash(const std::string &hash) {
    if (hash.rfind("$2y$", 0) != 0 && hash.rfind("$2b$", 0) != 0 && hash.rfind("$2a$", 0) != 0)
        return false;
    return hash_with("", hash).size() == hash.size();
}

bool basic_auth::check(const char *user, const char *password) const {
    if (users_.empty() || user == nullptr || password == nullptr)
        return false;
    const auto found = users_.find(user);
    const std::string &hash = found != users_.end() ? found->second : users_.begin()->second;
    const bool match = same_text(hash_with(password, hash), hash);
    return found != users_.end() && match;
}

} // namespace corvane::serve
