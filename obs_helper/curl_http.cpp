// HTTPS GET through libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "obs_helper/http.h"
#include "obs_helper/obs_helper.h"

namespace obs_helper {
namespace {

constexpr long kMaxRedirects = 10;

// State that http_get shares with on_data for one transfer, kept on http_get's stack. The callback
// can only tell libcurl to stop, so it records the reason here for http_get to turn into an
// exception.
struct Progress {
    Progress(CURL* c, const Transfer* t, const DataSink* s) : curl(c), transfer(t), sink(s) {}
    CURL* curl;
    const Transfer* transfer;
    const DataSink* sink;
    std::int64_t received = 0;
    long bad_status = 0;          // a reply status that is not a success
    bool too_large = false;
    std::exception_ptr sink_error;  // thrown by the sink
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* p = static_cast<Progress*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(p->curl, CURLINFO_RESPONSE_CODE, &status);
    // Checked before the sink sees a byte, so the body of an error reply is not mistaken for the
    // requested data.
    if (status < 200 || status >= 300) {
        p->bad_status = status;
        return CURL_WRITEFUNC_ERROR;
    }
    // Compared by subtraction: received never passes max_bytes, so the difference cannot go
    // negative or overflow. With a limit of 100 and 90 received, a chunk of 10 passes and one of
    // 11 stops the transfer.
    if (static_cast<std::int64_t>(n) > p->transfer->max_bytes - p->received) {
        p->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    p->received += static_cast<std::int64_t>(n);
    // An exception must not unwind through libcurl's C frames, so it is kept and rethrown once
    // curl_easy_perform has returned.
    try {
        (*p->sink)(data, n);
    } catch (...) {
        p->sink_error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw NetworkError("The network library could not be initialised");
    });
}

std::string size_limit_text(const Transfer& t) {
    return "The reply from " + t.url + " is larger than the limit of " +
           std::to_string(t.max_bytes) + " bytes";
}

}  // namespace

void http_get(const Transfer& t, const DataSink& sink) {
    check_transfer(t);
    init_curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw NetworkError("Could not start a request for " + t.url);
    CURL* c = handle.get();

    Progress progress(c, &t, &sink);
    char error_text[CURL_ERROR_SIZE] = "";
    // Rounding up matters because libcurl takes 0 as no time limit: 0.0004 seconds becomes 0.4 and
    // then 1 ms. The cap keeps the value within a 32-bit long.
    const long timeout_ms = static_cast<long>(std::ceil(std::min(t.timeout_sec * 1000.0, 2.0e9)));

    curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!t.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, t.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Stops early when the server announces a length over the limit; on_data counts the bytes when
    // none is announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_bytes));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &progress);

    const CURLcode rc = curl_easy_perform(c);
    // A stop requested by on_data comes back as a plain write error, so the recorded causes are
    // tested before rc.
    if (progress.sink_error) std::rethrow_exception(progress.sink_error);
    if (progress.bad_status) throw HttpStatusError(progress.bad_status, t.url);
    if (progress.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw NetworkError(size_limit_text(t));
    if (rc != CURLE_OK) {
        const std::string why = error_text[0] ? error_text : curl_easy_strerror(rc);
        throw NetworkError("Request for " + t.url + " failed: " + why);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A reply without a body never reaches on_data, so an empty 404 is caught only here.
    if (status < 200 || status >= 300) throw HttpStatusError(status, t.url);
}

}  // namespace obs_helper
