// The shared loopback HTTP server reads request bodies, so a body is never taken for the
// next request's head; a paced body arrives whole and does not hold up Stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "http_server.h"
#include "platform/fd.h"

namespace {

using namespace std::chrono_literals;

platform::UniqueFd Connect(uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Reads until `marker` has arrived (or the peer closes).
std::string ReadUntil(int fd, const std::string& marker) {
    std::string got;
    char c;
    while (got.find(marker) == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
    return got;
}

TEST(LoopbackHttpServer, BodiesByContentLengthAndPipelinedRequests) {
    testsupport::HttpServer server;
    server.On("/a", testsupport::Reply::Ok("A"));
    server.On("/b", testsupport::Reply::Ok("B"));
    platform::UniqueFd fd = Connect(server.Port());
    ASSERT_TRUE(platform::WriteAll(fd.Get(),
                                   "POST /a HTTP/1.1\r\nContent-Length: 20\r\n\r\n"
                                   "GET /x HTTP/1.1\r\n\r\n!"
                                   "GET /b HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.WaitForRequests(2, 5s));
    const auto requests = server.Requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "GET /x HTTP/1.1\r\n\r\n!");
    EXPECT_EQ(requests[1].path, "/b");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(LoopbackHttpServer, ExpectContinueBeforeTheBody) {
    testsupport::HttpServer server;
    server.On("/up", testsupport::Reply::Ok("done"));
    platform::UniqueFd fd = Connect(server.Port());
    ASSERT_TRUE(platform::WriteAll(
        fd.Get(), "POST /up HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-Continue\r\n\r\n"));
    EXPECT_EQ(ReadUntil(fd.Get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(server.RequestCount(), 0u);  // recorded once the body is in
    ASSERT_TRUE(platform::WriteAll(fd.Get(), "body"));
    EXPECT_NE(ReadUntil(fd.Get(), "done").find("200 OK"), std::string::npos);
    EXPECT_EQ(server.Requests().at(0).body, "body");
}

// A body paced in pieces: every piece continues the pattern where the last one ended, and a
// reply waiting for its next piece ends when the server stops.
TEST(LoopbackHttpServer, PacedBodyWholeAndStoppable) {
    testsupport::HttpServer server;
    const size_t size = 300000;  // pieces that do not end on the pattern's period
    server.On("/fast", testsupport::Reply::Large(size).Paced(100 << 20));
    server.On("/slow", testsupport::Reply::Large(size).Paced(1000));
    platform::UniqueFd fast = Connect(server.Port());
    ASSERT_TRUE(platform::WriteAll(fast.Get(), "GET /fast HTTP/1.1\r\n\r\n"));
    ReadUntil(fast.Get(), "\r\n\r\n");
    std::string body(size, '\0');
    ASSERT_EQ(platform::ReadAll(fast.Get(), body.data(), size), static_cast<ssize_t>(size));
    EXPECT_TRUE(body == testsupport::GeneratedBody(size));

    platform::UniqueFd slow = Connect(server.Port());
    ASSERT_TRUE(platform::WriteAll(slow.Get(), "GET /slow HTTP/1.1\r\n\r\n"));
    ReadUntil(slow.Get(), "\r\n\r\n");
    ASSERT_EQ(platform::ReadAll(slow.Get(), body.data(), 1000), 1000);  // the first piece is due
    server.Stop();  // while the next piece is due in a minute
    const ssize_t rest = platform::ReadAll(slow.Get(), body.data(), size);
    EXPECT_GE(rest, 0);
    EXPECT_LT(1000 + rest, static_cast<ssize_t>(size));
}

}  // namespace
