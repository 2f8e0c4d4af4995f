#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "host/console.h"

namespace {

// Points standard output at a fresh pipe for the life of the scope.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_fd_ = fds[0];
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
    }
    ~CapturedStdout() { restore(); }

    // Gives standard output back; everything written to it so far can then
    // be read to the end.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int read_fd() const { return read_fd_; }
    void close_reader() {
        ::close(read_fd_);
        read_fd_ = -1;
    }

    static std::string read_all(int fd) {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int saved_ = -1;
    int read_fd_ = -1;
};

TEST(Console, LinesFromSeveralProcessesNeverInterleave) {
    host::init_process_streams();
    constexpr int kWriters = 4, kLines = 300, kWidth = 1000;
    std::string text;
    {
        CapturedStdout out;
        // The writers are forked while this process has one thread only: a
        // child of a threaded process may find a lock (of the allocator, say)
        // held by a thread that the child does not have, and hang on it.
        pid_t children[kWriters];
        for (int w = 0; w < kWriters; ++w) {
            children[w] = ::fork();
            if (children[w] == 0) {
                ::close(out.read_fd());
                const std::string line(kWidth, static_cast<char>('a' + w));
                for (int i = 0; i < kLines; ++i) host::print_line(line);
                ::_exit(0);
            }
        }
        // The reader drains while the writers run, so no writer waits on a
        // full pipe for the whole test.
        std::thread reader([&] { text = CapturedStdout::read_all(out.read_fd()); });
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        out.restore();
        reader.join();
    }
    std::map<char, int> counts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.size(), static_cast<std::size_t>(kWidth));
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line";
        ++counts[line[0]];
    }
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(kWriters));
    for (const auto& [who, n] : counts) EXPECT_EQ(n, kLines) << who;
}

TEST(Console, LongLineArrivesWholeAndClosedReaderIsHarmless) {
    host::init_process_streams();
    std::string long_line(300000, 'x');
    long_line[0] = 'A';
    std::string text;
    {
        CapturedStdout out;
        std::thread reader([&] { text = CapturedStdout::read_all(out.read_fd()); });
        host::print_line(long_line);
        host::print_line("");
        host::print_line("last");
        out.restore();
        reader.join();
    }
    EXPECT_EQ(text, long_line + "\n\nlast\n");

    // Nobody reads any more: the line is dropped and the process lives on.
    CapturedStdout out;
    out.close_reader();
    host::print_line("into a closed pipe");
    host::print_line(long_line);
    out.restore();
    SUCCEED();
}

}  // namespace
