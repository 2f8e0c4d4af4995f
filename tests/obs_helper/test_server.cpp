/*
 * Answers HTTP or HTTPS requests on a loopback port from a table of prepared replies, including
 * ones that stall or end early. The certificates are made first, and a server given them builds
 * its TLS context from the server pair. One thread accepts connections and starts a worker for
 * each, which reads a request, records it, copies the matching reply and sends it. Routes, seen
 * paths, the last agent and the worker list are shared under one mutex. Shutdown sets a flag and
 * writes to a pipe to wake waiting threads, then joins them.
 */
#include "tests/obs_helper/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace obs_test {
namespace {

[[noreturn]] void fail(const std::string& what) {
    char buf[256] = "";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error("test server: " + what + " (" + buf + ")");
}

// Issuer and subject go into the context because values such as "hash" and "keyid:always" are
// computed from those certificates. X509_add_ext stores a copy, so the extension made here is
// still freed by this function.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) fail("certificate extension");
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer` (self-signed when null).
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                       long serial) {
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a client whose clock is slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    const bool is_ca = issuer == nullptr;
    X509* signer = is_ca ? cert : issuer;
    // A self-signed certificate takes its issuer from its own subject, so the subject must be
    // filled in before this. The public key must be set by now too, since the key identifier below
    // is a hash of it.
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        // The DNS form too: Wine matches host names against DNS entries only.
        add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:127.0.0.1");
        // Copied from the issuer's subject key identifier, so the CA must already carry that
        // extension.
        add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers everything set above, so it has to come last.
    if (!X509_sign(cert, is_ca ? key : issuer_key, EVP_sha256())) fail("certificate signature");
    return cert;
}

// Owns one accepted socket and, with a context, the TLS session over it. The handshake runs in the
// constructor, on the worker's thread, so a slow client does not hold up accepting. Check ok()
// before reading or writing; for plain HTTP it stays true.
class Connection {
public:
    Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx) {
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd);
            ok_ = SSL_accept(ssl_) == 1;
        }
    }
    ~Connection() {
        if (ssl_) {
            // A close notification needs a finished handshake. SSL_set_fd leaves the descriptor
            // with the caller, so it is closed separately afterwards.
            if (ok_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    long read(char* buf, int size) {
        return ssl_ ? SSL_read(ssl_, buf, size) : ::recv(fd_, buf, static_cast<std::size_t>(size), 0);
    }
    // Loops because one call may take only part of the data. Chunks are capped at 65536 bytes,
    // which keeps the length within SSL_write's int.
    bool write(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 16));
            const long n = ssl_ ? SSL_write(ssl_, data.data() + done, chunk)
                                : ::send(fd_, data.data() + done, static_cast<std::size_t>(chunk),
                                         MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool ok_ = true;
};

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TestCertificates::TestCertificates(const std::string& folder) {
    EVP_PKEY* ca_key = EVP_RSA_gen(2048);
    EVP_PKEY* server_key = EVP_RSA_gen(2048);
    if (!ca_key || !server_key) fail("key generation");
    X509* ca = make_certificate(ca_key, "Corvane Test CA", nullptr, nullptr, 1);
    X509* server = make_certificate(server_key, "127.0.0.1", ca, ca_key, 2);
    ca_key_ = ca_key;
    ca_cert_ = ca;
    server_key_ = server_key;
    server_cert_ = server;

    ca_file_ = folder + "/test-ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    if (!f) throw std::runtime_error("test server: cannot write " + ca_file_);
    PEM_write_X509(f, ca);
    std::fclose(f);
}

TestCertificates::~TestCertificates() {
    X509_free(static_cast<X509*>(server_cert_));
    X509_free(static_cast<X509*>(ca_cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(server_key_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
}

TestServer::TestServer(const TestCertificates* certs) : certs_(certs) {
    // MSG_NOSIGNAL covers only the plain sends; without this, SSL_write to a client that hung up
    // could end the process. The setting is process-wide.
    std::signal(SIGPIPE, SIG_IGN);
    if (certs_) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate(ctx, static_cast<X509*>(certs_->server_cert())) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(certs_->server_key())) != 1)
            fail("TLS set-up");
        ctx_ = ctx;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname reads it back for base_url().
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the socket, the pipe and the TLS context set up above.
    acceptor_ = std::thread([this] { serve(); });
}

// The byte in the pipe is never read, so the pipe stays readable and wakes the acceptor and each
// stalled worker alike. The acceptor is joined first; after that workers_ cannot grow and is
// walked without the lock. Descriptors and context are released once no thread uses them.
TestServer::~TestServer() {
    stopping_ = true;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TestServer::base_url() const {
    return std::string(certs_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
}

// Stored paths keep their query, so "/a" does not count a request for "/a?x=1".
int TestServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& p : seen_paths_)
        if (path.empty() || p == path) ++n;
    return n;
}

std::string TestServer::last_user_agent() const {
    std::lock_guard lock(mutex_);
    return last_user_agent_;
}

void TestServer::serve() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A client that never speaks cannot hold the server past its stop.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

void TestServer::handle(int fd) {
    Connection conn(fd, static_cast<SSL_CTX*>(ctx_));
    if (!conn.ok()) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const long n = conn.read(buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t sp1 = request.find(' ');
    const std::size_t sp2 = request.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives "/a?x=1". The query is cut
    // off only for the route lookup below.
    const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string agent;
    const std::string low = lower(request);
    if (const std::size_t at = low.find("\r\nuser-agent:"); at != std::string::npos) {
        // Lowercasing keeps the length, so an offset found in `low` also fits `request`. 13 is the
        // length of "\r\nuser-agent:".
        const std::size_t start = request.find_first_not_of(' ', at + 13);
        agent = request.substr(start, request.find("\r\n", start) - start);
    }

    Reply reply;
    {
        // The reply is copied under the lock and sent after it is released, so a stalled reply
        // does not block other requests.
        std::lock_guard lock(mutex_);
        seen_paths_.push_back(path);
        last_user_agent_ = agent;
        auto it = routes_.find(path.substr(0, path.find('?')));
        if (it != routes_.end()) reply = it->second;
        else reply = Reply(404, "not found");
    }

    // A two-byte body is announced as 1002 bytes in the Stall and CutShort modes, so the client
    // keeps expecting more.
    const std::size_t announced =
        reply.body.size() + (reply.mode == Reply::Mode::Whole ? 0 : 1000);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                       "\r\nContent-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (reply.mode == Reply::Mode::Stall) {
        conn.write(head);
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        while (!stopping_ && ::poll(&stop, 1, -1) <= 0) {
        }
        return;
    }
    conn.write(head + reply.body);
}

}  // namespace obs_test
