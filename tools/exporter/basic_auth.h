// HTTP basic authentication against bcrypt hashes, checked with the C
// library's crypt on threads of their own, never on the serving threads.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::serve {

// The highest bcrypt cost taken: each step doubles the time of a check, and
// cost 17 already takes seconds.
constexpr int max_bcrypt_cost = 17;

// True if `hash` has the form crypt produces for bcrypt ($2y$, $2b$ or $2a$,
// a cost from 4 to max_bcrypt_cost, salt and hash in bcrypt's base64 with no
// stray bits), judged without hashing; `why` names the fault otherwise.
bool valid_bcrypt_hash(std::string_view hash, std::string &why);

// A user name and password, wiped when destroyed.
struct credentials {
    std::string user, password;
    credentials() = default;
    credentials(const credentials &) = delete;
    credentials &operator=(const credentials &) = delete;
    ~credentials();
};

// Reads an Authorization value of the Basic scheme (its name in any case).
bool parse_basic_authorization(const char *value, credentials &out);

class password_checks {
public:
    using users_map = std::map<std::string, std::string>;
    using done_fn = std::function<void(bool allowed)>;

    // `threads` checks at once; at most `max_waiting` more wait for one.
    password_checks(users_map users, unsigned threads, std::size_t max_waiting);
    ~password_checks();
    password_checks(const password_checks &) = delete;
    password_checks &operator=(const password_checks &) = delete;

    bool enabled() const;
    void set_users(users_map users); // a new set of users; earlier successes of changed hashes no longer count

    // True if this user, password and current hash were checked before and
    // matched (successes only are kept, so wrong passwords take no memory).
    bool known_good(const credentials &c) const;

    // Queues a check that calls `done` on a checker thread; false, calling
    // nothing, when too many wait already. A check of the same user,
    // password and hash that waits or runs already takes `done` along. An
    // unknown user is checked against the hash of a user picked by its name,
    // so it costs what a known one does.
    bool submit(const credentials &c, done_fn done);

    // Ends the checker threads; checks still waiting are answered "denied".
    void stop();

private:
    using digest = std::array<unsigned char, 32>;
    struct job {
        std::string user, password, hash;
        digest key{};
        bool known = false;
        std::vector<done_fn> done;
        ~job();
    };
    digest key_of(std::string_view user, std::string_view password, std::string_view hash) const;
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<const users_map> users_;
    std::set<digest> good_;
    std::deque<std::unique_ptr<job>> waiting_;
    std::map<digest, job *> checking_; // waiting or running, by key
    std::size_t max_waiting_;
    std::array<unsigned char, 32> secret_{}; // keys the cache and the pick of a stand-in hash
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace corvane::serve
