// The exporter's HTTP side, served by libmicrohttpd: routes, access control,
// content negotiation, and limits on what one client may hold.
#pragma once

#include "basic_auth.h"
#include "exposition.h"
#include "log.h"
#include "metrics_source.h"
#include "sampler.h"
#include "web_config.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;
struct MHD_OptionItem;

namespace corvane::serve {

struct server_limits {
    unsigned connections = 1000;   // open connections at once
    unsigned per_source = 64;      // open connections from one address
    unsigned threads = 2;          // polling threads, each serving many connections
    std::size_t request_bytes = 16384; // request line and headers of one request
    std::chrono::seconds header_timeout{2};  // to send a whole request header after connecting
    std::chrono::seconds request_timeout{5}; // to send the next request after an answer
    unsigned password_threads = 2;  // bcrypt checks at once
    std::size_t password_queue = 64; // checks waiting for one of those; more get 503
    std::chrono::seconds log_interval{10}; // client faults: one line per source per interval
};

// Where the server answers: an address it binds, or a socket that listens
// already (handed over by systemd).
struct listen_point {
    sockaddr_storage address{};
    socklen_t address_len = 0;
    int socket = -1;
};

struct server_settings {
    std::vector<listen_point> listen; // one daemon each
    server_limits limits;
    web_config web;
    std::string web_config_path; // re-read when it or a file it names changes
};

// What the exporter cannot see of the host, found at start-up.
struct host_view {
    bool every_process = true;          // false under hidepid= or subset=pid
    std::vector<std::string> unreadable; // kernel files the library reads but cannot open
};
host_view survey_host_view();

class http_server {
public:
    // /metrics comes from `metrics`, /snapshot.json from `samples`.
    http_server(server_settings settings, sampler<cycle> &samples, metrics_source &metrics, host_view view = {});
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    // Binds and starts serving; false with `error` set when it cannot.
    bool start(std::string &error);
    void stop();
    // The port of the i-th listen point, as bound.
    std::uint16_t port(std::size_t i = 0) const;
    bool tls() const { return tls_; }

    // One open connection, the state of its request, and the time by which
    // it must have sent its next request header.
    struct connection_slot {
        int socket = -1; // our duplicate of the connection's socket
        std::string source; // the client's address, numeric
        std::chrono::steady_clock::time_point deadline;
        bool shut = false;
        // The request at hand.
        bool headers_seen = false;
        const char *uri_fault = nullptr; // why its raw URI is refused
        std::atomic<int> auth{0};        // an auth_state
    };

    static bool method_allowed(const char *method); // GET and HEAD

    // Entry points for libmicrohttpd's callbacks; none of them throws.
    int on_request(MHD_Connection *connection, const char *url, const char *method, std::size_t *upload_size,
                   void **request_context);
    void *on_uri(MHD_Connection *connection, const char *uri);
    void opened(MHD_Connection *connection, void **socket_context);
    void closed(void *socket_context);
    void answered(MHD_Connection *connection);
    void library_message(const char *format, const char *line);
    int certificate_for(void *session, void **pcert, unsigned *count, void **key);
    void client_fault(const std::string &source, const std::string &what);

private:
    struct certificate_set; // a certificate chain and key as GnuTLS takes them
    int answer(MHD_Connection *connection, connection_slot &slot, const char *url);
    int answer_metrics(MHD_Connection *connection);
    int answer_json(MHD_Connection *connection);
    static int answer_failure(MHD_Connection *connection, const cycle *c);
    int refuse(MHD_Connection *connection, const connection_slot &slot, unsigned status, const char *why);
    int authorize(MHD_Connection *connection, connection_slot &slot, bool &allowed);
    bool start_daemons(unsigned flags, std::vector<MHD_OptionItem> &options, std::string &error);
    void sweep_expired();
    void reload_if_changed();
    bool install_certificate(const tls_settings &tls, std::string &error);

    const server_settings settings_; // as read at start-up
    const bool tls_;
    sampler<cycle> &samples_;
    metrics_source &metrics_;
    host_view view_;
    password_checks checks_;
    fault_log faults_;
    std::vector<MHD_Daemon *> daemons_;
    std::atomic<std::uint64_t> scrapes_{0};
    std::atomic<std::uint64_t> auth_refused_{0};

    MHD_Response *page_ = nullptr;
    MHD_Response *healthy_ = nullptr;
    MHD_Response *not_found_ = nullptr;
    MHD_Response *bad_method_ = nullptr;

    std::mutex certificate_mutex_;
    std::list<std::unique_ptr<certificate_set>> certificates_; // the last one serves; all live until stop
    struct file_state {
        std::string path;
        struct stat st{};
        bool present = false;
    };
    std::vector<file_state> watched_; // these three: the sweeper thread's only
    std::string served_cert_pem_, served_key_pem_;
    std::chrono::steady_clock::time_point next_watch_;

    std::mutex slots_mutex_;
    std::unordered_set<connection_slot *> slots_;
    std::size_t peak_slots_ = 0; // most open connections since memory was last trimmed
    std::condition_variable sweeper_wake_;
    bool stopping_ = false;
    std::thread sweeper_;
};

// The quality (0 to 1) an Accept or Accept-Encoding value gives `token`,
// from its most specific matching entry (type/*, */* and * count for types
// and codings); 0 when none matches.
double quality(const char *header_value, const char *token);

// True if an Accept or Accept-Encoding value lists `token` (case-insensitive)
// with a quality above zero.
bool accepts(const char *header_value, const char *token);

// True if an Accept value gives OpenMetrics a higher quality than the text
// format (on a tie, whichever it lists first).
bool prefers_openmetrics(const char *accept);

} // namespace corvane::serve
