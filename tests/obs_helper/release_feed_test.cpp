// Release lookup and installer download against a local HTTPS server whose
// certificate authority reaches the helper through the OBS_CA_FILE setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "settings/constants.h"
#include "obs_helper/helper.h"
#include "obs_helper/http.h"
#include "obs_helper/obs_helper.h"
#include "tests/obs_helper/fake_platform.h"
#include "tests/obs_helper/test_server.h"

namespace {

namespace fs = std::filesystem;
using settings::Constants;
using obs_test::FakePlatform;
using obs_test::Reply;
using obs_test::TestServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Appended to the base address from the settings, so the helper must ask the test server for
// exactly this path.
const std::string kReleasePath = "/repos/obsproject/obs-studio/releases/latest";

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so the tests
// compare with non-empty content.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A release record with these assets (name, address) in this order.
std::string record(const std::vector<std::pair<std::string, std::string>>& assets) {
    // Made an array from the outset because a default json value is null: with no assets the
    // record must hold [] and not null, which is a malformed record.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, url] : assets)
        list.push_back({{"name", name}, {"browser_download_url", url}, {"size", 1}});
    return nlohmann::json{{"name", "OBS Studio 31.0.1"}, {"assets", list}}.dump();
}

// The certificates are made once for the whole suite and shared, while each test gets its own
// server, home folder and fake platform. Settings are global, so they are put back to their
// defaults both before and after a test.
class ReleaseFeed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(fs::temp_directory_path() / ("obs-feed-" + std::to_string(::getpid())));
        fs::create_directories(*folder_);
        certs_ = new obs_test::TestCertificates(folder_->string());
    }
    static void TearDownTestSuite() {
        // The certificates go before the folder they were created in.
        delete certs_;
        fs::remove_all(*folder_);
        delete folder_;
    }

    void SetUp() override {
        Constants::reset_defaults();
        // The server has to exist before its address can be put into the settings below.
        server_ = std::make_unique<TestServer>(certs_);
        Constants::set("OBS_API_BASE_URL", server_->base_url());
        Constants::set("OBS_CA_FILE", certs_->ca_file());
        Constants::set("OBS_REQUEST_TIMEOUT_SEC", 20.0);
        Constants::set("OBS_DOWNLOAD_TIMEOUT_SEC", 20.0);
        // Named after the running test, so files left by one test are not seen by another.
        home_ = *folder_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(home_ / "Downloads");
        fake_.system = "Darwin";
        fake_.home = home_.string();
    }

    void TearDown() override {
        server_.reset();
        Constants::reset_defaults();
    }

    void serve_record(const std::string& body) { server_->route(kReleasePath, Reply{200, body}); }
    std::string url(const std::string& path) const { return server_->base_url() + path; }
    fs::path downloads() const { return home_ / "Downloads"; }
    // Directory order is unspecified, so the names are sorted to make the comparison stable.
    std::vector<std::string> files_in_downloads() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(downloads())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static fs::path* folder_;
    static obs_test::TestCertificates* certs_;
    std::unique_ptr<TestServer> server_;
    fs::path home_;
    FakePlatform fake_;
    // Members are built in order of declaration and destroyed in reverse, so this must stay below
    // fake_, which it refers to.
    obs_helper::ScopedPlatform scope_{fake_};
};

// Static members need a definition outside the class; both stay null until the suite is set up.
fs::path* ReleaseFeed::folder_ = nullptr;
obs_test::TestCertificates* ReleaseFeed::certs_ = nullptr;

TEST_F(ReleaseFeed, FirstFittingAssetOfTheRunningSystemWins) {
    // Near misses stand before the fitting assets: an .exe without "installer", an "Installer"
    // that is no .exe, a .dmg without "mac" or "osx". The first fit for Windows is in capitals, so
    // the match must ignore case, and each system has a second fit that must lose to the first.
    const std::vector<std::pair<std::string, std::string>> assets = {
        {"OBS-Studio-31.0.1-Sources.tar.gz", "https://example.invalid/src"},
        {"OBS-Studio-31.0.1-Windows.exe", "https://example.invalid/no-installer-word"},
        {"Installer-notes.txt", "https://example.invalid/not-exe"},
        {"OBS-Studio-31.0.1-universal.dmg", "https://example.invalid/no-mac-word"},
        {"OBS-Studio-31.0.1-Full-INSTALLER-x64.EXE", "https://example.invalid/win-first"},
        {"OBS-Studio-31.0.1-OSX.dmg", "https://example.invalid/mac-osx"},
        {"OBS-Studio-31.0.1-Windows-Installer.exe", "https://example.invalid/win-second"},
        {"OBS-Studio-31.0.1-macOS-Apple.dmg", "https://example.invalid/mac-second"},
    };
    serve_record(record(assets));
    for (const auto& [system, expected] : std::vector<std::pair<std::string, std::string>>{
             {"Windows", "https://example.invalid/win-first"},
             {"Darwin", "https://example.invalid/mac-osx"}}) {
        fake_.system = system;
        EXPECT_EQ(obs_helper::get_latest_obs_url(), expected) << system;
    }
    // Two lookups make two requests, so no answer is kept from one call to the next.
    EXPECT_EQ(server_->requests(kReleasePath), 2);
    EXPECT_EQ(server_->last_user_agent(), obs_helper::kUserAgent);
    EXPECT_THAT(fake_.lines, IsEmpty());
}

// The entries after the fit have no name or are not even objects. Such an entry is an error when
// it is reached, so a result here proves that the search stopped.
TEST_F(ReleaseFeed, AssetsAfterTheFitAreNeverVisited) {
    serve_record(R"({"assets": [{"name": "OBS-Studio-31.0.1-macOS.dmg", "browser_download_url": "https://x/a.dmg"},
                                {"size": 3}, 17]})");
    EXPECT_EQ(obs_helper::get_latest_obs_url(), "https://x/a.dmg");
}

// The asset names are joined with a comma and a blank in the record's order. With no assets the
// message simply ends after the colon and blank, and Linux gets the list even though the assets
// would fit other systems.
TEST_F(ReleaseFeed, NoFittingAssetNamesTheSystemAndEveryAsset) {
    struct Case {
        std::string system;
        std::vector<std::pair<std::string, std::string>> assets;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Windows",
         {{"OBS-Studio-31.0.1-macOS-Apple.dmg", "u1"}, {"OBS-Studio-31.0.1-Sources.tar.gz", "u2"}},
         "No suitable OBS installer found for Windows. Available assets: "
         "OBS-Studio-31.0.1-macOS-Apple.dmg, OBS-Studio-31.0.1-Sources.tar.gz"},
        {"Darwin", {{"OBS-Studio-31.0.1-Windows-Installer.exe", "u1"}},
         "No suitable OBS installer found for Darwin. Available assets: "
         "OBS-Studio-31.0.1-Windows-Installer.exe"},
        {"Windows", {}, "No suitable OBS installer found for Windows. Available assets: "},
        {"Linux",
         {{"OBS-Studio-31.0.1-Windows-Installer.exe", "u1"}, {"OBS-Studio-31.0.1-macOS.dmg", "u2"}},
         "No suitable OBS installer found for Linux. Available assets: "
         "OBS-Studio-31.0.1-Windows-Installer.exe, OBS-Studio-31.0.1-macOS.dmg"},
    };
    for (const Case& c : cases) {
        serve_record(record(c.assets));
        fake_.system = c.system;
        try {
            obs_helper::get_latest_obs_url();
            ADD_FAILURE() << "no error for " << c.system;
        } catch (const obs_helper::RuntimeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(ReleaseFeed, MalformedRecordsFail) {
    // The bodies go wrong at successive depths: not JSON at all, then a top level that is no
    // object, a missing or mistyped asset list, an entry that is no object, and finally a name or
    // address that is absent or of the wrong type. All of them must end in the same error type.
    const std::vector<std::string> bodies = {
        "",
        "<html>rate limited</html>",
        R"({"assets": [)",
        R"([{"name": "OBS-Studio-31.0.1-macOS.dmg"}])",
        R"({"name": "OBS Studio"})",
        R"({"assets": "OBS-Studio-31.0.1-macOS.dmg"})",
        R"({"assets": [17]})",
        R"({"assets": [{"browser_download_url": "https://x/a.dmg"}]})",
        R"({"assets": [{"name": 5, "browser_download_url": "https://x/a.dmg"}]})",
        R"({"assets": [{"name": "OBS-Studio-31.0.1-macOS.dmg"}]})",
        R"({"assets": [{"name": "OBS-Studio-31.0.1-macOS.dmg", "browser_download_url": null}]})",
    };
    for (const std::string& body : bodies) {
        serve_record(body);
        EXPECT_THROW(obs_helper::get_latest_obs_url(), obs_helper::ReleaseRecordError) << body;
    }
}

TEST_F(ReleaseFeed, FailedRequestsAreNetworkErrors) {
    // Without certificates this server speaks plain http. It offers a perfectly good record, so a
    // client that followed a redirect to it would return an address instead of throwing.
    TestServer plain(nullptr);
    plain.route(kReleasePath, Reply{200, record({{"OBS-Studio-31.0.1-macOS.dmg", "https://x/a.dmg"}})});
    struct Case {
        std::string name;
        Reply reply;
        long status;  // HttpStatusError expected when not 0
    };
    // The endless redirect points back to its own path, so it ends only when the client gives up.
    // Rows with status 0 have no HTTP error status to report and are checked for the general
    // network error alone.
    const std::vector<Case> cases = {
        {"not found", Reply{404, R"({"message": "Not Found"})"}, 404},
        {"server error", Reply{500, "oops"}, 500},
        {"redirect to http", Reply{302, "", {{"Location", plain.base_url() + kReleasePath}}}, 0},
        {"redirect without end", Reply{302, "", {{"Location", kReleasePath}}}, 0},
        {"cut short", Reply{200, R"({"assets": [])", {}, Reply::Mode::CutShort}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->route(kReleasePath, c.reply);
        if (c.status) {
            try {
                obs_helper::get_latest_obs_url();
                ADD_FAILURE() << "no error";
            } catch (const obs_helper::HttpStatusError& e) {
                EXPECT_EQ(e.status(), c.status);
            }
        } else {
            EXPECT_THROW(obs_helper::get_latest_obs_url(), obs_helper::NetworkError);
        }
    }
    EXPECT_EQ(plain.requests(), 0) << "a redirect to http must not be followed";

    // A redirect to another https address is followed.
    server_->route(kReleasePath, Reply{301, "", {{"Location", url("/moved")}}});
    // This answer exists only under the new path, so a result shows that the redirect was really
    // followed.
    server_->route("/moved", Reply{200, record({{"OBS-Studio-31.0.1-macOS.dmg", "https://x/a.dmg"}})});
    EXPECT_EQ(obs_helper::get_latest_obs_url(), "https://x/a.dmg");

    // A plain http base address is refused before anything is sent.
    Constants::set("OBS_API_BASE_URL", plain.base_url());
    EXPECT_THROW(obs_helper::get_latest_obs_url(), obs_helper::NetworkError);
    EXPECT_EQ(plain.requests(), 0);
}

TEST_F(ReleaseFeed, AnUntrustedServerIsRefused) {
    // The record itself is good, so the refusal has to come from the certificate check.
    serve_record(record({{"OBS-Studio-31.0.1-macOS.dmg", "https://x/a.dmg"}}));
    Constants::set("OBS_CA_FILE", "");  // the system's roots do not know the test authority
    EXPECT_THROW(obs_helper::get_latest_obs_url(), obs_helper::NetworkError);
}

TEST_F(ReleaseFeed, TimeAndSizeLimitsEndTheRequest) {
    // Short enough to keep the test quick, since the stalled reply makes the client wait out the
    // whole limit.
    Constants::set("OBS_REQUEST_TIMEOUT_SEC", 0.3);
    server_->route(kReleasePath, Reply{200, "{}", {}, Reply::Mode::Stall});
    EXPECT_THROW(obs_helper::get_latest_obs_url(), obs_helper::NetworkError);

    // The long timeout comes back first, so that the next failure is due to the size and not the
    // time. The asset address alone is over 100 characters, well past the limit of 64 bytes.
    Constants::set("OBS_REQUEST_TIMEOUT_SEC", 20.0);
    Constants::set("OBS_RELEASE_MAX_BYTES", 64);
    serve_record(record({{"OBS-Studio-31.0.1-macOS.dmg", "https://x/" + std::string(100, 'a') + ".dmg"}}));
    EXPECT_THROW(obs_helper::get_latest_obs_url(), obs_helper::NetworkError);

    // A time limit must be a positive number. These are refused as wrong arguments, not reported
    // as failed requests.
    for (double limit : {0.0, -1.0, std::nan("")}) {
        Constants::set("OBS_REQUEST_TIMEOUT_SEC", limit);
        EXPECT_THROW(obs_helper::get_latest_obs_url(), obs_helper::InvalidArgument) << limit;
    }
}

TEST_F(ReleaseFeed, DownloadWritesTheInstallerAndReplacesAnEarlierOne) {
    const std::string name = "OBS-Studio-31.0.1-macOS-Apple.dmg";
    // The Windows asset comes first but has no route for its address, so choosing it would make
    // the download fail.
    serve_record(record({{"OBS-Studio-31.0.1-Windows-Installer.exe", url("/dl/win.exe")},
                         {name, url("/dl/" + name)}}));
    // The asset address sends the client on to the storage host, as GitHub does.
    server_->route("/dl/" + name, Reply{302, "", {{"Location", url("/storage/blob?sig=1")}}});
    server_->route("/storage/blob", Reply{200, std::string(300000, 'A')});

    const std::string expected = (downloads() / name).string();
    // The file takes its name from the asset's address, not from the place the redirect leads to,
    // whose last part is "blob?sig=1".
    EXPECT_EQ(obs_helper::download_obs_installer(), expected);
    EXPECT_THAT(fake_.lines, ElementsAre("[OBS Helper] Downloading OBS installer to " + expected + "...",
                                         "[OBS Helper] Download complete."));
    EXPECT_EQ(read_file(expected), std::string(300000, 'A'));

    // The second body is much shorter than the first, so writing over the old file without cutting
    // it would leave a tail of the old bytes and fail the comparison.
    server_->route("/storage/blob", Reply{200, "second release"});
    EXPECT_EQ(obs_helper::download_obs_installer(), expected);
    EXPECT_EQ(read_file(expected), "second release");
    // One file in the folder means that no temporary file stayed behind.
    EXPECT_THAT(files_in_downloads(), ElementsAre(name));
}

TEST_F(ReleaseFeed, FailedDownloadIsReportedAndKeepsTheEarlierFile) {
    const std::string name = "OBS-Studio-31.0.1-macOS-Apple.dmg";
    const fs::path target = downloads() / name;
    TestServer plain(nullptr);
    plain.route("/" + name, Reply{200, "from plain http"});
    struct Case {
        std::string name;
        std::string asset_url;
        Reply reply;
        // The defaults are generous, so a row that sets neither limit fails only for the reason in
        // its name.
        double timeout = 20.0;
        std::int64_t max_bytes = 1 << 20;
    };
    // "too large" sends 5000 bytes against a limit of 4096 and repeats the timeout only to reach
    // the last field. The row with the plain http address never asks the https route, so its reply
    // is left empty.
    const std::vector<Case> cases = {
        {"not found", url("/dl/" + name), Reply{404, "missing"}},
        {"cut short", url("/dl/" + name), Reply{200, std::string(5000, 'B'), {}, Reply::Mode::CutShort}},
        {"stalled", url("/dl/" + name), Reply{200, "", {}, Reply::Mode::Stall}, 0.3},
        {"too large", url("/dl/" + name), Reply{200, std::string(5000, 'B')}, 20.0, 4096},
        {"plain http address", plain.base_url() + "/" + name, Reply{}},
        {"redirect to http", url("/dl/" + name), Reply{302, "", {{"Location", plain.base_url() + "/" + name}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, so every failure is checked against an intact earlier file.
        std::ofstream(target, std::ios::binary) << "earlier installer";
        // The fake gathers lines over the whole test; without this the later rows would also see
        // the earlier messages.
        fake_.lines.clear();
        serve_record(record({{name, c.asset_url}}));
        server_->route("/dl/" + name, c.reply);
        Constants::set("OBS_DOWNLOAD_TIMEOUT_SEC", c.timeout);
        Constants::set("OBS_INSTALLER_MAX_BYTES", c.max_bytes);
        // Whatever went wrong on the way, the caller sees one error type, and the user sees the
        // announcement followed by the failure line.
        EXPECT_THROW(obs_helper::download_obs_installer(), obs_helper::DownloadError);
        EXPECT_THAT(fake_.lines,
                    ElementsAre("[OBS Helper] Downloading OBS installer to " + target.string() + "...",
                                "[OBS Helper] Could not download OBS to Downloads Folder."));
        EXPECT_EQ(read_file(target), "earlier installer");
        EXPECT_THAT(files_in_downloads(), ElementsAre(name)) << "no partial file is left";
    }
    // Neither the direct address nor the redirect may have reached the http server, although it
    // had the file ready.
    EXPECT_EQ(plain.requests(), 0);
}

TEST_F(ReleaseFeed, MissingDownloadsFolderFailsLikeAnyRetrieval) {
    const std::string name = "OBS-Studio-31.0.1-macOS-Apple.dmg";
    serve_record(record({{name, url("/dl/" + name)}}));
    server_->route("/dl/" + name, Reply{200, "installer"});
    // The set-up created this folder. The download must fail without creating it again, which the
    // last check confirms.
    fs::remove_all(downloads());
    EXPECT_THROW(obs_helper::download_obs_installer(), obs_helper::DownloadError);
    EXPECT_THAT(fake_.lines, ElementsAre("[OBS Helper] Downloading OBS installer to " +
                                             (downloads() / name).string() + "...",
                                         "[OBS Helper] Could not download OBS to Downloads Folder."));
    EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(ReleaseFeed, UnsafeFileNamesAreRefusedBeforeAnythingIsWritten) {
    for (const char* tail : {"..", ".hidden.dmg", "evil.sh", "x.dmg?raw=true", "a%2F..%2Fb.dmg", ""}) {
        SCOPED_TRACE(tail);
        // The asset's own name is harmless and fits macOS, so the lookup succeeds; only the last
        // part of the address is bad. With the empty tail the address ends in a slash and leaves
        // no name.
        const std::string asset_url = url("/dl/macos/" + std::string(tail));
        serve_record(record({{"OBS-Studio-31.0.1-macOS.dmg", asset_url}}));
        EXPECT_THROW(obs_helper::download_obs_installer(), obs_helper::UnsafeInstallerName);
    }
    EXPECT_THAT(fake_.lines, IsEmpty());
    // Six tails make six lookups, and a single attempt to download would raise the count.
    EXPECT_EQ(server_->requests(), 6) << "only the release record was asked for";
    EXPECT_THAT(files_in_downloads(), IsEmpty());
}

TEST_F(ReleaseFeed, LookupFailuresPassOnBeforeAnythingIsPrinted) {
    server_->route(kReleasePath, Reply{500, "down"});
    EXPECT_THROW(obs_helper::download_obs_installer(), obs_helper::HttpStatusError);

    // On another system the lookup's error comes before the folder's.
    fake_.system = "Linux";
    // The record has no asset for Linux, and Linux has no known Downloads folder either, so both
    // steps would fail. The lookup runs first and its error is the one that is seen.
    serve_record(record({{"OBS-Studio-31.0.1-macOS.dmg", url("/dl/a.dmg")}}));
    EXPECT_THROW(obs_helper::download_obs_installer(), obs_helper::RuntimeError);
    EXPECT_THAT(fake_.lines, IsEmpty());
    EXPECT_EQ(server_->requests("/dl/a.dmg"), 0);
}

}  // namespace
