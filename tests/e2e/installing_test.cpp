// The program file and its installation: the twenty card I/O functions it exports, and what
// an install puts where.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/cases.hpp"

namespace {

using namespace e2e;

// The dynamic symbols that a program file defines, by name.
std::set<std::string> ExportedSymbols(const std::string& program) {
    const std::string command = "nm -D --defined-only '" + program + "'";
    std::set<std::string> symbols;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return symbols;
    }
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) {
            parts.push_back(part);
        }
        if (!parts.empty()) {
            symbols.insert(parts.back());
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return symbols;
}

// Mangled names in namespace std (members and free functions) and in libstdc++'s own
// __gnu_cxx.
constexpr const char* kStandardLibraryPrefixes[] = {"_ZNSt", "_ZNKSt", "_ZSt", "_ZN9__gnu_cxx"};

TEST(E2eProgramFile, ExportsTheCardIoFunctions) {
    std::set<std::string> cio;
    std::set<std::string> others;
    for (const std::string& symbol : ExportedSymbols(NUVAR_PROGRAM)) {
        (symbol.rfind("CIO", 0) == 0 ? cio : others).insert(symbol);
    }
    // What an empty program built the same way exports belongs to the toolchain.
    const std::set<std::string> toolchain = ExportedSymbols(NUVAR_EXPORT_REFERENCE);
    const std::set<std::string> expected = {"CIOOpenA",
                                            "CIOOpenExA",
                                            "CIOClose",
                                            "CIOReset",
                                            "CIOEnumReadersA",
                                            "CIOIsCardStateA",
                                            "CIOGetAttrib",
                                            "CIOGetCurrentProtocol",
                                            "CIOBeginTransaction",
                                            "CIOEndTransaction",
                                            "CIOCmd",
                                            "CIORawCmd",
                                            "CIOGetAnswer",
                                            "CIOGetAnswerSize",
                                            "CIOGetStatusWord",
                                            "CIOAutomateT0",
                                            "CIOSetLogA",
                                            "CIOAllowLogging",
                                            "CIOSetLogContext",
                                            "CIOGetMessageA",
                                            "CIOSetErrorMode",
                                            "CIOGetLastError"};
    EXPECT_EQ(cio, expected);
    // Beside them only what dynamic linking itself puts there: data copied from the shared
    // libraries (versioned names such as stdout@GLIBC_2.2.5) and, with the shared C++ runtime
    // only, the standard library's own weak instantiations, which the libstdc++ shared object
    // must bind to. Nothing of the program's own.
    for (const std::string& symbol : others) {
        const bool copied = symbol.find('@') != std::string::npos;
        bool standard = false;
        for (const char* prefix : kStandardLibraryPrefixes) {
            standard = standard || symbol.rfind(prefix, 0) == 0;
        }
        EXPECT_TRUE(copied || toolchain.count(symbol) != 0 ||
                    (!NUVAR_STATIC_CXX_RUNTIME && standard))
            << "also exported: " << symbol;
    }
}

TEST_F(E2eTest, InstallPutsProgramLibraryHeaderAndManualPageInPlace) {
    const std::string command = std::string("'") + NUVAR_CMAKE + "' --install '" + NUVAR_BUILD_DIR +
                                "' --prefix '" + (dir_ / "prefix").string() + "' >'" +
                                (dir_ / "install.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(dir_ / "install.txt");
    const fs::path prefix = dir_ / "prefix";
    EXPECT_TRUE(fs::exists(prefix / "bin/nuvar-read-num"));
    EXPECT_TRUE(fs::exists(prefix / "include/cardio/cardio.h"));
    EXPECT_TRUE(fs::exists(prefix / "share/man/man1/nuvar-read-num.1"));
    bool library = false;
    fs::path pkgconfig;
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        const std::string name = entry.path().filename();
        library = library || name.rfind("libcardio.so", 0) == 0;
        pkgconfig = name == "cardio.pc" ? entry.path().parent_path() : pkgconfig;
    }
    EXPECT_TRUE(library);
    ASSERT_FALSE(pkgconfig.empty());
    // The pkg-config file names the prefix installed to, not the one the build was configured
    // with.
    const std::string query = "PKG_CONFIG_PATH='" + pkgconfig.string() +
                              "' pkg-config --variable=includedir cardio >'" +
                              (dir_ / "includedir.txt").string() + "'";
    ASSERT_EQ(std::system(query.c_str()), 0);
    EXPECT_EQ(ReadFile(dir_ / "includedir.txt"), (prefix / "include").string() + "\n");
}

}  // namespace
