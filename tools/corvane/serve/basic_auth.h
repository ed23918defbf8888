// HTTP basic authentication against bcrypt hashes, checked with the C
// library's crypt.
#pragma once

#include <map>
#include <string>

namespace corvane::serve {

// True if crypt accepts `hash` as a bcrypt hash ($2y$, $2b$ or $2a$).
bool is_bcrypt_hash(const std::string &hash);

class basic_auth {
public:
    explicit basic_auth(std::map<std::string, std::string> users) : users_(std::move(users)) {}
    bool enabled() const { return !users_.empty(); }

    // True if `user` is known and `password` matches its hash. An unknown
    // user costs one hash too, so that timing does not tell names apart.
    bool check(const char *user, const char *password) const;

private:
    std::map<std::string, std::string> users_;
};

} // namespace corvane::serve
