// HTTPS GET for the release record and the installer download. One
// implementation per system: libcurl (curl_http.cpp) and WinHTTP
// (winhttp_http.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace obs_helper {

inline constexpr const char* kUserAgent = "Corvane-OBS-Helper/1.0";

struct Transfer {
    std::string url;
    std::string ca_file;    // empty: the system's trusted roots
    double timeout_sec;     // whole transfer, redirects included
    std::int64_t max_bytes; // largest body accepted
};

// Receives the body of a successful reply, chunk by chunk. An exception it
// throws ends the transfer and reaches the caller of http_get.
using DataSink = std::function<void(const char* data, std::size_t size)>;

// Sends a GET for `t.url` with the User-Agent header and nothing else of its
// own, verifies the server's certificate and host name, follows redirects to
// https addresses only, and hands the body of a 2xx reply to `sink`.
// Throws HttpStatusError for any other final status and NetworkError for
// every other failure. Runs check_transfer first.
void http_get(const Transfer& t, const DataSink& sink);

// Refuses a transfer whose address is not https (NetworkError) or whose
// limits are not positive numbers (InvalidArgument).
void check_transfer(const Transfer& t);

}  // namespace obs_helper
