/*
 * Reads HTTP Basic credentials and checks them against bcrypt hashes on worker threads. A caller
 * parses the header, asks known_good for an earlier success, and otherwise hands the pair to
 * submit, which queues a job or joins an equal one under way. work runs bcrypt outside the lock,
 * remembers successes and calls the waiting callbacks. One mutex guards the user map pointer, the
 * queue, the jobs under way and the successes.
 */
#include "basic_auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <strings.h>

#include <cstring>

namespace corvane::serve {
namespace {

// The cache of successes is cleared when it reaches this size.
constexpr std::size_t max_good = 1024;

// A character's position is its 6-bit value, which the stray-bit test in valid_bcrypt_hash relies
// on.
constexpr std::string_view bcrypt_alphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// crypt of `password` with the salt and cost of `hash`; empty on failure.
std::string hash_with(const char *password, const std::string &hash) {
    auto data = std::make_unique<crypt_data>(); // about 32 KiB: not on the stack
    const char *out = crypt_rn(password, hash.c_str(), data.get(), sizeof(crypt_data));
    std::string result = out != nullptr ? out : "";
    // Cleared only after the copy, because out points into this block. explicit_bzero is not
    // optimised away as a plain memset before a free may be.
    explicit_bzero(data.get(), sizeof(crypt_data));
    return result;
}

// Compares in time that depends on the lengths only.
bool same_text(const std::string &a, const std::string &b) {
    // A failed crypt gives an empty string, which ends here as a mismatch with any real hash.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

void wipe(std::string &s) {
    if (!s.empty())
        explicit_bzero(s.data(), s.size());
}

} // namespace

bool valid_bcrypt_hash(std::string_view hash, std::string &why) {
    // $2b$12$ then 22 characters of salt and 31 of hash.
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' || hash[6] != '$') {
        why = "not a bcrypt hash ($2y$, $2b$ or $2a$, 60 characters)";
        return false;
    }
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') {
        why = "not a bcrypt hash: the cost is not two digits";
        return false;
    }
    // "$2b$12$" has its cost at positions 4 and 5: 1 * 10 + 2 = 12.
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > max_bcrypt_cost) {
        why = "bcrypt cost " + std::to_string(cost) + " is outside 4 to " + std::to_string(max_bcrypt_cost) +
              " (each step doubles the time of a check)";
        return false;
    }
    // The salt is at 7 to 28, the hash at 29 to 59. As the last of the salt, 'O' (value 16) passes
    // and 'P' (17) does not.
    for (std::size_t i = 7; i < hash.size(); ++i) {
        const auto at = bcrypt_alphabet.find(hash[i]);
        // The last character of the salt carries 2 bits and that of the
        // hash 4: crypt never writes the others, so no password matches.
        const bool stray = (i == 28 && at % 16 != 0) || (i == 59 && at % 4 != 0);
        if (at == std::string_view::npos || stray) {
            why = "not a bcrypt hash: character " + std::to_string(i + 1) + " cannot occur there";
            return false;
        }
    }
    return true;
}

credentials::~credentials() {
    wipe(user);
    wipe(password);
}

// Fills out only when it returns true. The first colon splits the text, so "a:b:c" is user "a"
// with password "b:c"; either part may be empty.
bool parse_basic_authorization(const char *value, credentials &out) {
    if (value == nullptr)
        return false;
    std::string_view v(value);
    while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    if (v.size() < 6 || strncasecmp(v.data(), "basic", 5) != 0 || (v[5] != ' ' && v[5] != '\t'))
        return false;
    v.remove_prefix(6);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    if (v.empty() || v.size() > 4096)
        return false;
    const gnutls_datum_t in{reinterpret_cast<unsigned char *>(const_cast<char *>(v.data())),
                            static_cast<unsigned>(v.size())};
    gnutls_datum_t decoded{nullptr, 0};
    if (gnutls_base64_decode2(&in, &decoded) < 0)
        return false;
    const std::string_view text(reinterpret_cast<const char *>(decoded.data), decoded.size);
    const auto colon = text.find(':');
    // A NUL is refused because hash_with passes the password as a C string, which would end there
    // and leave the rest unchecked.
    const bool ok = colon != std::string_view::npos && text.find('\0') == std::string_view::npos;
    if (ok) {
        out.user.assign(text.substr(0, colon));
        out.password.assign(text.substr(colon + 1));
    }
    explicit_bzero(decoded.data, decoded.size);
    gnutls_free(decoded.data);
    return ok;
}

password_checks::job::~job() {
    wipe(password);
}

password_checks::password_checks(users_map users, unsigned threads, std::size_t max_waiting)
    : users_(std::make_shared<const users_map>(std::move(users))), max_waiting_(max_waiting) {
    // Filled before the first worker starts and not written again here, so key_of reads it without
    // the lock.
    gnutls_rnd(GNUTLS_RND_NONCE, secret_.data(), secret_.size());
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

password_checks::~password_checks() { stop(); }

bool password_checks::enabled() const {
    std::lock_guard lock(mutex_);
    return !users_->empty();
}

void password_checks::set_users(users_map users) {
    // Built before the lock is taken. Readers holding the old map keep it alive through their
    // shared_ptr, and successes under a changed hash stop matching because the hash is part of the
    // key.
    auto fresh = std::make_shared<const users_map>(std::move(users));
    std::lock_guard lock(mutex_);
    users_ = std::move(fresh);
}

password_checks::digest password_checks::key_of(std::string_view user, std::string_view password,
                                                std::string_view hash) const {
    // The secret, then each part after its length: no two triples share a text.
    std::string text(reinterpret_cast<const char *>(secret_.data()), secret_.size());
    // The lengths keep the parts apart: "ab" with "c" starts "2:ab1:c", "a" with "bc" starts
    // "1:a2:bc".
    for (std::string_view part : {user, password, hash})
        text.append(std::to_string(part.size())).append(":").append(part);
    digest out{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), out.data());
    wipe(text);
    return out;
}

// False only means that no success is remembered, not that the password is wrong. The key is
// computed between the two locks so that hashing blocks nobody.
bool password_checks::known_good(const credentials &c) const {
    std::shared_ptr<const users_map> users;
    {
        std::lock_guard lock(mutex_);
        users = users_;
    }
    const auto found = users->find(c.user);
    if (found == users->end())
        return false;
    const digest key = key_of(c.user, c.password, found->second);
    std::lock_guard lock(mutex_);
    return good_.contains(key);
}

// True means done will be called once, from a worker or from stop; false means it will not be
// called: stopping, no users, or a full queue.
bool password_checks::submit(const credentials &c, done_fn done) {
    auto j = std::make_unique<job>();
    std::lock_guard lock(mutex_);
    if (stopping_ || users_->empty())
        return false;
    const auto found = users_->find(c.user);
    j->known = found != users_->end();
    if (j->known) {
        j->hash = found->second;
    } else {
        // An unknown user is checked against another user's hash, so the answer takes a bcrypt run
        // as well. The digest picks the same hash for the same name while the map is unchanged: a
        // first byte of 200 with 3 users picks index 2. known stays false and refuses the result.
        const digest pick = key_of(c.user, {}, {});
        auto stand_in = users_->begin();
        std::advance(stand_in, static_cast<long>(pick[0] % users_->size()));
        j->hash = stand_in->second;
    }
    j->key = key_of(c.user, c.password, j->hash);
    // Tested before the queue limit, so joining works even when the queue is full.
    if (const auto same = checking_.find(j->key); same != checking_.end()) {
        same->second->done.push_back(std::move(done));
        return true;
    }
    if (waiting_.size() >= max_waiting_)
        return false;
    j->user = c.user;
    j->password = c.password;
    j->done.push_back(std::move(done));
    // A plain pointer: the job belongs to the queue and then to its worker, which erases this
    // entry before freeing it.
    checking_.emplace(j->key, j.get());
    waiting_.push_back(std::move(j));
    wake_.notify_one();
    return true;
}

void password_checks::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty())
            return; // stopping, nothing left
        std::unique_ptr<job> j = std::move(waiting_.front());
        waiting_.pop_front();
        // Jobs still queued at a stop are answered false without a bcrypt run.
        const bool stopping = stopping_;
        lock.unlock();
        bool allowed = false;
        if (!stopping) {
            std::string computed = hash_with(j->password.c_str(), j->hash);
            allowed = same_text(computed, j->hash) && j->known;
            wipe(computed);
        }
        lock.lock();
        if (allowed) {
            if (good_.size() >= max_good)
                good_.clear();
            good_.insert(j->key);
        }
        checking_.erase(j->key); // from here on, nobody joins this check
        lock.unlock();
        // Runs without the lock, so a callback may call submit or known_good. The list no longer
        // grows, as the entry in checking_ is gone.
        for (const auto &done : j->done)
            done(allowed);
        lock.lock();
    }
}

void password_checks::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A callback must not call stop, since its worker would then join itself. A second call finds
    // no threads and does nothing more.
    for (auto &t : threads_)
        t.join();
    threads_.clear();
    // Workers empty the queue before they end, so jobs remain here only if there were no workers.
    std::deque<std::unique_ptr<job>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(waiting_);
        checking_.clear();
    }
    for (const auto &j : left)
        for (const auto &done : j->done)
            done(false);
}

} // namespace corvane::serve
