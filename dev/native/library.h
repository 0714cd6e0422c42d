// The routines of dravik.so, looked up by symbol name as the R host finds
// them.  dlsym on the library's own handle matters for `main': a plain link
// would resolve that name to the test program's own main.
#pragma once

#include <string>

namespace dravik_test {

using FixedCovgFn = void (*)(const double *, const double *, const double *, const int *,
                             double *, const double *);
using PowerFn = double (*)(double, int);
using MainFn = int (*)();

struct Library {
    FixedCovgFn fixedCovg;
    PowerFn power;
    MainFn main;
};

// Loads the library once and resolves the three routines.
const Library &library();

// The path of the library under test: the environment variable DRAVIK_SO
// when set (ctest sets it for each library under test), otherwise the
// library named when the tests were configured.
std::string libraryPath();

} // namespace dravik_test
