/*
 * Serves the exporter's HTTP and HTTPS endpoints with libmicrohttpd, one daemon for each listen
 * point. A connection gets a slot in opened(), which on_uri() resets for a request, on_request()
 * checks and answers from, and closed() frees. With users configured, a password not yet known
 * suspends the connection until a checker thread stores the verdict in the slot and resumes it. A
 * sweeper thread shares the slots under slots_mutex_, cuts off connections past their deadline and
 * reloads the web config. start() makes the shared responses before the daemons; stop() ends the
 * threads before it releases what they use.
 */
#include "http_server.h"

#include "page.h"
#include "registry.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

namespace corvane::serve {
namespace {

constexpr const char *prometheus_type = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char *openmetrics_type = "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr const char *realm = "corvane";
constexpr const char *plain_text = "text/plain; charset=utf-8";

// This server takes no query parameters; a target with this many or more is
// not answered (see on_uri).
constexpr long max_query_parameters = 64;

// Where a request stands with its password, kept in the slot across calls: on_uri() sets
// unchecked, authorize() moves it to pending, allowed or busy, and the checker thread turns
// pending into allowed or denied.
enum auth_state : int { unchecked, pending, allowed, denied, busy };

// Strips spaces and tabs, the optional white space HTTP permits around list items and parameters.
// A string of nothing else becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The sizes are compared first because string views have no terminating NUL: strncasecmp may then
// read a.size() bytes from both.
bool same_token(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The body is not copied, so it must outlive the response; the callers pass string literals.
// Returns null when the library cannot make the response, which queue_and_release() turns into a
// dropped connection.
MHD_Response *static_response(const char *body, const char *content_type) {
    MHD_Response *r = MHD_create_response_from_buffer(std::strlen(body), const_cast<char *>(body),
                                                      MHD_RESPMEM_PERSISTENT);
    if (r == nullptr)
        return nullptr;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    return r;
}

// The library calls these two once a response's last reference is gone, which may be well after
// the handler returned.
void free_string(void *p) { delete static_cast<std::string *>(p); }
void free_cycle(void *p) { delete static_cast<std::shared_ptr<const cycle> *>(p); }

// Moves the body into a string on the heap, because the response points straight at its bytes and
// sends them after this function has returned. The heap object also keeps short strings in place,
// whose bytes live inside the string itself.
MHD_Response *owned_response(std::string body) {
    auto *text = new std::string(std::move(body));
    MHD_Response *r = MHD_create_response_from_buffer_with_free_callback_cls(text->size(), text->data(),
                                                                             free_string, text);
    // Without a response there is nothing to call free_string later, so the string is deleted
    // here.
    if (r == nullptr)
        delete text;
    return r;
}

// Queueing takes a reference of its own, so the caller's is dropped whether or not queueing
// worked, and the response lives until it has been sent. MHD_NO, also returned for a null
// response, makes the library close the connection.
int queue_and_release(MHD_Connection *connection, unsigned status, MHD_Response *r) {
    if (r == nullptr)
        return MHD_NO;
    const MHD_Result rc = MHD_queue_response(connection, status, r);
    MHD_destroy_response(r);
    return rc;
}

// A fresh answer for one request; no response that a request may change is
// ever shared.
int queue_text(MHD_Connection *connection, unsigned status, const char *body, bool close) {
    MHD_Response *r = static_response(body, plain_text);
    if (r != nullptr && close)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    return queue_and_release(connection, status, r);
}

// A request without Accept-Encoding gets plain text, since accepts() is false for a null header;
// so does one that says "gzip;q=0".
bool wants_gzip(MHD_Connection *connection) {
    return accepts(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                               MHD_HTTP_HEADER_ACCEPT_ENCODING),
                   "gzip");
}

// Why a raw request target is refused: a bad %-escape, or one for NUL.
const char *uri_fault(const char *uri) {
    // Walks the undecoded target, so an escaped percent sign is not read twice: in "%2500" the
    // escape is %25 and the two zeros after it are plain characters, which passes.
    for (const char *p = uri; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        // The order of the tests keeps the reads inside the string: if p[1] is the terminating NUL
        // it is no hex digit, and p[2] is not looked at. A target ending in "%4" fails on the
        // second test.
        if (!std::isxdigit(static_cast<unsigned char>(p[1])) || !std::isxdigit(static_cast<unsigned char>(p[2])))
            return "a bad %-escape in the request target";
        if (p[1] == '0' && p[2] == '0')
            return "%00 in the request target";
        // Skips the two digits; the loop's own step then moves past the percent sign's place.
        p += 2;
    }
    return nullptr;
}

// Counts the values of one header (case-insensitive name).
struct header_count {
    const char *name;
    unsigned count = 0;
    // The value of the last match, pointing into the library's request memory and so good for the
    // current request; null while count is 0.
    const char *value = nullptr;
};

MHD_Result count_header(void *cls, MHD_ValueKind /*kind*/, const char *key, const char *value) {
    auto *c = static_cast<header_count *>(cls);
    if (strcasecmp(key, c->name) == 0) {
        ++c->count;
        c->value = value;
    }
    // MHD_YES asks for the next header; stopping at the first match would hide duplicates from
    // framing_fault().
    return MHD_YES;
}

// The library's lookup function gives one value for a name, so the headers are walked to learn how
// often it occurs.
header_count count_of(MHD_Connection *connection, const char *name) {
    header_count c{name};
    MHD_get_connection_values(connection, MHD_HEADER_KIND, count_header, &c);
    return c;
}

// Why a request's framing is refused: this server takes no request bodies.
const char *framing_fault(MHD_Connection *connection) {
    if (count_of(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING).count != 0)
        return "a request body (Transfer-Encoding)";
    // No Content-Length, or a single one reading exactly "0", passes. The text is compared, not
    // its number, so "00" is refused, and two headers are refused even when both say 0.
    const header_count length = count_of(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length.count > 1)
        return "more than one Content-Length";
    if (length.count == 1 && std::string_view(length.value) != "0")
        return "a request body (Content-Length)";
    return nullptr;
}

// Making the message allocates and may throw in its turn. This runs inside guarded()'s handlers,
// which are noexcept, so a second exception would end the program; the message is given up
// instead.
void tell_internal_error(http_server *server, const char *what, const char *reason) noexcept {
    try {
        server->client_fault("internal error", std::string(what) + ": " + reason);
    } catch (...) {
    }
}

// Runs one of the server's handlers for a libmicrohttpd callback: nothing
// thrown may unwind through the library's C frames.
template <typename F> int guarded(http_server *server, MHD_Connection *connection, const char *what, F &&f) noexcept {
    // A caller that has a request to answer passes its connection and gets a 500 that closes it.
    // The others pass null, since their callbacks have nothing to answer, and ignore the result.
    try {
        return f();
    } catch (const std::exception &e) {
        tell_internal_error(server, what, e.what());
    } catch (...) {
        tell_internal_error(server, what, "unknown exception");
    }
    if (connection == nullptr)
        return MHD_NO;
    return queue_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error\n", true);
}

// libmicrohttpd's callbacks, each handing over to the server in `cls`.
MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url, const char *method,
                      const char * /*version*/, const char * /*upload_data*/, size_t *upload_size,
                      void **request_context) {
    // The URL serves as the text that names the place in the log if the handler throws.
    auto *server = static_cast<http_server *>(cls);
    return static_cast<MHD_Result>(guarded(server, connection, url, [&] {
        return server->on_request(connection, url, method, upload_size, request_context);
    }));
}

void *on_uri(void *cls, const char *uri, MHD_Connection *connection) {
    auto *server = static_cast<http_server *>(cls);
    // What is returned here becomes the request context that on_request() receives. It stays null
    // if the handler throws, and on_request() then finds the slot through the connection.
    void *context = nullptr;
    guarded(server, nullptr, "while reading a request target", [&] {
        context = server->on_uri(connection, uri);
        return MHD_YES;
    });
    return context;
}

void on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                   MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<http_server *>(cls);
    guarded(server, nullptr, "while opening or closing a connection", [&] {
        // opened() stores the slot in *socket_context and closed() gets it back. If opened()
        // threw, the pointer is still null, which closed() accepts.
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server->opened(connection, socket_context);
        else
            server->closed(*socket_context);
        return MHD_YES;
    });
}

void on_completed(void *cls, MHD_Connection *connection, void ** /*request_context*/,
                  MHD_RequestTerminationCode code) {
    auto *server = static_cast<http_server *>(cls);
    guarded(server, nullptr, "after an answer", [&] {
        // An answer sent to its end starts the wait for the next request; after other endings no
        // new deadline is set.
        if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK)
            server->answered(connection);
        return MHD_YES;
    });
}

// The 0 in the attribute tells the compiler that the arguments come as a va_list, so it checks the
// format string alone.
__attribute__((format(printf, 2, 0))) void on_library_message(void *cls, const char *format, va_list args) {
    char line[512];
    // Longer messages are cut to 511 characters and the terminating NUL. Line ends are then
    // stripped, because the text becomes part of a log line.
    std::vsnprintf(line, sizeof line, format, args);
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    auto *server = static_cast<http_server *>(cls);
    guarded(server, nullptr, "while logging", [&] {
        // Both forms are passed on: the format tells which kind of message it is, the line has
        // this occurrence's details.
        server->library_message(format, line);
        return MHD_YES;
    });
}

// The server whose certificate the handshakes take (the library keeps the
// session's own pointer for itself); one TLS server per process.
std::atomic<http_server *> tls_server{nullptr};

// GnuTLS calls this during a handshake to get the certificate and key. The pointers handed out
// still belong to the server, which is why replaced certificates are kept until stop().
int on_certificate(gnutls_session_t session, const gnutls_datum_t * /*req_ca_rdn*/, int /*nreqs*/,
                   const gnutls_pk_algorithm_t * /*pk_algos*/, int /*pk_algos_length*/, gnutls_pcert_st **pcert,
                   unsigned int *pcert_length, gnutls_privkey_t *key) {
    http_server *server = tls_server.load();
    if (server == nullptr)
        return -1;
    // Stays -1, which fails the handshake, if certificate_for() throws or has no certificate.
    int rc = -1;
    guarded(server, nullptr, "while choosing a certificate", [&] {
        void *chain = nullptr, *private_key = nullptr;
        rc = server->certificate_for(session, &chain, pcert_length, &private_key);
        *pcert = static_cast<gnutls_pcert_st *>(chain);
        *key = static_cast<gnutls_privkey_t>(private_key);
        return MHD_YES;
    });
    return rc;
}

// Fails the handshake when a client certificate is given and the CA does
// not vouch for it; none given is fine.
int verify_if_given(gnutls_session_t session) {
    unsigned count = 0;
    if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0)
        return 0;
    unsigned status = 0;
    // Two results count here: the return value says whether the check could be made, and status
    // holds the reasons for distrust. Both must be 0 for the certificate to pass.
    return gnutls_certificate_verify_peers2(session, &status) == 0 && status == 0 ? 0 : -1;
}

// Reads the q parameter from what follows the name in a list entry: ";q=0.5" gives 0.5, and no q
// gives 1. Other parameters, such as a version, are skipped, and if q is repeated the last one
// counts.
double entry_quality(std::string_view params) {
    double q = 1.0;
    while (!params.empty()) {
        const auto next = params.find(';');
        const std::string_view param = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
            // Copied because strtod needs a terminating NUL, which a view into the middle of the
            // header lacks.
            const std::string value(param.substr(2));
            char *end = nullptr;
            q = std::strtod(value.c_str(), &end);
            // Refuses an empty number, trailing characters and values outside 0 to 1. The form !(q
            // >= 0) also catches NaN, for which every comparison is false.
            if (end == value.c_str() || *end != '\0' || !(q >= 0) || q > 1)
                q = 0; // unparsable: not accepted
        }
    }
    return q;
}

// The quality of `token` and the position of the entry that gave it.
std::pair<double, std::size_t> quality_at(const char *header_value, std::string_view token) {
    // A missing header and a token without a matching entry both come out as quality 0.
    if (header_value == nullptr)
        return {0, 0};
    const auto slash = token.find('/');
    const std::string type_range =
        slash == std::string_view::npos ? std::string() : std::string(token.substr(0, slash)) + "/*";
    int best_rank = 0; // 3 exact, 2 type/*, 1 */* or *
    double best = 0;
    std::size_t at = 0, index = 0;
    std::string_view rest(header_value);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto semicolon = item.find(';');
        const std::string_view name = trim(item.substr(0, semicolon));
        const int rank = same_token(name, token)                                  ? 3
                         : !type_range.empty() && same_token(name, type_range)    ? 2
                         : name == "*/*" || (name == "*" && type_range.empty()) ? 1
                                                                                  : 0;
        // The most specific entry decides, not the highest quality: with "*;q=1, gzip;q=0" the
        // wildcard first gives gzip 1, then the exact name outranks it and the result is 0.
        // Between entries of equal rank the first stays, as the comparison is strict.
        if (rank > best_rank) {
            best_rank = rank;
            best = entry_quality(semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1));
            at = index;
        }
        ++index;
    }
    return {best, at};
}

} // namespace

// Drops the position, which matters to prefers_openmetrics() alone. A result of 0 means refused,
// not mentioned or no header.
double quality(const char *header_value, const char *token) { return quality_at(header_value, token).first; }

bool accepts(const char *header_value, const char *token) { return quality(header_value, token) > 0; }

bool prefers_openmetrics(const char *accept) {
    const auto [om, om_at] = quality_at(accept, "application/openmetrics-text");
    const auto [text, text_at] = quality_at(accept, "text/plain");
    return om > 0 && (om > text || (om == text && om_at < text_at));
}

namespace {

// True if the procfs at /proc, as this process's mount table shows it, hides
// other users' processes from this caller (hidepid= or subset=pid).
bool procfs_hides_processes() {
    // If the mount table cannot be read, nothing is known to be hidden and the answer is false.
    std::string mounts, why;
    if (!read_regular_file("/proc/self/mountinfo", 4 << 20, mounts, why))
        return false;
    bool hides = false;
    for (std::size_t start = 0; start < mounts.size();) {
        auto end = mounts.find('\n', start);
        if (end == std::string::npos)
            end = mounts.size();
        const std::string_view line(mounts.data() + start, end - start);
        // Moved on before the line is examined, so that the continue below goes to the next line.
        // After a last line without a newline, start ends up past the text and the loop stops.
        start = end + 1;
        // Fields: id, parent, device, root, mount point, ...; " - " then the type.
        const auto dash = line.find(" - proc ");
        // In "36 25 0:32 / /proc rw - proc proc rw,hidepid=2" the four skips remove "36", "25",
        // "0:32" and "/", leaving "/proc" in front. If no space is left, find gives npos, npos + 1
        // wraps to 0 and nothing is removed.
        std::string_view fields = line;
        for (int skip = 0; skip < 4 && !fields.empty(); ++skip)
            fields.remove_prefix(std::min(fields.size(), fields.find(' ') + 1));
        if (dash == std::string_view::npos || fields.substr(0, fields.find(' ')) != "/proc")
            continue;
        // Searches from the dash on, where the file system's own options stand, so that text in
        // the mount point or the mount flags cannot match.
        const std::string_view options = line.substr(dash);
        // The values 0 and off mean that nothing is hidden; another value counts as hiding.
        const bool hidepid = options.find("hidepid=") != std::string_view::npos &&
                             options.find("hidepid=0") == std::string_view::npos &&
                             options.find("hidepid=off") == std::string_view::npos;
        hides = hidepid || options.find("subset=pid") != std::string_view::npos; // the last mount wins
    }
    // Root sees the processes of other users whatever the mount says.
    return hides && geteuid() != 0;
}

} // namespace

// Gathers what this process cannot see of the host. start() logs it, and answer_metrics() reports
// it with each scrape so that low figures can be explained.
host_view survey_host_view() {
    host_view view;
    view.every_process = !procfs_hides_processes();
    for (const char *path : {"/proc/stat", "/proc/meminfo", "/proc/mounts", "/proc/diskstats", "/proc/net/dev",
                             "/proc/uptime", "/proc/loadavg", "/proc/sys/fs/file-nr", "/sys/devices/system/cpu"}) {
        if (access(path, R_OK) != 0)
            view.unreadable.emplace_back(path);
    }
    return view;
}

// One certificate chain with its private key, owned together. Copying is ruled out because two
// copies would release the same GnuTLS objects twice. The destructor releases each chain entry, so
// chain may hold only entries that were filled in.
struct http_server::certificate_set {
    std::vector<gnutls_pcert_st> chain;
    gnutls_privkey_t key = nullptr;
    certificate_set() = default;
    certificate_set(const certificate_set &) = delete;
    certificate_set &operator=(const certificate_set &) = delete;
    ~certificate_set() {
        for (auto &c : chain)
            gnutls_pcert_deinit(&c);
        if (key != nullptr)
            gnutls_privkey_deinit(key);
    }
};

// The parameter is moved from first, so the later initialisers read settings_ instead. That needs
// settings_ to be declared before tls_, checks_ and faults_, as members are initialised in order
// of declaration.
http_server::http_server(server_settings settings, sampler<cycle> &samples, metrics_source &metrics, host_view view)
    : settings_(std::move(settings)), tls_(settings_.web.tls_enabled()), samples_(samples), metrics_(metrics),
      view_(std::move(view)),
      checks_(settings_.web.users, settings_.limits.password_threads, settings_.limits.password_queue),
      faults_(settings_.limits.log_interval) {}

http_server::~http_server() { stop(); }

// Builds the new set completely before taking the lock: handshakes are not held up by the parsing,
// and a bad file leaves the certificate in service untouched. Both start() and reload_if_changed()
// come through here.
bool http_server::install_certificate(const tls_settings &tls, std::string &error) {
    auto set = std::make_unique<certificate_set>();
    // Wraps a string's bytes without copying them, so the string must last until the import is
    // done.
    const auto datum = [](const std::string &s) {
        return gnutls_datum_t{reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())),
                              static_cast<unsigned>(s.size())};
    };
    const gnutls_datum_t cert = datum(tls.cert_pem), key = datum(tls.key_pem);
    set->chain.resize(16);
    // Goes in as the room available, 16 certificates, and comes back as the number read; the
    // resize after the import cuts the chain to that.
    unsigned count = static_cast<unsigned>(set->chain.size());
    int rc = gnutls_pcert_list_import_x509_raw(set->chain.data(), &count, &cert, GNUTLS_X509_FMT_PEM, 0);
    if (rc < 0) {
        // Emptied so that the destructor does not release entries the failed import left unfilled.
        set->chain.clear();
        error = std::string("tls_server_config.cert_file: ") + gnutls_strerror(rc);
        return false;
    }
    set->chain.resize(count);
    gnutls_privkey_init(&set->key);
    rc = gnutls_privkey_import_x509_raw(set->key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0) {
        error = std::string("tls_server_config.key_file: ") + gnutls_strerror(rc);
        return false;
    }
    std::lock_guard lock(certificate_mutex_);
    // Added behind the older sets, not in place of them: a handshake may still be using the chain
    // and key of the set before.
    certificates_.push_back(std::move(set));
    return true;
}

// Hands out the newest set. The pointers stay good after the lock is released, because the sets
// are kept until stop() clears them, and a growing vector moves the unique_ptrs but not the sets
// they point to.
int http_server::certificate_for(void * /*session*/, void **pcert, unsigned *count, void **key) {
    std::lock_guard lock(certificate_mutex_);
    if (certificates_.empty())
        return -1;
    certificate_set &set = *certificates_.back();
    *pcert = set.chain.data();
    *count = static_cast<unsigned>(set.chain.size());
    *key = set.key;
    return 0;
}

// A daemon per listen point, each with the shared options and its own
// address or socket; none when one cannot start.
bool http_server::start_daemons(unsigned flags, std::vector<MHD_OptionItem> &options, std::string &error) {
    // The length without a listen point's own entries. Cutting back to it in each round removes
    // the address and end marker of the point before. The shared options apply to each daemon
    // separately: with 4 threads and two listen points, 8 threads serve.
    const std::size_t shared_options = options.size();
    for (const listen_point &point : settings_.listen) {
        options.resize(shared_options);
        unsigned point_flags = flags;
        if (point.socket >= 0) {
            // A socket that is already open is handed over as it is; otherwise the daemon binds
            // the address itself.
            options.push_back({MHD_OPTION_LISTEN_SOCKET, point.socket, nullptr});
        } else {
            // The option holds a pointer into settings_.listen, which the server keeps.
            options.push_back({MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr_storage *>(&point.address)});
            if (point.address.ss_family == AF_INET6)
                point_flags |= MHD_USE_IPv6;
        }
        options.push_back({MHD_OPTION_END, 0, nullptr});
        // The port argument is 0 because the socket or address option settles where to listen. The
        // first end marker closes the array, the last one closes the argument list of this call.
        MHD_Daemon *daemon = MHD_start_daemon(point_flags, 0, nullptr, nullptr, corvane::serve::on_request, this,
                                              MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
        if (daemon == nullptr) {
            error = tls() ? "cannot listen with this certificate and key (see above), or on this address"
                          : std::string("cannot listen on this address: ") + std::strerror(errno);
            // Either all points are served or none, so the daemons started in earlier rounds are
            // stopped again.
            for (MHD_Daemon *started : daemons_)
                MHD_stop_daemon(started);
            daemons_.clear();
            return false;
        }
        daemons_.push_back(daemon);
    }
    return true;
}

bool http_server::start(std::string &error) {
    // The page and the short answers below are made once and shared by the serving threads. They
    // must exist before the first daemon starts, as a request may come in at once, and stay
    // unchanged from then on.
    page_ = MHD_create_response_from_buffer(page_html_size, const_cast<char *>(page_html),
                                            MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(page_, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(page_, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(page_, "Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; "
                            "style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'");
    healthy_ = static_response("ok", plain_text);
    not_found_ = static_response("not found\n", plain_text);
    bad_method_ = static_response("only GET and HEAD are allowed\n", plain_text);
    MHD_add_response_header(bad_method_, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");

    const server_limits &limits = settings_.limits;
    // MHD_ALLOW_SUSPEND_RESUME is what permits authorize() to park a connection while its password
    // is checked.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (tls()) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            error = "this libmicrohttpd has no TLS support";
            return false;
        }
        if (!install_certificate(settings_.web.tls, error))
            return false;
        // Set before the daemons start, since on_certificate() fails handshakes for as long as it
        // finds no server here.
        tls_server = this;
        flags |= MHD_USE_TLS;
    }
    const auto timeout = static_cast<unsigned>(limits.request_timeout.count());
    // An entry has an integer and a pointer field: the callbacks here go into the integer one,
    // with this as the cls they get back. The logger comes first, so that it is in place when the
    // later options are processed.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(on_library_message), this},
        {MHD_OPTION_THREAD_POOL_SIZE, limits.threads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, limits.connections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.per_source, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, timeout, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.request_bytes), nullptr},
        {MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, nullptr},
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(corvane::serve::on_uri), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(on_connection), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(on_completed), this},
    };
    if (tls()) {
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(settings_.web.tls.priorities.c_str())});
        options.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, reinterpret_cast<void *>(on_certificate)});
        // The CA is passed on if clients are to be asked for certificates at all; how strictly is
        // set for each session in opened().
        if (settings_.web.tls.client_auth_type != client_auth::none)
            options.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char *>(settings_.web.tls.client_ca_pem.c_str())});
    }
    if (!start_daemons(flags, options, error))
        return false;
    // Remembers what is being served, so that reload_if_changed() installs a certificate when its
    // text really differs.
    served_cert_pem_ = settings_.web.tls.cert_pem;
    served_key_pem_ = settings_.web.tls.key_pem;
    for (const std::string &path : settings_.web.files) {
        file_state f{path};
        f.present = stat(path.c_str(), &f.st) == 0;
        watched_.push_back(f);
    }
    next_watch_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (!view_.every_process)
        log_line("/proc is mounted with hidepid= or subset=pid: this exporter cannot see every process, "
                 "so process and thread counts are low (corvane_sees_every_process 0)");
    for (const std::string &path : view_.unreadable)
        log_line("cannot read %s: figures from it are missing or zero (corvane_kernel_file_readable 0)",
                 path.c_str());
    // Started last: the thread uses watched_, next_watch_ and the served certificate's text
    // without a lock, so these must be complete before it runs.
    sweeper_ = std::thread([this] { sweep_expired(); });
    return true;
}

// The order matters: the sweeper goes first, so that no reload runs during the teardown; then the
// password checks, the daemons, and at last the responses and certificates that the daemons'
// threads were using.
void http_server::stop() {
    // Not joinable if start() failed or was not called, or if stop() has already run, as when the
    // destructor follows an explicit call.
    if (sweeper_.joinable()) {
        {
            // Set under the mutex the sweeper holds when it tests the flag, so the change cannot
            // slip in between its test and its wait.
            std::lock_guard lock(slots_mutex_);
            stopping_ = true;
        }
        sweeper_wake_.notify_all();
        sweeper_.join();
    }
    // Checks still waiting answer their suspended requests before the
    // daemon goes.
    checks_.stop();
    for (MHD_Daemon *daemon : daemons_)
        MHD_stop_daemon(daemon);
    daemons_.clear();
    faults_.flush(true);
    for (MHD_Response **r : {&page_, &healthy_, &not_found_, &bad_method_}) {
        if (*r != nullptr)
            MHD_destroy_response(*r);
        *r = nullptr;
    }
    http_server *self = this;
    // Clears the pointer if it still names this server; another server's entry is left alone.
    tls_server.compare_exchange_strong(self, nullptr);
    std::lock_guard lock(certificate_mutex_);
    certificates_.clear();
}

// The port really bound for listen point i, daemons_ being in the order of settings_.listen;
// useful when the configured port was 0 and the system chose one. Returns 0 if there is no such
// daemon.
std::uint16_t http_server::port(std::size_t i) const {
    if (i >= daemons_.size())
        return 0;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemons_[i], MHD_DAEMON_INFO_BIND_PORT);
    return info != nullptr ? info->port : 0;
}

// Sets up the slot that follows a connection from here to closed(), across the requests made on
// it.
void http_server::opened(MHD_Connection *connection, void **socket_context) {
    auto slot = std::make_unique<connection_slot>();
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // A duplicate, so that shutting it down can never hit a number the
    // library has closed and reused meanwhile.
    if (info != nullptr)
        slot->socket = fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
    const MHD_ConnectionInfo *address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (address != nullptr && address->client_addr != nullptr) {
        char host[INET6_ADDRSTRLEN] = "?";
        const socklen_t len = address->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        // Asks for the numeric form, so that no name lookup holds up the serving thread.
        getnameinfo(address->client_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        slot->source = host;
    }
    if (tls()) {
        const MHD_ConnectionInfo *tls_info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        if (tls_info != nullptr && tls_info->tls_session != nullptr) {
            auto *session = static_cast<gnutls_session_t>(tls_info->tls_session);
            // Chosen for each session here, since it must be settled before the handshake. The two
            // request modes let a client go on without a certificate, the two require modes do
            // not. The modes with verify in their name also check the certificate against the CA.
            switch (settings_.web.tls.client_auth_type) {
            case client_auth::none: break;
            case client_auth::request: gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST); break;
            case client_auth::require_any: gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE); break;
            case client_auth::verify_if_given:
                gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
                gnutls_session_set_verify_function(session, verify_if_given);
                break;
            case client_auth::require_and_verify:
                gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
                // The null host name limits the check to the chain and its validity; no name in
                // the client's certificate is compared.
                gnutls_session_set_verify_cert(session, nullptr, 0);
                break;
            }
        }
    }
    // The time allowed for the first request's header to arrive in full.
    slot->deadline = std::chrono::steady_clock::now() + settings_.limits.header_timeout;
    std::lock_guard lock(slots_mutex_);
    // From here on the sweeper can see the slot. Ownership then passes to the library's socket
    // context, and closed() deletes it.
    slots_.insert(slot.get());
    *socket_context = slot.release();
}

void http_server::closed(void *socket_context) {
    auto *slot = static_cast<connection_slot *>(socket_context);
    if (slot == nullptr)
        return;
    {
        // Taken out under the lock before it is closed and deleted: the sweeper holds the same
        // lock while it walks the slots, so it cannot meet one that is gone.
        std::lock_guard lock(slots_mutex_);
        slots_.erase(slot);
    }
    if (slot->socket >= 0)
        close(slot->socket);
    delete slot;
}

// Runs once for a request, when its target has been read and before its headers are handled. A
// connection kept open carries several requests on one slot, so what the last one left, its
// password verdict included, is reset here.
void *http_server::on_uri(MHD_Connection *connection, const char *uri) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr)
        return nullptr;
    auto *slot = static_cast<connection_slot *>(info->socket_context);
    slot->headers_seen = false;
    // Just noted here, as no answer can be queued from this callback; on_request() refuses the
    // request.
    slot->uri_fault = uri_fault(uri);
    slot->auth = unchecked;
    // The library runs out of request memory on many query parameters
    // before this server sees the request, and then never answers: such a
    // connection is closed at the next sweep.
    const char *query = std::strchr(uri, '?');
    // Counts separators, not parameters: 64 ampersands separate 65 parameters, hence "more than"
    // in the message.
    if (query != nullptr && std::count(query, query + std::strlen(query), '&') >= max_query_parameters) {
        client_fault(slot->source, "more than " + std::to_string(max_query_parameters) +
                                       " query parameters: connection closed");
        std::lock_guard lock(slots_mutex_);
        // A deadline of now has passed by the sweeper's next round, at most about 250 ms away. The
        // sweeper reads deadlines under slots_mutex_, so they are written under it too.
        slot->deadline = std::chrono::steady_clock::now();
    }
    return slot;
}

void http_server::answered(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr)
        return;
    auto *slot = static_cast<connection_slot *>(info->socket_context);
    std::lock_guard lock(slots_mutex_);
    // Replaces the "no deadline" that on_request() set when the header was in: an idle client now
    // has request_timeout to send its next request.
    slot->deadline = std::chrono::steady_clock::now() + settings_.limits.request_timeout;
}

void http_server::library_message(const char *format, const char *line) {
    // Most of the library's messages are about a client; like ones are
    // summed up per interval.
    std::string_view kind(format);
    while (!kind.empty() && (kind.back() == '\n' || kind.back() == '\r'))
        kind.remove_suffix(1); // the summary line is one line too
    // The key is the format, not the finished line, so messages that differ in their arguments
    // alone count as the same kind.
    faults_.report(std::string("libmicrohttpd: ").append(kind), line);
}

// The source is the key, so different faults of one client are grouped together. The source
// "internal error" appears without the word "client" in front.
void http_server::client_fault(const std::string &source, const std::string &what) {
    // The exporter's own faults come by here too, summed up alike.
    faults_.report(source, (source == "internal error" ? "" : "client ") + source + ": " + what);
}

// The library's own timeout counts from the last byte received, so a client
// that sends one byte a second would never reach it; this one counts from
// the connection (a whole request header within header_timeout) or its last
// answer (the next within request_timeout).
void http_server::sweep_expired() {
    std::unique_lock lock(slots_mutex_);
    for (;;) {
        // Wakes every 250 ms, so a connection may outlive its deadline by about that much. An
        // early wake-up does no harm, as the round works from the clock.
        sweeper_wake_.wait_for(lock, std::chrono::milliseconds(250));
        if (stopping_)
            break;
        const auto now = std::chrono::steady_clock::now();
        // After a crowd of clients has left, hand the memory their
        // connections and answers took back to the system.
        peak_slots_ = std::max(peak_slots_, slots_.size());
        // With a peak of 100 connections the memory is given back once 36 or fewer remain, and the
        // peak then restarts from that number. The gap of 64 keeps small ups and downs from
        // causing a trim each round.
        if (peak_slots_ >= slots_.size() + 64) {
            malloc_trim(0);
            peak_slots_ = slots_.size();
        }
        for (connection_slot *slot : slots_) {
            // A deadline of time_point::max(), set while a request is being answered, is not
            // reached. The shut flag keeps a slot from being shut down again in each round until
            // the library has closed it.
            if (!slot->shut && slot->socket >= 0 && now >= slot->deadline) {
                // Shut down, not closed: this acts on the connection itself, though slot->socket
                // is a duplicate descriptor. The library's thread then sees the end of the stream,
                // ends the connection and calls closed().
                shutdown(slot->socket, SHUT_RDWR);
                slot->shut = true;
            }
        }
        // Logging and reading files can take time, and the serving threads need this mutex for
        // their requests, so it is released meanwhile.
        lock.unlock();
        faults_.flush();
        if (now >= next_watch_) {
            next_watch_ = now + std::chrono::seconds(1);
            reload_if_changed();
        }
        lock.lock();
    }
}

// Re-reads the web config when it or a file it names has changed: users,
// certificate and key take effect at once; the rest of the TLS settings at
// the next start.
void http_server::reload_if_changed() {
    if (settings_.web_config_path.empty())
        return;
    bool changed = false;
    // Goes through the whole list without stopping at the first change, so that the stored state
    // of each file is brought up to date. As this happens before loading, a broken config is
    // reported once for a change and not every second.
    for (file_state &f : watched_) {
        struct stat st{};
        const bool present = stat(f.path.c_str(), &st) == 0;
        // The inode catches a file replaced by renaming another over it, even when size and time
        // are equal. A file that appears or vanishes counts as changed too.
        if (present != f.present || st.st_mtim.tv_sec != f.st.st_mtim.tv_sec ||
            st.st_mtim.tv_nsec != f.st.st_mtim.tv_nsec || st.st_size != f.st.st_size || st.st_ino != f.st.st_ino)
            changed = true;
        f.present = present;
        f.st = st;
    }
    if (!changed)
        return;
    web_config fresh;
    std::string error;
    if (!load_web_config(settings_.web_config_path, fresh, error)) {
        log_line("%s; still serving with the settings read before", error.c_str());
        return;
    }
    // The new config may name other files, so the list is built afresh. That is done before the
    // TLS comparison: files named by a config that is then turned down are watched as well.
    std::vector<file_state> watched;
    for (const std::string &path : fresh.files) {
        file_state f{path};
        f.present = stat(path.c_str(), &f.st) == 0;
        watched.push_back(f);
    }
    watched_ = std::move(watched);
    const tls_settings &now = settings_.web.tls;
    // Compared with the settings from the start, which a reload leaves as they are. On a
    // difference nothing of the new config is used, not even its users; undoing the TLS change in
    // the file makes the next reload pass.
    if (fresh.tls_enabled() != tls() || fresh.tls.priorities != now.priorities ||
        fresh.tls.client_ca_pem != now.client_ca_pem || fresh.tls.client_auth_type != now.client_auth_type) {
        log_line("%s: TLS switched on or off, or its versions, suites, curves or client checks changed: "
                 "that takes a restart; still serving with the settings read before",
                 settings_.web_config_path.c_str());
        return;
    }
    for (const std::string &warning : fresh.warnings)
        log_line("%s: %s", settings_.web_config_path.c_str(), warning.c_str());
    // The certificate comes before the users: if it cannot be installed, the function returns with
    // the old users still in force, so certificate and users are not taken from different
    // readings.
    if (tls() && (fresh.tls.cert_pem != served_cert_pem_ || fresh.tls.key_pem != served_key_pem_)) {
        if (!install_certificate(fresh.tls, error)) {
            log_line("%s: %s; still serving the certificate read before", settings_.web_config_path.c_str(),
                     error.c_str());
            return;
        }
        served_cert_pem_ = fresh.tls.cert_pem;
        served_key_pem_ = fresh.tls.key_pem;
    }
    // Counted now because the next line moves the users away.
    const std::size_t users = fresh.users.size();
    // Passwords remembered as good stop counting for users whose hash has changed.
    checks_.set_users(std::move(fresh.users));
    log_line("%s: read again: %zu user(s)%s", settings_.web_config_path.c_str(), users,
             tls() ? ", certificate and key" : "");
}

// Method names are compared with their case, as HTTP defines them. HEAD takes the same path as
// GET, and the library leaves out the body.
bool http_server::method_allowed(const char *method) {
    return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

// Logs the reason and sends it as the body. The connection is closed because the request's body
// stays unread, and its bytes would otherwise be taken for the next request.
int http_server::refuse(MHD_Connection *connection, const connection_slot &slot, unsigned status, const char *why) {
    client_fault(slot.source, why);
    const std::string body = std::string(why) + "\n";
    MHD_Response *r = owned_response(body);
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, plain_text);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    return queue_and_release(connection, status, r);
}

int http_server::on_request(MHD_Connection *connection, const char *url, const char *method,
                            std::size_t *upload_size, void **request_context) {
    // Normally the slot that on_uri() returned; the lookup below serves when that callback gave
    // back null.
    auto *slot = static_cast<connection_slot *>(*request_context);
    if (slot == nullptr) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info == nullptr || info->socket_context == nullptr)
            return MHD_NO;
        slot = static_cast<connection_slot *>(info->socket_context);
        *request_context = slot;
    }
    // The first call brings the headers: a request with a body, framing or
    // a target this server does not take is refused at once and the
    // connection closed. Other methods get 405 at once too, their body
    // unread (the library then closes the connection); GET and HEAD are
    // answered on a later call, since answering on the first would close
    // the connection as well.
    if (!slot->headers_seen) {
        // Marks the first call as done; the library calls again for the same request, and so does
        // a resumed connection after its password check.
        slot->headers_seen = true;
        {
            // The whole header is in: no deadline until it is answered (a
            // password check may take a while; the library times out a
            // client that stops reading the answer).
            std::lock_guard lock(slots_mutex_);
            slot->deadline = std::chrono::steady_clock::time_point::max();
        }
        if (slot->uri_fault != nullptr)
            return refuse(connection, *slot, MHD_HTTP_BAD_REQUEST, slot->uri_fault);
        if (const char *fault = framing_fault(connection))
            return refuse(connection, *slot, MHD_HTTP_BAD_REQUEST, fault);
        if (!method_allowed(method))
            return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, bad_method_);
        // MHD_YES without a queued answer tells the library to go on and call again.
        return MHD_YES;
    }
    // Setting the size to 0 reports the data as consumed; it is thrown away.
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    return answer(connection, *slot, url);
}

// Whether the request may go on: sets `allowed` and returns MHD_YES, or
// suspends the connection while a checker thread hashes the password, or
// queues a refusal.
int http_server::authorize(MHD_Connection *connection, connection_slot &slot, bool &allowed_out) {
    // A caller that gets MHD_YES with this still false has nothing to do: the request is waiting,
    // or its refusal is queued.
    allowed_out = false;
    // Entered anew after each resume, so the slot's state decides where to go on. A request not
    // yet checked takes the default branch.
    switch (slot.auth.load()) {
    case allowed: allowed_out = true; return MHD_YES;
    case pending: return MHD_YES; // woken before its check ended: wait on
    case busy:
        client_fault(slot.source, "too many password checks waiting: 503");
        return queue_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many password checks at once\n", true);
    case denied: break;
    default: {
        // Wiped when this block is left, whichever way that happens.
        credentials c;
        const char *header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        if (parse_basic_authorization(header, c)) {
            // A password that matched before is let through at once, without suspending the
            // connection or hashing again.
            if (checks_.known_good(c)) {
                slot.auth = allowed;
                allowed_out = true;
                return MHD_YES;
            }
            // These steps must keep their order. The checker may finish before submit() returns,
            // so pending set afterwards would overwrite its verdict, and a resume must find the
            // connection already suspended.
            slot.auth = pending;
            MHD_suspend_connection(connection);
            const bool queued = checks_.submit(c, [connection, &slot](bool ok) {
                // The verdict is stored before the resume, since a serving thread may enter
                // authorize() right after it. The slot must not be touched after the resume; until
                // then it stays valid, as the library does not close a suspended connection.
                slot.auth = ok ? allowed : denied;
                MHD_resume_connection(connection);
            });
            // When submit() refuses, it does not call the function given to it, so the one resume
            // that belongs to the suspend is done here. The next call then finds busy and answers
            // 503.
            if (!queued) {
                slot.auth = busy;
                MHD_resume_connection(connection);
            }
            return MHD_YES;
        }
        break;
    }
    }
    // Reached for a wrong password and for a missing or unreadable header alike; requests turned
    // away as busy are not counted.
    ++auth_refused_;
    MHD_Response *r = static_response("unauthorized\n", plain_text); // fresh: the challenge is added to it
    if (r == nullptr)
        return MHD_NO;
    const MHD_Result rc = MHD_queue_basic_auth_fail_response(connection, realm, r);
    MHD_destroy_response(r);
    return rc;
}

int http_server::answer(MHD_Connection *connection, connection_slot &slot, const char *url) {
    const std::string_view path(url);
    // Answered before the password check, so a health probe needs no user.
    if (path == "/healthz")
        return MHD_queue_response(connection, MHD_HTTP_OK, healthy_);
    if (checks_.enabled()) {
        bool allowed_now = false;
        const int rc = authorize(connection, slot, allowed_now);
        // The check covers the unknown paths as well: without a password they get 401, not 404.
        if (!allowed_now)
            return rc;
    }
    if (path == "/metrics")
        return answer_metrics(connection);
    if (path == "/snapshot.json")
        return answer_json(connection);
    if (path == "/")
        return MHD_queue_response(connection, MHD_HTTP_OK, page_);
    return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, not_found_);
}

// Takes null for the case that there is no cycle at all; the reason is added when the cycle has
// one.
int http_server::answer_failure(MHD_Connection *connection, const cycle *c) {
    std::string text = "sampling failed";
    if (c != nullptr && !c->error.empty())
        text += ": " + c->error;
    MHD_Response *r = owned_response(text + "\n");
    if (r != nullptr)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, plain_text);
    return queue_and_release(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, r);
}

namespace {

// The collect[] and exclude[] arguments of a request, as node_exporter
// takes them.
struct selection_arguments {
    // Views into the library's request memory, so they must be used up before the request ends;
    // answer_metrics() does so within one call.
    std::vector<std::string_view> collect, exclude;
};

MHD_Result add_argument(void *context, MHD_ValueKind /*kind*/, const char *key, const char *value) {
    auto *args = static_cast<selection_arguments *>(context);
    // An argument without "=" has a null value and is passed over.
    if (value == nullptr)
        return MHD_YES;
    // Repeated arguments add up in the order given, and other names are ignored.
    if (std::strcmp(key, "collect[]") == 0)
        args->collect.emplace_back(value);
    else if (std::strcmp(key, "exclude[]") == 0)
        args->exclude.emplace_back(value);
    return MHD_YES;
}

} // namespace

int http_server::answer_metrics(MHD_Connection *connection) {
    // Counted before the arguments are checked, so a request refused with 400 is in the total too.
    // The local copy is the number this answer reports, whatever other threads add meanwhile.
    const std::uint64_t scrapes = ++scrapes_;
    selection_arguments args;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, add_argument, &args);
    metrics::collector_set which = 0;
    std::string problem;
    // On failure, problem holds the reason, which goes to the client as the body of a 400.
    if (!metrics::select_collectors(metrics_.enabled(), args.collect, args.exclude, which, problem)) {
        MHD_Response *r = owned_response(problem + "\n");
        if (r != nullptr)
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, plain_text);
        return queue_and_release(connection, MHD_HTTP_BAD_REQUEST, r);
    }
    const auto format =
        prefers_openmetrics(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT))
            ? tool::metrics_format::openmetrics
            : tool::metrics_format::prometheus;

    // The shared pointer keeps this text alive until the answer is built, even if a newer one
    // takes its place meanwhile.
    const std::shared_ptr<const compressible_text> head = metrics_.get(which, format);
    // The server's own figures, after the collectors' and the exporter's.
    std::string tail;
    metrics::exposition_writer own(tail, format);
    own.family(metrics::family_id::corvane_scrapes_total);
    own.sample(scrapes);
    own.family(metrics::family_id::corvane_collector_scrapes_total);
    own.sample(metrics_.scrapes());
    own.family(metrics::family_id::corvane_sees_every_process);
    own.sample(std::uint64_t{view_.every_process ? 1U : 0U});
    own.family(metrics::family_id::corvane_kernel_files_unreadable);
    own.sample(std::uint64_t{view_.unreadable.size()});
    // Must come after the last sample, because nothing may follow the end mark of an OpenMetrics
    // text.
    tool::append_end(format, tail);

    const bool gzip = wants_gzip(connection);
    // The tail differs from request to request, so head and tail are compressed together each
    // time; the head's own stored gzip form serves for an empty tail.
    MHD_Response *r = owned_response(gzip ? gzip_with_tail(*head, tail) : head->text() + tail);
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                            format == tool::metrics_format::openmetrics ? openmetrics_type : prometheus_type);
    // The format depends on Accept and the coding on Accept-Encoding, so a cache has to tell
    // answers apart by both.
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT ", " MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (gzip)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    return queue_and_release(connection, MHD_HTTP_OK, r);
}

int http_server::answer_json(MHD_Connection *connection) {
    // A shared pointer to one cycle, so the text and its gzip form below come from the same sample
    // even if another is taken meanwhile.
    auto c = samples_.get();
    if (c == nullptr || !c->ok)
        return answer_failure(connection, c.get());
    const bool gzip = wants_gzip(connection);
    MHD_Response *r;
    if (gzip) {
        // With no tail this copies the cycle's stored gzip form, so the compression is done once
        // for a cycle, however many clients ask.
        r = owned_response(gzip_with_tail(c->json, {}));
    } else {
        // Stays valid when c is moved from below: the pointer changes hands, while the cycle that
        // holds the text stays where it is.
        const std::string &text = c->json.text();
        auto *keep = new std::shared_ptr<const cycle>(std::move(c)); // the text lives in the cycle
        // Sends the cycle's text without copying it. The response holds its own share of the
        // cycle, and free_cycle() drops that when the response is destroyed.
        r = MHD_create_response_from_buffer_with_free_callback_cls(text.size(), const_cast<char *>(text.data()),
                                                                   free_cycle, keep);
        if (r == nullptr)
            delete keep;
    }
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    // Each answer shows one moment's sample, so caches are told not to keep it.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (gzip)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    return queue_and_release(connection, MHD_HTTP_OK, r);
}

} // namespace corvane::serve
