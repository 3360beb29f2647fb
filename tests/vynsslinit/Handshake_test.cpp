// The pair Init makes works for real: a TLS server on the loopback interface uses it, and a
// client that trusts only that certificate, with verification on, checks the name it asked
// for. Every socket has a time limit, so a broken handshake fails instead of hanging.
#include "tests/support/TemporaryDirectory.h"
#include "tests/vynsslinit/SslinitTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace vyn::sslinit {
namespace {

namespace fs = std::filesystem;

using ContextPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;

constexpr int kTimeLimitSeconds = 20;
constexpr char kGreeting[] = "ready";

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {
        if (fd_ < 0) {
            ADD_FAILURE() << "socket: " << std::strerror(errno);
            return;
        }
        const timeval limit{kTimeLimitSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(in_port_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string openSslErrors() {
    std::string text;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text += std::string(buffer.data()) + "; ";
    }
    return text;
}

// Accepts one connection, completes the handshake with the stored pair and sends the
// greeting. Its result: whether the handshake succeeded.
bool serveOnce(int listener, const fs::path& key, const fs::path& certificate) {
    const ContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_use_certificate_chain_file(context.get(), certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        return false;
    }
    const Socket connection(::accept(listener, nullptr, nullptr));
    const SslPtr ssl(SSL_new(context.get()));
    if (connection.get() < 0 || !ssl || SSL_set_fd(ssl.get(), connection.get()) != 1 ||
        SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    const bool sent = SSL_write(ssl.get(), kGreeting, sizeof kGreeting - 1) > 0;
    SSL_shutdown(ssl.get());
    return sent;
}

struct ClientResult {
    bool handshake = false;
    long verifyResult = -1;
    std::string received;
    std::string errors;
};

// Connects to the port and verifies the peer against `trusted` only, for `name` (a DNS name
// or, when `ip`, an address).
ClientResult connectAndVerify(in_port_t port, const fs::path& trusted, const std::string& name,
                              bool ip) {
    ClientResult result;
    const ContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_load_verify_locations(context.get(), trusted.c_str(), nullptr) != 1) {
        result.errors = openSslErrors();
        return result;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    const Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        result.errors = std::string("connect: ") + std::strerror(errno);
        return result;
    }
    const SslPtr ssl(SSL_new(context.get()));
    const bool named =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) == 1
           : SSL_set1_host(ssl.get(), name.c_str()) == 1 &&
                 SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1;
    if (!named || SSL_set_fd(ssl.get(), socket.get()) != 1) {
        result.errors = openSslErrors();
        return result;
    }
    result.handshake = SSL_connect(ssl.get()) == 1;
    result.verifyResult = SSL_get_verify_result(ssl.get());
    if (result.handshake) {
        std::array<char, 16> buffer{};
        const int got = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (got > 0) {
            result.received.assign(buffer.data(), static_cast<std::size_t>(got));
        }
        SSL_shutdown(ssl.get());
    }
    result.errors += openSslErrors();
    return result;
}

class HandshakeTest : public qor::testing::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        environment_.set("VYNSSLINIT_DIR", (root_ / "pki").string());
        for (const char* name : {"VYNSSLINIT_VALID_DAYS", "VYNSSLINIT_RENEW_DAYS"}) {
            environment_.set(name, std::nullopt);
        }
    }

    test::ScopedEnvironment environment_;
};

TEST_F(HandshakeTest, ClientVerifiesTheMadePairOnLoopback) {
    struct Case {
        const char* key;
        const char* name;
        bool ip;
        bool verifies;
    };
    const Case cases[] = {
        {"ec-p256", "localhost", false, true},
        {"ec-p256", "127.0.0.1", true, true},
        {"ec-p256", "::1", true, true},
        {"rsa-2048", "localhost", false, true},
        {"ec-p256", "elsewhere.invalid", false, false},
        {"ec-p256", "192.0.2.1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        fs::remove_all(root_ / "pki");
        environment_.set("VYNSSLINIT_KEY", std::string(c.key));
        const test::InitOutcome made = test::initialise();
        ASSERT_EQ(made.result, 1) << made.err;

        const Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

        bool served = false;
        std::thread server([&] {
            served =
                serveOnce(listener.get(), root_ / "pki" / "key.pem", root_ / "pki" / "cert.pem");
        });
        const ClientResult client =
            connectAndVerify(address.sin_port, root_ / "pki" / "cert.pem", c.name, c.ip);
        server.join();

        EXPECT_EQ(client.handshake, c.verifies) << client.errors;
        EXPECT_EQ(served, c.verifies);
        if (c.verifies) {
            EXPECT_EQ(client.verifyResult, X509_V_OK);
            EXPECT_EQ(client.received, kGreeting);
        } else {
            EXPECT_EQ(client.verifyResult,
                      c.ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        }
    }
}

} // namespace
} // namespace vyn::sslinit
