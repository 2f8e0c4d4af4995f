// The release feed for the Windows tests under Wine: an HTTPS server on
// 127.0.0.1 whose authority it writes to FOLDER/test-ca.pem. It prints
// "BASE <address>" once it listens and serves until its standard input ends.
//
// Usage: obs_helper_wine_server FOLDER   (FOLDER holds child-signed.exe)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "obs_helper/helper.h"
#include "tests/obs_helper/test_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: obs_helper_wine_server FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    std::ifstream in(folder + "/child-signed.exe", std::ios::binary);
    const std::string installer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (installer.empty()) {
        std::cerr << "obs_helper_wine_server: no " << folder << "/child-signed.exe\n";
        return 1;
    }

    obs_test::TestCertificates certs(folder);
    obs_test::TestServer server(&certs);
    const std::string base = server.base_url();
    const std::string name = "OBS-Studio-99.0-Windows-Installer.exe";
    auto record = [&](const std::string& windows_url) {
        nlohmann::json assets = nlohmann::json::array(
            {{{"name", "OBS-Studio-99.0-macOS-Apple.dmg"}, {"browser_download_url", base + "/dl/mac.dmg"}},
             {{"name", name}, {"browser_download_url", windows_url}}});
        return nlohmann::json{{"name", "OBS Studio 99.0"}, {"assets", assets}}.dump();
    };
    const std::string release = obs_helper::kReleasePath;
    server.route(release, obs_test::Reply(200, record(base + "/dl/" + name)));
    // The asset address leads on through a host-relative and a relative redirect.
    server.route("/dl/" + name, obs_test::Reply(302, "", {{"Location", "/store/" + name + "?sig=1"}}));
    server.route("/store/" + name, obs_test::Reply(301, "", {{"Location", "blob"}}));
    server.route("/store/blob", obs_test::Reply(200, installer));
    server.route("/broken" + release, obs_test::Reply(200, record(base + "/gone/" + name)));
    server.route("/r" + release, obs_test::Reply(302, "", {{"Location", "http://127.0.0.1:9/plain"}}));
    server.route("/stall" + release, obs_test::Reply(200, "{}", {}, obs_test::Reply::Mode::Stall));
    server.route("/cut" + release, obs_test::Reply(200, "{}", {}, obs_test::Reply::Mode::CutShort));

    std::cout << "BASE " << base << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
