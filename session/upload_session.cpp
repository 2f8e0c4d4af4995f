/*
 * Pushes recorded CSV files to a web address over libcurl, one blocking transfer after another.
 * The upload function first settles address and token, then collects the files and hands each to
 * the transport it was given, so another transport can replace libcurl without touching these
 * steps. An HTTP status comes back as a number and a failed transfer as an exception; both end as
 * a console line for that file. Nothing records what was sent, so a file still in the directory
 * goes out again at the next call.
 */
#include "session/upload_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>

#include "settings/constants.h"
#include "host/console.h"

namespace session {

namespace {

constexpr const char* kPrefix = "[Corvane] Session upload";

bool is_https(const std::string& url) {
    std::string head = url.substr(0, 8);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return head == "https://" && url.size() > 8;
}

// An "access_token" that is missing, not text or empty falls through to "id_token". An empty
// result means no token, and the caller then skips the upload.
std::string token_of(const host::Value& credentials) {
    if (!credentials.is_dict()) return {};
    for (const char* key : {"access_token", "id_token"}) {
        const host::Value* v = credentials.as_dict().find(key);
        if (v != nullptr && v->is_text() && !v->as_text().empty()) return v->as_text();
    }
    return {};
}

std::vector<std::filesystem::path> session_files() {
    static const std::regex pattern(R"(cvData_[0-9_]+\.csv)");
    std::vector<std::filesystem::path> files;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // The whole name must match: "cvData_12_3.csv" is taken, "cvData_12_3.csv.bak" is not.
        if (entry.is_regular_file(ec) && std::regex_match(name, pattern)) files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the sending order repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

long https_put_file(const std::string& url, const std::string& path, const std::vector<std::string>& headers) {
    if (!is_https(url)) throw std::runtime_error("only https addresses are accepted");
    // Being a local static, libcurl's global set-up runs once, before the first handle is made.
    static CurlGlobal global;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot read the session file");
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw std::runtime_error("cannot read the session file");

    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot start a transfer");
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // libcurl keeps only a pointer to this list, so it must live until the transfer is over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(list, &curl_slist_free_all);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect comes back as its 3xx status, which the caller reports as failed.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    // This limit covers the whole transfer, connecting included; exceeding it ends in the throw
    // below.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // With no read callback set, libcurl reads from this FILE* itself.
    curl_easy_setopt(c, CURLOPT_READDATA, file.get());
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void uploadToAWS(const host::Value& user_credentials, const UploadTransport& transport) {
    const host::Value url = settings::Constants::get_or("SESSION_UPLOAD_URL", host::Value());
    if (!url.is_text() || url.as_text().empty()) {
        host::print_line(std::string(kPrefix) + " skipped: no upload service is configured");
        return;
    }
    if (!is_https(url.as_text())) {
        host::print_line(std::string(kPrefix) + " skipped: the upload service address must use https");
        return;
    }
    const std::string token = token_of(user_credentials);
    if (token.empty()) {
        host::print_line(std::string(kPrefix) + " skipped: the signed-in user has no upload token");
        return;
    }
    const auto files = session_files();
    if (files.empty()) {
        host::print_line(std::string(kPrefix) + ": no session file to send");
        return;
    }
    std::string base = url.as_text();
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::vector<std::string> headers = {"Authorization: Bearer " + token, "Content-Type: text/csv"};
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // Catching inside the loop lets the remaining files go out after one fails.
        try {
            const long status = transport(base + "/" + name, file.string(), headers);
            if (status >= 200 && status < 300) {
                host::print_line(std::string(kPrefix) + ": sent " + name);
            } else {
                host::print_line(std::string(kPrefix) + " failed for " + name + ": HTTP status " +
                                 std::to_string(status));
            }
        } catch (const std::exception& e) {
            host::print_line(std::string(kPrefix) + " failed for " + name + ": " + e.what());
        }
    }
}

}  // namespace session
