// Reading a CSV file back: what append_dict_to_csv writes comes back field
// for field, and the line endings, blank lines and ragged rows of a file
// written or edited elsewhere.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/csv.h"
#include "host/value.h"

namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::string>>;

// A new folder of its own under the temporary folder.
fs::path fresh_dir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and after the call it holds the name of the folder made.
    std::string pattern = (fs::temp_directory_path() / "corvane-csv-read-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

class CsvRead : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so the folder does not outlast its test.
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) const {
        const fs::path p = dir_ / name;
        // Binary mode keeps each \r\n as given. The temporary stream closes at the end of this
        // statement, so the text is on disk before the path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    // GoogleTest builds a new fixture object for each test, so tests can reuse file names without
    // meeting each other's files.
    const fs::path dir_ = fresh_dir();
};

TEST_F(CsvRead, WhatTheAppendWritesComesBackFieldForField) {
    const std::string file = (dir_ / "cvData.csv").string();
    host::append_dict_to_csv(file, host::Dict{{"time", 0.5}, {"note", "a, \"quoted\" one"}, {"hr", host::nan()}});
    host::append_dict_to_csv(file, host::Dict{{"time", 1.5}, {"note", ""}, {"hr", 72.0}});

    const std::optional<host::CsvTable> t = host::read_csv(file);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->header, (std::vector<std::string>{"time", "note", "hr"}));
    // Fields stay text: the real 72.0 reads "72.0" and not "72", and the empty note is an empty
    // field, not a missing one. The second append added no second header.
    EXPECT_EQ(t->rows, (Rows{{"0.5", "a, \"quoted\" one", "nan"}, {"1.5", "", "72.0"}}));
    EXPECT_EQ(t->column("hr"), 2u);
    EXPECT_EQ(t->column("missing"), std::nullopt);
}

TEST_F(CsvRead, LineEndingsBlankLinesAndRaggedRows) {
    const struct {
        const char* name;
        const char* text;
        std::vector<std::string> header;
        Rows rows;
    } cases[] = {
        {"lf", "a,b\n1,2\n3,4\n", {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
        {"crlf", "a,b\r\n1,2\r\n\r\n3,\"x\r\"\r\n", {"a", "b"}, {{"1", "2"}, {"3", "x\r"}}},
        {"no last line break", "a,b\n1,2", {"a", "b"}, {{"1", "2"}}},
        {"blank lines", "a,b\n\n1,2\n\n", {"a", "b"}, {{"1", "2"}}},
        {"ragged rows kept", "a,b\n1\n1,2,3\n", {"a", "b"}, {{"1"}, {"1", "2", "3"}}},
        {"header only", "a,b\r\n", {"a", "b"}, {}},
    };
    // Each case overwrites the same t.csv. In the crlf case the \r inside the quotes belongs to
    // the field, while the one before \n is part of the line ending.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<host::CsvTable> t = host::read_csv(write("t.csv", c.text));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->header, c.header);
        EXPECT_EQ(t->rows, c.rows);
    }
}

// A header without rows still gives a table, but a file with no bytes gives none, and neither does
// a path that names a folder.
TEST_F(CsvRead, NoTableFromAMissingOrEmptyFile) {
    EXPECT_FALSE(host::read_csv((dir_ / "absent.csv").string()));
    EXPECT_FALSE(host::read_csv(write("empty.csv", "")));
    EXPECT_FALSE(host::read_csv(dir_.string()));
}

}  // namespace
