// The library's dynamic symbol table: exactly three exports, and of R's
// shared library only the three normal-distribution functions.
#include "library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

using dravik_test::libraryPath;

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, got);
    pclose(p);
    return out;
}

// Symbol names (version suffix dropped) from `nm` output lines "[addr] T name".
std::set<std::string> names(const std::string &nmOutput)
{
    std::set<std::string> result;
    std::istringstream lines(nmOutput);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field)
            last = field;
        if (last.empty())
            continue;
        result.insert(last.substr(0, last.find('@')));
    }
    return result;
}

std::string libRPath()
{
    // The libR.so that the loader resolves for dravik.so.
    std::istringstream lines(run("ldd '" + libraryPath() + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto arrow = line.find("=> ");
        if (line.find("libR.so") != std::string::npos && arrow != std::string::npos) {
            std::string path = line.substr(arrow + 3);
            return path.substr(0, path.find(' '));
        }
    }
    return "";
}

TEST(Symbols, ExportsExactlyTheThreeRoutines)
{
    const std::set<std::string> exported = names(run("nm -D --defined-only '" + libraryPath() + "'"));
    EXPECT_EQ(exported, (std::set<std::string>{"dravikFixedCovg", "main", "power"}));
}

TEST(Symbols, ImportsOnlyTheNormalFunctionsFromR)
{
    const std::string libR = libRPath();
    ASSERT_FALSE(libR.empty()) << "dravik.so is not linked against libR.so";
    const std::set<std::string> imported = names(run("nm -D --undefined-only '" + libraryPath() + "'"));
    const std::set<std::string> fromR = names(run("nm -D --defined-only '" + libR + "'"));
    std::set<std::string> both;
    for (const std::string &s : imported)
        if (fromR.count(s))
            both.insert(s);
    EXPECT_EQ(both, (std::set<std::string>{"Rf_dnorm4", "Rf_pnorm5", "Rf_qnorm5"}));
}

TEST(Symbols, NoStaticInitialisersOrFastMathStartup)
{
    const std::string all = run("nm '" + libraryPath() + "' 2>/dev/null");
    EXPECT_EQ(all.find("_GLOBAL__sub_I"), std::string::npos);
    EXPECT_EQ(all.find("_GLOBAL__sub_D"), std::string::npos);
    EXPECT_EQ(all.find("set_fast_math"), std::string::npos);
    // No writable data of the library's own: what remains is the runtime's
    // and the linker's bookkeeping (_DYNAMIC, __dso_handle, completed.0, ...),
    // never a C++ name (mangled names start with _Z).
    const std::set<std::string> dataSymbols = names(run("nm --defined-only '" + libraryPath() +
                                                        "' | awk '$2 ~ /^[bBdD]$/'"));
    for (const std::string &s : dataSymbols)
        EXPECT_TRUE(s == "completed.0" || (s[0] == '_' && s.rfind("_Z", 0) != 0))
            << "data symbol " << s;
}

} // namespace
