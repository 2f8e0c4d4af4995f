// A small HTTP(S) server on 127.0.0.1 for the release-feed and download
// tests, with a certificate authority made at start-up.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace obs_test {

// A test certificate authority and a server certificate for 127.0.0.1
// signed by it (RSA: Wine's chain check takes no EC keys), made in memory; the CA is also written to a PEM
// file for the clients' CA-file setting.
class TestCertificates {
public:
    explicit TestCertificates(const std::string& folder);
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& ca_file() const { return ca_file_; }
    void* server_key() const { return server_key_; }
    void* server_cert() const { return server_cert_; }

private:
    std::string ca_file_;
    void* ca_key_ = nullptr;
    void* ca_cert_ = nullptr;
    void* server_key_ = nullptr;
    void* server_cert_ = nullptr;
};

struct Reply {
    enum class Mode {
        Whole,     // status line, headers and the whole body
        Stall,     // announces the body's length plus 1000, sends only the head,
                   // then nothing until the server stops
        CutShort,  // announces the body's length plus 1000, sends the body and hangs up
    };
    Reply(int status = 200, std::string body = "",
          std::vector<std::pair<std::string, std::string>> headers = {}, Mode mode = Mode::Whole)
        : status(status), body(std::move(body)), headers(std::move(headers)), mode(mode) {}
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Mode mode;
};

class TestServer {
public:
    // TLS with `certs`, or plain HTTP when `certs` is null.
    explicit TestServer(const TestCertificates* certs);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "https://127.0.0.1:PORT" (or "http://...").
    std::string base_url() const;
    // The reply for a path (a query after "?" is not part of the match).
    void route(const std::string& path, Reply reply);
    // Requests received for that path (any path when empty).
    int requests(const std::string& path = "") const;
    // The User-Agent header of the last request ("" when none came).
    std::string last_user_agent() const;

private:
    void serve();
    void handle(int fd);

    const TestCertificates* certs_;
    void* ctx_ = nullptr;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::map<std::string, Reply> routes_;
    std::vector<std::string> seen_paths_;
    std::string last_user_agent_;
};

}  // namespace obs_test
