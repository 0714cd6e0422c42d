/*
 * Opens the tested shared library and hands out its routines as typed function pointers. The first
 * library() call runs load(), which asks libraryPath() for the file; later calls reuse that
 * result. A failed open or lookup aborts the test program.
 */
#include "library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace dravik_test {

namespace {

void *symbol(void *handle, const char *name)
{
    void *p = dlsym(handle, name);
    if (!p) {
        std::fprintf(stderr, "dravik.so lacks %s: %s\n", name, dlerror());
        std::abort();
    }
    return p;
}

Library load()
{
    const std::string path = libraryPath();
    // The handle stays open because the returned pointers lead into the mapped library.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        std::abort();
    }
    return Library{reinterpret_cast<FixedCovgFn>(symbol(handle, "dravikFixedCovg")),
                   reinterpret_cast<PowerFn>(symbol(handle, "power")),
                   reinterpret_cast<MainFn>(symbol(handle, "main"))};
}

} // namespace

const Library &library()
{
    static const Library lib = load();
    return lib;
}

std::string libraryPath()
{
    const char *fromEnvironment = std::getenv("DRAVIK_SO");
    // A variable set to nothing counts as unset.
    return fromEnvironment && *fromEnvironment ? fromEnvironment : DRAVIK_SO;
}

} // namespace dravik_test
