// The exporter's HTTP side, served by libmicrohttpd: routes, access control,
// content negotiation, and limits on what one client may hold.
#pragma once

#include "basic_auth.h"
#include "exposition.h"
#include "sampler.h"
#include "web_config.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

namespace corvane::serve {

struct server_limits {
    unsigned connections = 1000;   // open connections at once
    unsigned threads = 2;          // polling threads, each serving many connections
    std::size_t request_bytes = 16384; // request line and headers of one request
    std::chrono::seconds request_timeout{5}; // to send a request, from connect or the last answer
};

struct server_settings {
    sockaddr_storage address{};
    socklen_t address_len = 0;
    server_limits limits;
    web_config web;
};

class http_server {
public:
    http_server(server_settings settings, sampler<cycle> &samples);
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    // Binds and starts serving; false with `error` set when it cannot.
    bool start(std::string &error);
    void stop();
    std::uint16_t port() const;
    bool tls() const { return !settings_.web.cert_pem.empty(); }

    // One open connection and the time by which it must have sent its next request.
    struct connection_slot {
        int socket = -1; // our duplicate of the connection's socket
        std::chrono::steady_clock::time_point deadline;
        bool shut = false;
    };

    static bool method_allowed(const char *method); // GET and HEAD

    // Entry points for libmicrohttpd's callbacks.
    int answer(MHD_Connection *connection, const char *url, const char *method);
    void opened(MHD_Connection *connection, void **socket_context);
    void closed(void *socket_context);
    void answered(MHD_Connection *connection);

private:
    int answer_metrics(MHD_Connection *connection);
    int answer_json(MHD_Connection *connection);
    static int answer_failure(MHD_Connection *connection, const cycle *c);
    bool authorized(MHD_Connection *connection) const;
    void sweep_expired();

    server_settings settings_;
    sampler<cycle> &samples_;
    basic_auth auth_;
    MHD_Daemon *daemon_ = nullptr;
    std::atomic<std::uint64_t> scrapes_{0};

    MHD_Response *page_ = nullptr;
    MHD_Response *healthy_ = nullptr;
    MHD_Response *not_found_ = nullptr;
    MHD_Response *bad_method_ = nullptr;
    MHD_Response *unauthorized_ = nullptr;

    std::mutex slots_mutex_;
    std::unordered_set<connection_slot *> slots_;
    std::size_t peak_slots_ = 0; // most open connections since memory was last trimmed
    std::condition_variable sweeper_wake_;
    bool stopping_ = false;
    std::thread sweeper_;
};

// True if an Accept or Accept-Encoding value lists `token` (case-insensitive)
// with a quality above zero.
bool accepts(const char *header_value, const char *token);

} // namespace corvane::serve
