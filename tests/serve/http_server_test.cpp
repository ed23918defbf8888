// The exporter's HTTP server on loopback: whatever a handler throws stops at
// the library's callbacks, as a 500 and one log line.
#include "http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using corvane::serve::cycle;
using corvane::serve::http_server;
using corvane::serve::sampler;
using corvane::serve::server_settings;

// The status code of one GET on a fresh connection; 0 when none came.
int get_status(std::uint16_t port, const char *path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
                answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

struct thrown {
    const char *name;
    void (*raise)();
    const char *logged;
};

class handler_throws : public testing::TestWithParam<thrown> {};

TEST_P(handler_throws, answers_500_and_logs_one_line) {
    sampler<cycle> samples([]() -> std::shared_ptr<const cycle> { GetParam().raise(); return nullptr; }, 0s);
    server_settings settings;
    corvane::serve::listen_point point;
    auto *address = reinterpret_cast<sockaddr_in *>(&point.address);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    point.address_len = sizeof(sockaddr_in);
    settings.listen.push_back(point);
    corvane::metrics::collector_settings collectors;
    corvane::metrics::scraper scraper(collectors, {"test"}, {});
    corvane::serve::metrics_source metrics(scraper, 0, 0s);
    http_server server(settings, samples, metrics);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;

    testing::internal::CaptureStderr();
    EXPECT_EQ(get_status(server.port(), "/snapshot.json"), 500);
    EXPECT_EQ(get_status(server.port(), "/healthz"), 200); // still serving
    server.stop();
    const std::string log = testing::internal::GetCapturedStderr();

    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("internal error: /snapshot.json: "), std::string::npos) << log;
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    kinds, handler_throws,
    testing::Values(thrown{"runtime_error", [] { throw std::runtime_error("the sample broke"); }, "the sample broke"},
                    thrown{"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
                    thrown{"not_an_exception", [] { throw 42; }, "unknown exception"}),
    [](const testing::TestParamInfo<thrown> &param) { return std::string(param.param.name); });

} // namespace
