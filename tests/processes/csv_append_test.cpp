// The session CSV append: header and rows, the text forms of the values,
// quoting, write-through and failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "processes/csv_append.h"
#include "signal/signal_quality_states.h"
#include "host/value.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class CsvAppend : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane_csv_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

host::Dict record(double time, bool bad_face) {
    return host::Dict{
        {"time", time},
        {"hr", host::nan()},
        {"bad_face", bad_face},
        {"face_count", 1},
        {"pulse_quality_state", app::STATE_WARMUP},
        {"pulse_quality_cause", ""},
        {"note", "a, \"quoted\" one"},
        {"none", host::Value()},
    };
}

TEST_F(CsvAppend, HeaderOnceThenOneRowPerCallInTheHostTextForms) {
    const fs::path file = dir_ / "cvData_01_02_2024_03_04_05.csv";
    app::append_dict_to_csv(file.string(), record(0.1, false));
    // Written through: the row is in the file as soon as the call returns.
    EXPECT_EQ(read_all(file),
              "time,hr,bad_face,face_count,pulse_quality_state,pulse_quality_cause,note,none\n"
              "0.1,nan,False,1,warmup,,\"a, \"\"quoted\"\" one\",None\n");
    app::append_dict_to_csv(file.string(), record(750.0, true));
    EXPECT_EQ(read_all(file),
              "time,hr,bad_face,face_count,pulse_quality_state,pulse_quality_cause,note,none\n"
              "0.1,nan,False,1,warmup,,\"a, \"\"quoted\"\" one\",None\n"
              "750.0,nan,True,1,warmup,,\"a, \"\"quoted\"\" one\",None\n");
}

TEST_F(CsvAppend, HeaderOnlyForANewOrEmptyFile) {
    const fs::path empty = dir_ / "empty.csv";
    std::ofstream(empty).close();
    app::append_dict_to_csv(empty.string(), host::Dict{{"a", 1}, {"b", 1e-09}});
    EXPECT_EQ(read_all(empty), "a,b\n1,1e-09\n");

    const fs::path existing = dir_ / "existing.csv";
    std::ofstream(existing) << "a,b\n1,2\n";
    app::append_dict_to_csv(existing.string(), host::Dict{{"a", 3}, {"b", 4}});
    EXPECT_EQ(read_all(existing), "a,b\n1,2\n3,4\n");

    // A record without fields adds nothing, not even a header.
    const fs::path none = dir_ / "none.csv";
    app::append_dict_to_csv(none.string(), host::Dict{});
    EXPECT_EQ(read_all(none), "");
}

TEST_F(CsvAppend, FailuresNameTheFileAndTheReason) {
    const fs::path missing_dir = dir_ / "no_such_folder" / "cvData.csv";
    try {
        app::append_dict_to_csv(missing_dir.string(), record(1.0, false));
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(missing_dir.string()), std::string::npos) << what;
        EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
    }
    if (fs::exists("/dev/full")) {
        try {
            app::append_dict_to_csv("/dev/full", record(1.0, false));
            FAIL() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
