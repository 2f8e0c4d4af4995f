// Small helpers shared by the pipeline tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "host/fields.h"
#include "host/queue.h"
#include "processes/telemetry.h"
#include "settings/constants.h"

namespace processes_test {

// A telemetry message as its kind ("component") and its fields by name
// ("stats"), for comparing with what a test expects.
inline host::Dict telemetry_dict(const host::Value& v) {
    return std::visit(
        [](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            return host::Dict{{"component", M::kind}, {"stats", host::fields_to_dict(m)}};
        },
        host::decode<processes::Telemetry>(v));
}

// Collects everything written to standard output (file descriptor 1) while
// it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Stops capturing and returns what was written.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// A queue whose every call is counted and whose failures are chosen by the
// test.
class StubQueue final : public host::PipelineQueue {
public:
    bool fail_release = false;
    bool fail_put = false;
    bool fail_qsize = false;
    int released = 0;
    int puts = 0;

    void put(const host::Value&, bool = true, host::Timeout = std::nullopt) override {
        if (fail_put) throw std::runtime_error("queue closed");
        ++puts;
    }
    void put_nowait(const host::Value& item) override { put(item, false); }
    host::Value get(bool = true, host::Timeout = std::nullopt) override { throw host::Empty(); }
    host::Value get_nowait() override { throw host::Empty(); }
    bool empty() override { return true; }
    bool full() override { return false; }
    std::int64_t qsize() override {
        if (fail_qsize) throw std::runtime_error("no size");
        return 7;
    }
    void close() override {}
    void join_thread() override {}
    void cancel_join_thread() override {
        if (fail_release) throw std::runtime_error("handle is gone");
        ++released;
    }
    host::Value save(host::ArgWriter&) const override { return {}; }
};

// Every test starts from the built-in settings and leaves them so.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override { settings::Constants::reset_defaults(); }
    void TearDown() override { settings::Constants::reset_defaults(); }
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-proc-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace processes_test
