// Small test runner for the Windows test programs run under Wine (GoogleTest
// is not available for mingw). A case records failed checks and goes on;
// REQUIRE ends the case. The program runs the cases of the group named by its
// first argument, or the one case named group.name (all without one) and ends with "N passed, N failed".
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace winetest {

// Each WINE_TEST adds its function to one shared list during static initialization, and RunAll
// later walks that list from main. The check macros report through Fail, which raises one shared
// counter. RunAll compares that counter before and after a body to decide whether the case passed,
// so a body needs no return value.
struct Case {
    const char* group;
    const char* name;
    void (*body)();
};

// The list is a local static, built on the first call, so a registration that runs during static
// initialization never meets an unbuilt vector.
inline std::vector<Case>& Cases() {
    static std::vector<Case> cases;
    return cases;
}

inline bool Register(const char* group, const char* name, void (*body)()) {
    Cases().push_back({group, name, body});
    return true;
}

inline int& Failures() {
    static int failures = 0;
    return failures;
}

// Carries no message, because whoever throws it has already called Fail.
struct RequireFailed {};

// Returns normally, so the case goes on. The flush keeps the line visible even if the program
// later hangs or crashes.
inline void Fail(const char* file, int line, const std::string& what) {
    ++Failures();
    std::printf("%s:%d: check failed: %s\n", file, line, what.c_str());
    std::fflush(stdout);
}

template <class A, class B>
std::string Describe(const char* a_text, const char* b_text, const A& a, const B& b) {
    std::ostringstream out;
    out << a_text << " == " << b_text << " (" << a << " vs " << b << ")";
    return out.str();
}

inline int RunAll(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    int passed = 0;
    int failed = 0;
    for (const Case& c : Cases()) {
        const std::string full = std::string(c.group) + "." + c.name;
        // Whole names must match: "installer" selects that group,
        // "installer.usage_and_unknown_words" one case, and "install" nothing.
        if (!only.empty() && only != c.group && only != full) continue;
        std::printf("[ RUN      ] %s.%s\n", c.group, c.name);
        std::fflush(stdout);
        // The counter runs on across cases: 2 before and 5 after means three failed checks, but
        // one failed case.
        const int before = Failures();
        try {
            c.body();
        } catch (const RequireFailed&) {
        } catch (const std::exception& e) {
            Fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        const bool ok = Failures() == before;
        std::printf("[ %s ] %s.%s\n", ok ? "      OK" : "FAILED  ", c.group, c.name);
        std::fflush(stdout);
        (ok ? passed : failed)++;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    // A filter that matches no case leaves passed at 0 and gives exit code 1, so a mistyped name
    // does not look like success.
    return failed == 0 && passed > 0 ? 0 : 1;
}

}  // namespace winetest

// The bool exists only for its initializer, which registers the case; the macro ends in an open
// function header that the test's braces complete.
#define WINE_TEST(group, name)                                                              \
    static void group##_##name();                                                           \
    static const bool group##_##name##_registered = winetest::Register(#group, #name, &group##_##name); \
    static void group##_##name()

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) winetest::Fail(__FILE__, __LINE__, #cond);      \
    } while (0)

// Binding each operand to a reference evaluates it once and keeps a temporary alive for the
// message. Both types need operator<<.
#define CHECK_EQ(a, b)                                                                         \
    do {                                                                                       \
        const auto& check_a_ = (a);                                                            \
        const auto& check_b_ = (b);                                                            \
        if (!(check_a_ == check_b_))                                                           \
            winetest::Fail(__FILE__, __LINE__, winetest::Describe(#a, #b, check_a_, check_b_)); \
    } while (0)

#define REQUIRE(cond)                                                \
    do {                                                             \
        if (!(cond)) {                                               \
            winetest::Fail(__FILE__, __LINE__, #cond);               \
            throw winetest::RequireFailed{};                         \
        }                                                            \
    } while (0)
