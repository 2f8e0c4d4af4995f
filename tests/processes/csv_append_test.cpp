// The session CSV append: header and rows, the text forms of the values,
// quoting, write-through and failures; the session file created exclusively
// and never reached through a symbolic link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/csv.h"
#include "host/value.h"
#include "signal/signal_quality_states.h"

namespace {

namespace fs = std::filesystem;

// Writes CSV files in a real folder and compares their exact bytes, their permissions or the error
// text. Three entry points are covered: append_dict_to_csv takes a path at each call,
// create_session_csv makes an empty file under the first free name, and CsvAppender holds one file
// open across rows. The fixture gives each test an empty folder and removes it afterwards. In the
// link tests a target file with foreign text shows whether any write went through the link.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class CsvAppend : public ::testing::Test {
protected:
    // The process id and the test name keep runs in parallel apart. The folder is removed first
    // because an aborted run under the same id may have left files that would change the result.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvane_csv_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// One field for each text form under test; the order of the list is the column order of the
// header. An empty string becomes an empty field, while an empty Value is written as None.
host::Dict record(double time, bool bad_face) {
    return host::Dict{
        {"time", time},
        {"hr", host::nan()},
        {"bad_face", bad_face},
        {"face_count", 1},
        {"pulse_quality_state", signal_proc::STATE_WARMUP},
        {"pulse_quality_cause", ""},
        {"note", "a, \"quoted\" one"},
        {"none", host::Value()},
    };
}

TEST_F(CsvAppend, HeaderOnceThenOneRowPerCallInTheHostTextForms) {
    const fs::path file = dir_ / "cvData_01_02_2024_03_04_05.csv";
    // The note holds a comma and quotes, so its field is wrapped in quotes and each inner quote is
    // doubled.
    host::append_dict_to_csv(file.string(), record(0.1, false));
    // Written through: the row is in the file as soon as the call returns.
    EXPECT_EQ(read_all(file),
              "time,hr,bad_face,face_count,pulse_quality_state,pulse_quality_cause,note,none\n"
              "0.1,nan,False,1,warmup,,\"a, \"\"quoted\"\" one\",None\n");
    // The header must not appear again. 750.0 keeps its decimal part, so a double stays distinct
    // from an integer such as the 1 in face_count.
    host::append_dict_to_csv(file.string(), record(750.0, true));
    EXPECT_EQ(read_all(file),
              "time,hr,bad_face,face_count,pulse_quality_state,pulse_quality_cause,note,none\n"
              "0.1,nan,False,1,warmup,,\"a, \"\"quoted\"\" one\",None\n"
              "750.0,nan,True,1,warmup,,\"a, \"\"quoted\"\" one\",None\n");
}

TEST_F(CsvAppend, HeaderOnlyForANewOrEmptyFile) {
    const fs::path empty = dir_ / "empty.csv";
    // Leaves a file that exists with size zero: the header has to depend on the content, not on
    // whether the file is there.
    std::ofstream(empty).close();
    host::append_dict_to_csv(empty.string(), host::Dict{{"a", 1}, {"b", 1e-09}});
    EXPECT_EQ(read_all(empty), "a,b\n1,1e-09\n");

    const fs::path existing = dir_ / "existing.csv";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // append looks at the file.
    std::ofstream(existing) << "a,b\n1,2\n";
    host::append_dict_to_csv(existing.string(), host::Dict{{"a", 3}, {"b", 4}});
    EXPECT_EQ(read_all(existing), "a,b\n1,2\n3,4\n");

    // A record without fields adds nothing, not even a header.
    const fs::path none = dir_ / "none.csv";
    host::append_dict_to_csv(none.string(), host::Dict{});
    // read_all also gives an empty string for a file that does not exist, so this holds whether or
    // not the call creates one.
    EXPECT_EQ(read_all(none), "");
}

TEST_F(CsvAppend, FailuresNameTheFileAndTheReason) {
    const fs::path missing_dir = dir_ / "no_such_folder" / "cvData.csv";
    try {
        host::append_dict_to_csv(missing_dir.string(), record(1.0, false));
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(missing_dir.string()), std::string::npos) << what;
        EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
    }
    // On Linux this device can be opened but fails writes for lack of space, so it reaches the
    // write error, whereas the missing folder above already fails at the open.
    if (fs::exists("/dev/full")) {
        try {
            host::append_dict_to_csv("/dev/full", record(1.0, false));
            FAIL() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
                << e.what();
        }
    }
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0600 also
// shows that none of them is set.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(CsvAppend, ASessionFileIsCreatedExclusivelyUnderTheNextFreeName) {
    const fs::path target = dir_ / "target.txt";
    struct Case {
        const char* what;
        // The prefix "dangling:" plants a link to nowhere.csv, which does not exist; a name
        // without a prefix becomes an ordinary file with content.
        std::vector<std::string> taken;  // names present before; "link:" plants a symbolic link to target.txt
        std::string expected;
    };
    const Case cases[] = {
        {"a free name is taken as it is", {}, "cvData_01_02_2024_03_04_05.csv"},
        {"a clash takes the next free name", {"cvData_01_02_2024_03_04_05.csv"}, "cvData_01_02_2024_03_04_05_2.csv"},
        {"and the one after that", {"cvData_01_02_2024_03_04_05.csv", "cvData_01_02_2024_03_04_05_2.csv"},
         "cvData_01_02_2024_03_04_05_3.csv"},
        {"a planted symbolic link is never followed", {"link:cvData_01_02_2024_03_04_05.csv"},
         "cvData_01_02_2024_03_04_05_2.csv"},
        {"nor a dangling one", {"dangling:cvData_01_02_2024_03_04_05.csv"}, "cvData_01_02_2024_03_04_05_2.csv"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The name chosen depends on what the folder already holds, so each case starts from an
        // empty one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(target) << "someone else's data\n";
        for (const std::string& name : k.taken) {
            // rfind with position 0 tests only the start of the name; substr(5) then cuts off the
            // five characters of "link:", and substr(9) below those of "dangling:".
            if (name.rfind("link:", 0) == 0) {
                fs::create_symlink(target, dir_ / name.substr(5));
            } else if (name.rfind("dangling:", 0) == 0) {
                // A check that follows links would take this name for free, and a plain create
                // would then make nowhere.csv. The name has to count as taken, which gives the
                // suffix _2.
                fs::create_symlink(dir_ / "nowhere.csv", dir_ / name.substr(9));
            } else {
                std::ofstream(dir_ / name) << "time\n1.0\n";
            }
        }
        const std::string created = host::create_session_csv((dir_ / "cvData_01_02_2024_03_04_05.csv").string());
        EXPECT_EQ(created, (dir_ / k.expected).string());
        // The new file has no header yet; a file of size zero still gets one with its first row.
        EXPECT_EQ(read_all(created), "");
        EXPECT_EQ(mode_of(created), 0600u);
        EXPECT_EQ(read_all(target), "someone else's data\n");
        EXPECT_FALSE(fs::exists(dir_ / "nowhere.csv"));
        for (const std::string& name : k.taken) {
            // Without a colon find() returns npos, and npos + 1 wraps to 0, so a plain name is
            // used whole; otherwise the prefix is cut off.
            const fs::path p = dir_ / name.substr(name.find(':') + 1);
            if (name.find(':') == std::string::npos) {
                EXPECT_EQ(read_all(p), "time\n1.0\n");
            }
        }
    }
    // A folder that cannot hold the file: a failure naming it.
    EXPECT_THROW(host::create_session_csv((dir_ / "no_such_folder" / "cvData.csv").string()), std::runtime_error);
}

TEST_F(CsvAppend, RowsNeverGoThroughASymbolicLinkAndANewFileIsTheOwnersOnly) {
    const fs::path target = dir_ / "target.txt";
    std::ofstream(target) << "someone else's data\n";
    const fs::path link = dir_ / "cvData_link.csv";
    fs::create_symlink(target, link);
    try {
        host::append_dict_to_csv(link.string(), record(1.0, false));
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
    // The held form has to refuse in its constructor, before there is any row to write.
    EXPECT_THROW(host::CsvAppender{link.string()}, std::runtime_error);
    EXPECT_EQ(read_all(target), "someone else's data\n");

    const fs::path fresh = dir_ / "cvData_fresh.csv";
    host::append_dict_to_csv(fresh.string(), host::Dict{{"a", 1}});
    EXPECT_EQ(mode_of(fresh), 0600u);
    {
        host::CsvAppender held((dir_ / "cvData_held.csv").string());
        held.append(host::Dict{{"a", 1}});
        // Checked while the appender still holds the file, so the mode must be right from the
        // start and not only after closing.
        EXPECT_EQ(mode_of(dir_ / "cvData_held.csv"), 0600u);
    }
}

TEST_F(CsvAppend, TheHeldSessionFileRefusesWhatIsNotTheSessionsAndKeepsItsFile) {
    // Refused at opening: another name of a file (a hard link), what is not
    // a regular file, another user's file.
    const fs::path original = dir_ / "original.csv";
    std::ofstream(original).close();
    // Both names now lead to one file with a link count of 2, which is what the refusal goes by.
    fs::create_hard_link(original, dir_ / "hard.csv");
    const fs::path others = dir_ / "others.csv";
    std::ofstream(others).close();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    }
    struct Case {
        fs::path file;
        std::string reason;
    };
    const Case refused[] = {
        {dir_ / "hard.csv", "hard links"},
        {"/dev/null", "not a regular file"},
        {others, "another user"},
    };
    for (const Case& k : refused) {
        if (::geteuid() != 0 && k.file == others) continue;  // only the superuser can give a file away
        try {
            host::CsvAppender held(k.file.string());
            // ADD_FAILURE records the failure and lets the loop go on to the next case, whereas
            // FAIL would leave the test.
            ADD_FAILURE() << k.file << " was accepted";
        } catch (const std::runtime_error& e) {
            // The reason is checked as well as the throw; otherwise a refusal on some other ground
            // would pass.
            EXPECT_NE(std::string(e.what()).find(k.reason), std::string::npos) << e.what();
        }
    }

    // Once open, the name can be moved away and a link planted in its place:
    // every row still goes to the session's own file.
    const fs::path name = dir_ / "cvData_session.csv";
    host::CsvAppender held(name.string());
    held.append(host::Dict{{"a", 1}});
    // A rename leaves the open file untouched, so the appender's rows now arrive in moved.csv.
    fs::rename(name, dir_ / "moved.csv");
    const fs::path target = dir_ / "target.txt";
    std::ofstream(target) << "someone else's data\n";
    fs::create_symlink(target, name);
    // An append that opened the file by name again would meet the planted link. The row must
    // follow the first one, with no second header.
    held.append(host::Dict{{"a", 2}});
    EXPECT_EQ(read_all(dir_ / "moved.csv"), "a\n1\n2\n");
    EXPECT_EQ(read_all(target), "someone else's data\n");
}

}  // namespace
