// What loading dravik.so runs, and what it leaves behind.
//
// The library has no start-up or shut-down code of its own: its ELF
// initialiser and finaliser tables hold only the toolchain's standard entries
// (crti.o's _init and _fini, crtstuff's frame_dummy and
// __do_global_dtors_aux), and nothing that a compiler driver links in for
// -ffast-math, -Ofast or -mpc32/64/80 (crtfastmath.o, whose constructor turns
// on flush-to-zero and denormals-are-zero, or crtprec*.o) is in it.  Loading
// and unloading it keep the host thread's floating-point control settings
// (the rounding mode and, on x86, the MXCSR control bits and the x87 control
// word), whether they hold their defaults or not.
#include "library.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

using dravik_test::libraryPath;

// --- the ELF file ------------------------------------------------------------

// A 64-bit ELF shared object read whole into memory, with bounds-checked
// access; anything malformed throws, which fails the test that reads it.
class Elf {
public:
    struct Symbol {
        std::string name;
        unsigned type;
        std::uint64_t value;
    };

    explicit Elf(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + path);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes_.size() < EI_NIDENT || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
            bytes_[EI_CLASS] != ELFCLASS64)
            throw std::runtime_error(path + " is not a 64-bit ELF file");
        header_ = at<Elf64_Ehdr>(0);
        for (unsigned i = 0; i < header_.e_shnum; ++i)
            sections_.push_back(at<Elf64_Shdr>(header_.e_shoff + std::uint64_t(i) * header_.e_shentsize));
    }

    const Elf64_Shdr *section(const std::string &name) const
    {
        for (const Elf64_Shdr &s : sections_)
            if (sectionName(s) == name)
                return &s;
        return nullptr;
    }

    const Elf64_Shdr *sectionOfType(unsigned type) const
    {
        for (const Elf64_Shdr &s : sections_)
            if (s.sh_type == type)
                return &s;
        return nullptr;
    }

    std::vector<Elf64_Dyn> dynamic() const
    {
        std::vector<Elf64_Dyn> result;
        if (const Elf64_Shdr *d = sectionOfType(SHT_DYNAMIC))
            for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= d->sh_size; off += sizeof(Elf64_Dyn)) {
                const Elf64_Dyn entry = at<Elf64_Dyn>(d->sh_offset + off);
                if (entry.d_tag == DT_NULL)
                    break;
                result.push_back(entry);
            }
        return result;
    }

    // Whether the dynamic section has an entry with this tag, and its value.
    bool dynamicEntry(std::int64_t tag, std::uint64_t *value = nullptr) const
    {
        for (const Elf64_Dyn &d : dynamic())
            if (d.d_tag == tag) {
                if (value)
                    *value = d.d_un.d_val;
                return true;
            }
        return false;
    }

    // The libraries named by DT_NEEDED.
    std::vector<std::string> needed() const
    {
        std::vector<std::string> result;
        const Elf64_Shdr *d = sectionOfType(SHT_DYNAMIC);
        if (!d)
            return result;
        for (const Elf64_Dyn &entry : dynamic())
            if (entry.d_tag == DT_NEEDED)
                result.push_back(string(link(*d), entry.d_un.d_val));
        return result;
    }

    // The symbols of a symbol table section (SHT_SYMTAB or SHT_DYNSYM).
    std::vector<Symbol> symbols(unsigned type) const
    {
        std::vector<Symbol> result;
        const Elf64_Shdr *s = sectionOfType(type);
        if (!s || s->sh_entsize == 0)
            return result;
        for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= s->sh_size; off += s->sh_entsize) {
            const Elf64_Sym sym = at<Elf64_Sym>(s->sh_offset + off);
            result.push_back({string(link(*s), sym.st_name), unsigned(ELF64_ST_TYPE(sym.st_info)),
                              sym.st_value});
        }
        return result;
    }

    // The pointer that the loader finds at virtual address vaddr once the
    // library's own relocations are applied (load base 0): the addend of a
    // relative relocation there, a symbol's address for an absolute one, or
    // the stored value (the implicit addend of REL and RELR relocations).
    std::uint64_t pointerAt(std::uint64_t vaddr) const
    {
        const std::vector<Symbol> dynsym = symbols(SHT_DYNSYM);
        for (const Elf64_Shdr &s : sections_) {
            if (s.sh_type != SHT_RELA || s.sh_entsize == 0)
                continue;
            for (std::uint64_t off = 0; off + sizeof(Elf64_Rela) <= s.sh_size; off += s.sh_entsize) {
                const Elf64_Rela r = at<Elf64_Rela>(s.sh_offset + off);
                if (r.r_offset != vaddr)
                    continue;
                const unsigned type = ELF64_R_TYPE(r.r_info);
                if (isRelative(type))
                    return std::uint64_t(r.r_addend);
                const std::uint64_t index = ELF64_R_SYM(r.r_info);
                if (index < dynsym.size())
                    return dynsym[index].value + std::uint64_t(r.r_addend);
            }
        }
        return at<std::uint64_t>(fileOffset(vaddr));
    }

    // The pointers of an array of size bytes at virtual address vaddr.
    std::vector<std::uint64_t> pointerArray(std::uint64_t vaddr, std::uint64_t size) const
    {
        std::vector<std::uint64_t> result;
        for (std::uint64_t off = 0; off + 8 <= size; off += 8)
            result.push_back(pointerAt(vaddr + off));
        return result;
    }

    // The functions defined at an address, from the full symbol table.
    std::string functionAt(std::uint64_t address) const
    {
        std::string names;
        for (const Symbol &s : symbols(SHT_SYMTAB))
            if (s.type == STT_FUNC && s.value == address && !s.name.empty())
                names += (names.empty() ? "" : "/") + s.name;
        if (names.empty()) {
            std::ostringstream unnamed;
            unnamed << "unnamed code at 0x" << std::hex << address;
            return unnamed.str();
        }
        return names;
    }

private:
    template <class T> T at(std::uint64_t offset) const
    {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
            throw std::runtime_error("ELF read past the end of the file");
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    std::string string(const Elf64_Shdr &table, std::uint64_t index) const
    {
        std::string s;
        for (std::uint64_t off = table.sh_offset + index;; ++off) {
            const char c = at<char>(off);
            if (c == '\0')
                return s;
            s += c;
        }
    }

    std::string sectionName(const Elf64_Shdr &s) const
    {
        if (header_.e_shstrndx >= sections_.size())
            return "";
        return string(sections_[header_.e_shstrndx], s.sh_name);
    }

    const Elf64_Shdr &link(const Elf64_Shdr &s) const
    {
        if (s.sh_link >= sections_.size())
            throw std::runtime_error("ELF section links past the section table");
        return sections_[s.sh_link];
    }

    std::uint64_t fileOffset(std::uint64_t vaddr) const
    {
        for (const Elf64_Shdr &s : sections_)
            if ((s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS && vaddr >= s.sh_addr &&
                vaddr - s.sh_addr < s.sh_size)
                return s.sh_offset + (vaddr - s.sh_addr);
        throw std::runtime_error("address outside the file's sections");
    }

    bool isRelative(unsigned type) const
    {
        switch (header_.e_machine) {
        case EM_X86_64:
            return type == R_X86_64_RELATIVE;
        case EM_AARCH64:
            return type == R_AARCH64_RELATIVE;
        default:
            return false;
        }
    }

    std::vector<unsigned char> bytes_;
    Elf64_Ehdr header_{};
    std::vector<Elf64_Shdr> sections_;
};

std::string joined(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s.empty() ? "(none)" : s;
}

TEST(Loading, InitialiserTablesHoldOnlyTheToolchainsEntries)
{
    const Elf elf(libraryPath());
    ASSERT_FALSE(elf.symbols(SHT_SYMTAB).empty())
        << libraryPath() << " has no symbol table (stripped): its initialisers cannot be named";

    // What the loader runs, as the dynamic section lists it, against what
    // the toolchain's own start-up files contribute to every shared library.
    struct Table {
        const char *what;
        std::int64_t array, arraySize;      // DT_*_ARRAY and DT_*_ARRAYSZ
        std::int64_t function;              // DT_INIT or DT_FINI
        std::set<std::string> standardArray; // crtstuff's entries
        const char *standardFunction;        // crti's
    } tables[] = {
        {"initialiser", DT_INIT_ARRAY, DT_INIT_ARRAYSZ, DT_INIT, {"frame_dummy"}, "_init"},
        {"finaliser", DT_FINI_ARRAY, DT_FINI_ARRAYSZ, DT_FINI, {"__do_global_dtors_aux"}, "_fini"},
    };
    for (const Table &t : tables) {
        std::uint64_t address = 0, size = 0;
        std::vector<std::string> entries;
        if (elf.dynamicEntry(t.array, &address)) {
            ASSERT_TRUE(elf.dynamicEntry(t.arraySize, &size)) << t.what << " array without a size";
            for (std::uint64_t p : elf.pointerArray(address, size))
                entries.push_back(elf.functionAt(p));
        }
        for (const std::string &e : entries)
            EXPECT_TRUE(t.standardArray.count(e))
                << t.what << " array entry " << e << "; all entries: " << joined(entries);
        std::uint64_t function = 0;
        if (elf.dynamicEntry(t.function, &function)) {
            EXPECT_EQ(elf.functionAt(function), t.standardFunction) << t.what << " function";
        }
    }
    // A shared object may not have a pre-initialiser array.
    EXPECT_FALSE(elf.dynamicEntry(DT_PREINIT_ARRAY));
    EXPECT_EQ(elf.section(".preinit_array"), nullptr);

    // The older .ctors/.dtors lists, where a toolchain still uses them, may
    // hold only their end markers (-1 and 0).
    for (const char *name : {".ctors", ".dtors"}) {
        const Elf64_Shdr *s = elf.section(name);
        if (!s)
            continue;
        for (std::uint64_t p : elf.pointerArray(s->sh_addr, s->sh_size))
            EXPECT_TRUE(p == 0 || p == ~std::uint64_t(0)) << name << " entry " << elf.functionAt(p);
    }
}

TEST(Loading, NoStartUpObjectsForFastMathOrPrecision)
{
    const Elf elf(libraryPath());
    const std::vector<Elf::Symbol> symbols = elf.symbols(SHT_SYMTAB);
    ASSERT_FALSE(symbols.empty()) << libraryPath() << " has no symbol table (stripped)";
    for (const Elf::Symbol &s : symbols) {
        // The source files linked in: the library's own and the standard
        // start-up files of every shared library (crtbeginS/crtendS are built
        // from crtstuff.c, crti/crtn from crti.S/crtn.S) are expected;
        // crtfastmath.c, crtprec.c or any other start-up file is not.
        if (s.type == STT_FILE && s.name.rfind("crt", 0) == 0) {
            EXPECT_TRUE(s.name == "crtstuff.c" || s.name == "crti.S" || s.name == "crtn.S")
                << "linked in: " << s.name;
        }
        // Their constructors, and any static constructor or destructor of
        // the library's own.
        EXPECT_NE(s.name, "set_fast_math");
        EXPECT_NE(s.name, "set_precision");
        EXPECT_NE(s.name.rfind("_GLOBAL__sub_I", 0), 0u) << s.name;
        EXPECT_NE(s.name.rfind("_GLOBAL__sub_D", 0), 0u) << s.name;
    }
}

// --- the floating-point control settings ------------------------------------

// The control settings of the calling thread; exception flags are status,
// not control, and are left out.
struct FpControl {
    int rounding;
    unsigned control; // MXCSR without its flag bits on x86, FPCR on AArch64
    unsigned x87;     // the x87 control word on x86
    bool operator==(const FpControl &o) const
    {
        return rounding == o.rounding && control == o.control && x87 == o.x87;
    }
};

std::ostream &operator<<(std::ostream &os, const FpControl &c)
{
    return os << "{rounding " << c.rounding << ", control 0x" << std::hex << c.control << ", x87 0x"
              << c.x87 << std::dec << "}";
}

#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned kFlushToZero = 0x8000;       // MXCSR FTZ
constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR DAZ
#elif defined(__aarch64__)
constexpr unsigned kFlushToZero = 1u << 24;     // FPCR FZ (inputs and results)
constexpr unsigned kDenormalsAreZero = 0;
#else
constexpr unsigned kFlushToZero = 0;
constexpr unsigned kDenormalsAreZero = 0;
#endif

FpControl currentControl()
{
    FpControl c{std::fegetround(), 0, 0};
    std::fenv_t env;
    std::fegetenv(&env);
#if defined(__x86_64__) || defined(__i386__)
    c.control = _mm_getcsr() & ~0x3fu;
    c.x87 = env.__control_word;
#elif defined(__aarch64__)
    c.control = unsigned(env.__fpcr);
#endif
    return c;
}

void setFlushBits(unsigned bits)
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | bits);
#elif defined(__aarch64__)
    std::fenv_t env;
    std::fegetenv(&env);
    env.__fpcr |= bits;
    std::fesetenv(&env);
#else
    (void)bits;
#endif
}

std::vector<char> fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies of the library, each under a path of its own and all kept until
// the end, so that every dlopen maps a file the process has not loaded yet
// and the loader runs its initialisers afresh (the test program may have
// loaded the library under its own path already).  They live in the build
// directory: /tmp may be mounted without execute permission.
class LibraryCopies {
public:
    LibraryCopies() : bytes_(fileBytes(libraryPath()))
    {
        std::string pattern = std::string(DRAVIK_SCRATCH_DIR) + "/load-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            throw std::runtime_error("cannot make a directory under " DRAVIK_SCRATCH_DIR);
        dir_ = pattern;
    }
    ~LibraryCopies()
    {
        for (const std::string &p : paths_)
            unlink(p.c_str());
        rmdir(dir_.c_str());
    }
    std::string next()
    {
        const std::string path = dir_ + "/dravik-" + std::to_string(paths_.size()) + ".so";
        std::ofstream(path, std::ios::binary).write(bytes_.data(), std::streamsize(bytes_.size()));
        paths_.push_back(path);
        return path;
    }
    bool empty() const { return bytes_.empty(); }

private:
    std::vector<char> bytes_;
    std::string dir_;
    std::vector<std::string> paths_;
};

TEST(Loading, KeepsTheFloatingPointControlSettings)
{
    // The R host has loaded libR.so (and the library's other dependencies)
    // long before it loads dravik; load them first, so that what is
    // compared is what dravik.so itself does.
    for (const std::string &dep : Elf(libraryPath()).needed())
        ASSERT_NE(dlopen(dep.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();

    LibraryCopies copies;
    ASSERT_FALSE(copies.empty()) << "cannot read " << libraryPath();

    struct Scenario {
        const char *name;
        bool flushing;  // whether the host has subnormals flushed to zero
        unsigned flush; // the control-register bits that do it here (0: no such mode)
        int rounding;
    } scenarios[] = {
        {"the defaults", false, 0, FE_TONEAREST},
        {"flush-to-zero and denormals-are-zero", true, kFlushToZero | kDenormalsAreZero, FE_TONEAREST},
        {"flush-to-zero", true, kFlushToZero, FE_TONEAREST},
        {"denormals-are-zero", true, kDenormalsAreZero, FE_TONEAREST},
        {"rounding upward", false, 0, FE_UPWARD},
        {"rounding downward", false, 0, FE_DOWNWARD},
        {"rounding toward zero with flush-to-zero and denormals-are-zero", true,
         kFlushToZero | kDenormalsAreZero, FE_TOWARDZERO},
    };
    for (const Scenario &s : scenarios) {
        if (s.flushing && s.flush == 0)
            continue; // a flush mode this processor does not have
        const std::string path = copies.next();

        std::fenv_t saved;
        ASSERT_EQ(std::fegetenv(&saved), 0);
        std::fesetround(s.rounding);
        setFlushBits(s.flush);
        const FpControl before = currentControl();
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const FpControl loaded = currentControl();
        // What a host sees: a subnormal survives arithmetic unless the host
        // itself asked for it to be flushed.
        volatile double tiny = 1e-310, one = 1.0;
        const double product = tiny * one;
        std::string loadedName;
        int closed = -1;
        if (handle) {
            link_map *map = nullptr;
            if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map)
                loadedName = map->l_name;
            closed = dlclose(handle);
        }
        const FpControl unloaded = currentControl();
        std::fesetenv(&saved);

        ASSERT_NE(handle, nullptr) << s.name << ": " << dlerror();
        EXPECT_EQ(loadedName, path) << s.name << ": the loader reused an earlier copy";
        EXPECT_EQ(closed, 0) << s.name;
        EXPECT_EQ(before.rounding, s.rounding) << s.name << ": the mode was not set";
        EXPECT_EQ(loaded, before) << "loading, starting from " << s.name;
        EXPECT_EQ(unloaded, before) << "unloading, starting from " << s.name;
        EXPECT_EQ(product == 0.0, s.flushing) << s.name << ": 1e-310 * 1 gave " << product;
    }
}

} // namespace
