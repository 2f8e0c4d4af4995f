// HTTPS GET through WinHTTP, trusting the system's certificate store.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obs_helper/http.h"
#include "obs_helper/obs_helper.h"
#include "obs_helper/windows_platform.h"

namespace obs_helper {
namespace {

// Redirects followed before giving up: the tenth is still followed, and an eleventh redirect reply
// fails.
constexpr DWORD kMaxRedirects = 10;

// Closes its handle at the end of the scope. A copy would close the same handle twice, so keep
// each one where it was created.
struct Handle {
    HINTERNET h = nullptr;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

// One end time for the whole transfer, shared by redirects and body reads, on a clock that
// wall-clock changes do not move.
class Deadline {
public:
    explicit Deadline(double seconds)
        : end_(GetTickCount64() + static_cast<ULONGLONG>(std::ceil(std::min(seconds, 1.0e9) * 1000.0))) {}
    // Milliseconds left, at least 1 while time remains, 0 when passed.
    int left() const {
        const ULONGLONG now = GetTickCount64();
        if (now >= end_) return 0;
        // Clamped because the timeouts are ints; a limit of 1.0e9 seconds would be 10^12 ms.
        return static_cast<int>(std::min<ULONGLONG>(end_ - now, 0x7fffffff));
    }

private:
    ULONGLONG end_;
};

[[noreturn]] void fail(const Transfer& t, const std::string& what) {
    throw NetworkError("Request for " + t.url + " failed: " + what);
}

[[noreturn]] void fail_last(const Transfer& t, const Deadline& deadline) {
    // Read first, before other calls can replace it. A failure after the deadline is reported as
    // the time limit whatever its code.
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT || deadline.left() == 0) fail(t, "time limit reached");
    fail(t, windows_error_text(code));
}

void set_timeouts(HINTERNET h, const Transfer& t, const Deadline& deadline) {
    const int ms = deadline.left();
    // Zero must not reach WinHttpSetTimeouts, where it means no limit. Name resolution,
    // connecting, sending and receiving each get the whole remainder, so callers set it again as
    // time passes.
    if (ms == 0) fail(t, "time limit reached");
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
}

bool is_redirect(DWORD status) {
    // Other 3xx codes, such as 304, are not followed and end as HttpStatusError.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_https(const std::string& url) { return url.size() >= 8 && _strnicmp(url.c_str(), "https://", 8) == 0; }

// A header of the reply as text ("" when absent).
std::string header_text(HINTERNET request, DWORD which) {
    DWORD size = 0;
    // This call is meant to fail: without a buffer it only reports the size in bytes, null
    // included. For "1234" that is 10, and the second call sets size to 8, leaving four
    // characters.
    WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    text.resize(size / sizeof(wchar_t));
    return narrow(text);
}

// The address a Location header names, seen from `base`: absolute (with a
// scheme), scheme-relative ("//host/..."), host-relative ("/...") or
// relative to the folder of `base`.
std::string resolve(const std::string& base, const std::string& location) {
    const std::size_t colon = location.find(':');
    // A colon marks a scheme only before the first slash, question mark or hash, so "/a:b" stays
    // host-relative.
    if (colon != std::string::npos && colon < location.find_first_of("/?#")) return location;
    if (location.rfind("//", 0) == 0) return "https:" + location;
    const std::size_t path_start = base.find('/', 8);
    const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
    if (location.rfind('/', 0) == 0) return origin + location;
    std::string folder = path_start == std::string::npos ? "/" : base.substr(path_start);
    // The query goes first because it may contain slashes. With /a/b?x=/y as the base path, this
    // leaves /a/b, the next line /a/, and the location "c" becomes /a/c.
    folder = folder.substr(0, folder.find_first_of("?#"));
    folder = folder.substr(0, folder.rfind('/') + 1);
    return origin + folder + location;
}

// Hands the body to `sink`; the announced length, when there is one, must
// arrive whole and within the size limit.
void read_body(HINTERNET request, const Transfer& t, const Deadline& deadline, const DataSink& sink) {
    const std::string length = header_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
    // -1 stands for no announced length; it passes the size test here and skips the completeness
    // test at the end.
    const long long announced = length.empty() ? -1 : std::atoll(length.c_str());
    const auto too_large = [&t] {
        throw NetworkError("The reply from " + t.url + " is larger than the limit of " +
                           std::to_string(t.max_bytes) + " bytes");
    };
    if (announced > t.max_bytes) too_large();
    std::vector<char> buffer(1 << 16);
    long long received = 0;
    for (;;) {
        set_timeouts(request, t, deadline);
        DWORD got = 0;
        if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got))
            fail_last(t, deadline);
        if (got == 0) break;
        // Tested before the sink is called, so the sink gets at most max_bytes even without an
        // announced length. Subtracting avoids an overflowing sum.
        if (static_cast<long long>(got) > t.max_bytes - received) too_large();
        received += got;
        sink(buffer.data(), got);
    }
    // 600 bytes of an announced 1000 fail here, after the sink has had them, so received data
    // counts as complete only once http_get returns.
    if (announced >= 0 && received != announced) fail(t, "the reply was cut short");
}

}  // namespace

// Each pass of the loop opens a new connection for the current address. Only the body of a 2xx
// reply reaches the sink; a normal return means it arrived whole, and other outcomes throw.
void http_get(const Transfer& t, const DataSink& sink) {
    check_transfer(t);
    // Refused rather than ignored, so a caller does not believe its own certificates are in force.
    if (!t.ca_file.empty())
        throw InvalidArgument("A CA file is not used on Windows; the system's certificate store decides");
    const Deadline deadline(t.timeout_sec);

    Handle session{WinHttpOpen(widen(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.h) fail_last(t, deadline);
    // Redirects are followed here, not by WinHTTP, so that each new address
    // is seen and anything but https refused.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
        fail_last(t, deadline);

    std::string url = t.url;
    for (DWORD redirects = 0;; ++redirects) {
        const std::wstring wide_url = widen(url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // A length of -1 asks for pointers into wide_url instead of copies. They are not
        // null-terminated, hence the explicit lengths below, and wide_url must live as long as
        // they are used.
        parts.dwSchemeLength = static_cast<DWORD>(-1);
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS)
            fail(t, "not a valid https address: " + url);
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        // The extra part is the query with its question mark, which the request expects as part of
        // the path.
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        // The connection and request inherit these limits from the session; the request's are set
        // again below to the time then left.
        set_timeouts(session.h, t, deadline);
        Handle connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
        if (!connection.h) fail_last(t, deadline);
        Handle request{WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
        if (!request.h) fail_last(t, deadline);
        set_timeouts(request.h, t, deadline);
        if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(request.h, nullptr))
            fail_last(t, deadline);

        DWORD status = 0;
        DWORD size = sizeof status;
        if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            fail_last(t, deadline);
        if (is_redirect(status)) {
            if (redirects == kMaxRedirects) fail(t, "too many redirects");
            const std::string location = header_text(request.h, WINHTTP_QUERY_LOCATION);
            if (location.empty()) fail(t, "a redirect without a location");
            // Resolved against the address just requested, not the first one, so a chain of
            // relative redirects works.
            url = resolve(url, location);
            // The query of a storage address may carry a signed token: left out.
            if (!is_https(url)) fail(t, "redirected to the non-https address " + url.substr(0, url.find('?')));
            continue;
        }
        if (status < 200 || status >= 300) throw HttpStatusError(static_cast<long>(status), t.url);
        read_body(request.h, t, deadline, sink);
        return;
    }
}

}  // namespace obs_helper
