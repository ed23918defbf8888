#include "http_server.h"

#include "log.h"
#include "page.h"

#include <microhttpd.h>

#include <fcntl.h>
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace corvane::serve {
namespace {

constexpr const char *prometheus_type = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char *openmetrics_type = "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr const char *realm = "corvane";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool same_token(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

MHD_Response *static_response(const char *body, const char *content_type) {
    MHD_Response *r = MHD_create_response_from_buffer(std::strlen(body), const_cast<char *>(body),
                                                      MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    return r;
}

void free_string(void *p) { delete static_cast<std::string *>(p); }
void free_cycle(void *p) { delete static_cast<std::shared_ptr<const cycle> *>(p); }

MHD_Response *owned_response(std::string body) {
    auto *text = new std::string(std::move(body));
    return MHD_create_response_from_buffer_with_free_callback_cls(text->size(), text->data(),
                                                                  free_string, text);
}

int queue_and_release(MHD_Connection *connection, unsigned status, MHD_Response *r) {
    if (r == nullptr)
        return MHD_NO;
    const MHD_Result rc = MHD_queue_response(connection, status, r);
    MHD_destroy_response(r);
    return rc;
}

bool wants_gzip(MHD_Connection *connection) {
    return accepts(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                               MHD_HTTP_HEADER_ACCEPT_ENCODING),
                   "gzip");
}

// libmicrohttpd's callbacks, each handing over to the server in `cls`.
MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url, const char *method,
                      const char * /*version*/, const char * /*upload_data*/, size_t *upload_size,
                      void **request_context) {
    auto *server = static_cast<http_server *>(cls);
    // The first call brings the headers. Other methods are refused at once,
    // their body unread (the library then closes the connection); GET and
    // HEAD are answered on a later call, once any body has been skipped,
    // since answering on the first would also close the connection.
    static int headers_seen;
    if (*request_context == nullptr) {
        if (!http_server::method_allowed(method))
            return static_cast<MHD_Result>(server->answer(connection, url, method));
        *request_context = &headers_seen;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    return static_cast<MHD_Result>(server->answer(connection, url, method));
}

void on_connection(void *cls, MHD_Connection *connection, void **socket_context,
                   MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<http_server *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        server->opened(connection, socket_context);
    else
        server->closed(*socket_context);
}

void on_completed(void *cls, MHD_Connection *connection, void ** /*request_context*/,
                  MHD_RequestTerminationCode code) {
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK)
        static_cast<http_server *>(cls)->answered(connection);
}

__attribute__((format(printf, 2, 0))) void on_library_message(void * /*cls*/, const char *format,
                                                             va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    log_line("%s", line);
}

} // namespace

bool accepts(const char *header_value, const char *token) {
    if (header_value == nullptr)
        return false;
    std::string_view rest(header_value);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto semicolon = item.find(';');
        if (!same_token(trim(item.substr(0, semicolon)), token))
            continue;
        double quality = 1.0;
        for (auto params = semicolon == std::string_view::npos ? std::string_view()
                                                                : item.substr(semicolon + 1);
             !params.empty();) {
            const auto next = params.find(';');
            const std::string_view param = trim(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
            if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                const std::string value(param.substr(2));
                char *end = nullptr;
                quality = std::strtod(value.c_str(), &end);
                if (end == value.c_str())
                    quality = 0; // unparsable: not accepted
            }
        }
        if (quality > 0)
            return true;
    }
    return false;
}

http_server::http_server(server_settings settings, sampler<cycle> &samples)
    : settings_(std::move(settings)), samples_(samples), auth_(settings_.web.users) {}

http_server::~http_server() { stop(); }

bool http_server::start(std::string &error) {
    page_ = MHD_create_response_from_buffer(page_html_size, const_cast<char *>(page_html),
                                            MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(page_, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(page_, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(page_, "Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; "
                            "style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'");
    healthy_ = static_response("ok", "text/plain; charset=utf-8");
    not_found_ = static_response("not found\n", "text/plain; charset=utf-8");
    bad_method_ = static_response("only GET and HEAD are allowed\n", "text/plain; charset=utf-8");
    MHD_add_response_header(bad_method_, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    unauthorized_ = static_response("unauthorized\n", "text/plain; charset=utf-8");

    const server_limits &limits = settings_.limits;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (settings_.address.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    if (tls()) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            error = "this libmicrohttpd has no TLS support";
            return false;
        }
        flags |= MHD_USE_TLS;
    }
    const auto timeout = static_cast<unsigned>(limits.request_timeout.count());
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(on_library_message), nullptr},
        {MHD_OPTION_SOCK_ADDR, 0, &settings_.address},
        {MHD_OPTION_THREAD_POOL_SIZE, limits.threads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, limits.connections, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, timeout, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.request_bytes), nullptr},
        {MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(on_connection), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(on_completed), this},
    };
    if (tls()) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, settings_.web.cert_pem.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, settings_.web.key_pem.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, on_request, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = tls() ? "cannot listen with this certificate and key (see above), or on this address"
                      : std::string("cannot listen on this address: ") + std::strerror(errno);
        return false;
    }
    sweeper_ = std::thread([this] { sweep_expired(); });
    return true;
}

void http_server::stop() {
    if (sweeper_.joinable()) {
        {
            std::lock_guard lock(slots_mutex_);
            stopping_ = true;
        }
        sweeper_wake_.notify_all();
        sweeper_.join();
    }
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    for (MHD_Response **r : {&page_, &healthy_, &not_found_, &bad_method_, &unauthorized_}) {
        if (*r != nullptr)
            MHD_destroy_response(*r);
        *r = nullptr;
    }
}

std::uint16_t http_server::port() const {
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info != nullptr ? info->port : 0;
}

void http_server::opened(MHD_Connection *connection, void **socket_context) {
    auto *slot = new connection_slot;
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // A duplicate, so that shutting it down can never hit a number the
    // library has closed and reused meanwhile.
    if (info != nullptr)
        slot->socket = fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
    slot->deadline = std::chrono::steady_clock::now() + settings_.limits.request_timeout;
    *socket_context = slot;
    std::lock_guard lock(slots_mutex_);
    slots_.insert(slot);
}

void http_server::closed(void *socket_context) {
    auto *slot = static_cast<connection_slot *>(socket_context);
    if (slot == nullptr)
        return;
    {
        std::lock_guard lock(slots_mutex_);
        slots_.erase(slot);
    }
    if (slot->socket >= 0)
        close(slot->socket);
    delete slot;
}

void http_server::answered(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr)
        return;
    auto *slot = static_cast<connection_slot *>(info->socket_context);
    std::lock_guard lock(slots_mutex_);
    slot->deadline = std::chrono::steady_clock::now() + settings_.limits.request_timeout;
}

// The library's own timeout counts from the last byte received, so a client
// that sends one byte a second would never reach it; this one counts from
// the connection or its last answer.
void http_server::sweep_expired() {
    std::unique_lock lock(slots_mutex_);
    while (!stopping_) {
        sweeper_wake_.wait_for(lock, std::chrono::milliseconds(250));
        const auto now = std::chrono::steady_clock::now();
        // After a crowd of clients has left, hand the memory their
        // connections and answers took back to the system.
        peak_slots_ = std::max(peak_slots_, slots_.size());
        if (peak_slots_ >= slots_.size() + 64) {
            malloc_trim(0);
            peak_slots_ = slots_.size();
        }
        for (connection_slot *slot : slots_) {
            if (!slot->shut && slot->socket >= 0 && now >= slot->deadline) {
                shutdown(slot->socket, SHUT_RDWR);
                slot->shut = true;
            }
        }
    }
}

bool http_server::authorized(MHD_Connection *connection) const {
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(connection, &password);
    const bool ok = auth_.check(user, password);
    if (password != nullptr) {
        explicit_bzero(password, std::strlen(password));
        MHD_free(password);
    }
    if (user != nullptr)
        MHD_free(user);
    return ok;
}

bool http_server::method_allowed(const char *method) {
    return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

int http_server::answer(MHD_Connection *connection, const char *url, const char *method) {
    if (!method_allowed(method))
        return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, bad_method_);
    const std::string_view path(url);
    if (path == "/healthz")
        return MHD_queue_response(connection, MHD_HTTP_OK, healthy_);
    if (auth_.enabled() && !authorized(connection))
        return MHD_queue_basic_auth_fail_response(connection, realm, unauthorized_);
    if (path == "/metrics")
        return answer_metrics(connection);
    if (path == "/snapshot.json")
        return answer_json(connection);
    if (path == "/")
        return MHD_queue_response(connection, MHD_HTTP_OK, page_);
    return MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, not_found_);
}

int http_server::answer_failure(MHD_Connection *connection, const cycle *c) {
    std::string text = "sampling failed";
    if (c != nullptr && !c->error.empty())
        text += ": " + c->error;
    MHD_Response *r = owned_response(text + "\n");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    return queue_and_release(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, r);
}

int http_server::answer_metrics(MHD_Connection *connection) {
    const std::uint64_t scrapes = ++scrapes_;
    const auto c = samples_.get();
    if (c == nullptr || !c->ok)
        return answer_failure(connection, c.get());
    const auto format =
        accepts(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT),
                "application/openmetrics-text")
            ? tool::metrics_format::openmetrics
            : tool::metrics_format::prometheus;

    // The exporter's own figures, after the sample's families.
    std::string tail;
    tail += "# HELP corvane_build_info The version of corvane that serves these metrics.\n"
            "# TYPE corvane_build_info gauge\n"
            "corvane_build_info{version=\"" CORVANE_VERSION "\"} 1\n";
    tool::append_metric(tail, format, "corvane_collect_duration_seconds", "gauge",
                        "Seconds the latest sampling cycle took.", c->collect_seconds);
    tool::append_metric(tail, format, "corvane_collect_cycles_total", "counter",
                        "Sampling cycles taken since the exporter started.",
                        static_cast<double>(samples_.cycles()));
    tool::append_metric(tail, format, "corvane_scrapes_total", "counter",
                        "Requests for /metrics since the exporter started.",
                        static_cast<double>(scrapes));
    tool::append_end(format, tail);

    const compressible_text &head = c->metrics(format);
    const bool gzip = wants_gzip(connection);
    MHD_Response *r = owned_response(gzip ? gzip_with_tail(head, tail) : head.text() + tail);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                            format == tool::metrics_format::openmetrics ? openmetrics_type
                                                                         : prometheus_type);
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT ", " MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (gzip)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    return queue_and_release(connection, MHD_HTTP_OK, r);
}

int http_server::answer_json(MHD_Connection *connection) {
    auto c = samples_.get();
    if (c == nullptr || !c->ok)
        return answer_failure(connection, c.get());
    const bool gzip = wants_gzip(connection);
    MHD_Response *r;
    if (gzip) {
        r = owned_response(gzip_with_tail(c->json, {}));
    } else {
        const std::string &text = c->json.text();
        auto *keep = new std::shared_ptr<const cycle>(std::move(c)); // the text lives in the cycle
        r = MHD_create_response_from_buffer_with_free_callback_cls(
            text.size(), const_cast<char *>(text.data()), free_cycle, keep);
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (gzip)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    return queue_and_release(connection, MHD_HTTP_OK, r);
}

} // namespace corvane::serve
