// The layers of the product as CMake declares them (nuvar_layer_headers): every include of a
// product folder points down the order cardio, output, command, harness, scripts, program, and
// into another folder only for a header that folder offers; and no source outside the files
// named for a system tests which system it is built for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cases.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

// One product folder. Its position in the list is its rank: index 0 is the lowest layer, and a
// layer may include from lower indexes only.
struct Layer {
    std::string folder;
    std::set<std::string> offers;  // headers the layers above may include
};

// CMake's list: "cardio:cardio.h,platform.hpp output:output.hpp ...", lowest layer first.
std::vector<Layer> ParseLayers(const std::string& text) {
    // Each word needs its colon, even with no headers after it. "low:low.hpp high:" gives low,
    // offering low.hpp, and high, offering nothing, because getline fails at once on the empty
    // rest.
    std::vector<Layer> layers;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        Layer layer;
        const size_t colon = word.find(':');
        layer.folder = word.substr(0, colon);
        std::istringstream offers(word.substr(colon + 1));
        for (std::string header; std::getline(offers, header, ',');) {
            layer.offers.insert(header);
        }
        layers.push_back(layer);
    }
    return layers;
}

// The extension is compared with its dot and in exact case, so files with other endings, such as
// CMake lists, are not examined.
bool IsSource(const fs::path& path) {
    static const std::set<std::string> kEndings = {".c", ".cpp", ".h", ".hpp"};
    return kEndings.count(path.extension().string()) != 0;
}

// The sources of each layer, as "folder/name", in a stable order.
std::vector<std::string> Sources(const fs::path& root, const Layer& layer) {
    std::vector<std::string> sources;
    // The iterator throws if the layer's folder does not exist, so each folder in the list must be
    // present, even if it is empty.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / layer.folder)) {
        if (entry.is_regular_file() && IsSource(entry.path())) {
            // The generic form uses forward slashes on each system, which the fault texts and the
            // comparison with "cardio/cardio.h" depend on.
            sources.push_back(fs::relative(entry.path(), root).generic_string());
        }
    }
    // Directory iteration has no defined order; sorting keeps the fault list the same from run to
    // run.
    std::sort(sources.begin(), sources.end());
    return sources;
}

std::vector<std::string> Lines(const fs::path& path) {
    std::istringstream text(support::ReadFile(path.string()).value_or(""));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each include that goes against the layers, as "file: what".
std::vector<std::string> IncludeFaults(const fs::path& root, const std::vector<Layer>& layers) {
    // Maps a folder name to its rank, so that an include's target can be compared with the
    // including file's own layer.
    std::map<std::string, size_t> order;
    for (size_t i = 0; i < layers.size(); ++i) {
        order[layers[i].folder] = i;
    }
    // Group 1 is the opening quote or bracket, group 2 the first folder and group 3 the rest of
    // the path. An include without a slash, such as <string>, does not match and is skipped. The
    // trailing .* lets a comment follow the include.
    const std::regex include(R"(\s*#\s*include\s*([<"])([^/>"]+)/([^>"]+)[>"].*)");
    std::vector<std::string> faults;
    for (size_t own = 0; own < layers.size(); ++own) {
        for (const std::string& source : Sources(root, layers[own])) {
            for (const std::string& line : Lines(root / source)) {
                std::smatch match;
                if (!std::regex_match(line, match, include)) {
                    continue;
                }
                const std::string folder = match[2];
                const std::string header = match[3];
                const std::string named = folder + "/" + header;
                const auto layer = order.find(folder);
                // A folder outside the list has no rank, so this must be settled before
                // layer->second is read.
                if (layer == order.end()) {
                    // <sys/stat.h> and its kind are the system's; quotes name the project's.
                    if (match[1] == "\"") {
                        faults.push_back(source + ": includes " + named + " of no layer");
                    }
                } else if (layer->second > own) {
                    faults.push_back(source + ": includes " + named + " of a higher layer");
                } else if (layer->second != own &&
                           layers[layer->second].offers.count(header) == 0) {
                    faults.push_back(source + ": includes " + named + ", which " + folder +
                                     " keeps to itself");
                }
            }
        }
    }
    return faults;
}

// Files that may ask which system they are built for: those named for one, the platform
// headers, and the C interface, whose export macro differs.
bool MayTestTheSystem(const std::string& source) {
    // Only the file's own name counts: a folder named for a system does not exempt the files in
    // it.
    const std::string name = fs::path(source).filename().string();
    for (const char* system : {"_windows", "_posix", "_linux", "_pcsclite", "_winscard"}) {
        if (name.find(system) != std::string::npos) {
            return true;
        }
    }
    // The whole name has to match, so platform.hpp passes and platform.cpp does not.
    return std::regex_match(name, std::regex(R"(platform.*\.(h|hpp))")) ||
           source == "cardio/cardio.h";
}

std::vector<std::string> SystemTestFaults(const fs::path& root, const std::vector<Layer>& layers) {
    // The underscore is a word character, so \b finds no boundary before _WIN32 in my_WIN32_count.
    // The match works on plain text, so a name in a comment or a string counts as well.
    const std::regex system(R"(\b(_WIN32|__linux__|__unix__)\b)");
    std::vector<std::string> faults;
    for (const Layer& layer : layers) {
        for (const std::string& source : Sources(root, layer)) {
            if (MayTestTheSystem(source)) {
                continue;
            }
            for (const std::string& line : Lines(root / source)) {
                std::smatch match;
                // The search stops at the first name, so a line adds at most one fault even if it
                // tests several systems.
                if (std::regex_search(line, match, system)) {
                    faults.push_back(source + ": tests " + match[1].str());
                }
            }
        }
    }
    return faults;
}

// Turns the faults into one string, so that comparing it with "" prints the complete list when a
// check fails. No faults give an empty string.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(ProductLayers, EveryIncludePointsDownOrToAnOfferedHeader) {
    const std::vector<Layer> layers = ParseLayers(NUVAR_LAYERS);
    std::vector<std::string> folders;
    for (const Layer& layer : layers) {
        folders.push_back(layer.folder);
    }
    // Stops the test here if the list is not the expected one. With an empty list the include
    // check would visit no file and pass without having examined anything.
    ASSERT_EQ(folders, (std::vector<std::string>{"cardio", "output", "command", "harness",
                                                 "scripts", "program"}));
    EXPECT_EQ(Joined(IncludeFaults(NUVAR_SOURCE_DIR, layers)), "");
}

TEST(ProductLayers, OnlySystemFilesTestTheSystem) {
    EXPECT_EQ(Joined(SystemTestFaults(NUVAR_SOURCE_DIR, ParseLayers(NUVAR_LAYERS))), "");
}

// A small tree of two layers with one file planted, and what the checks say of it.
struct PlantedCase {
    const char* name;
    const char* file;
    const char* text;
    // The complete joined text is compared, so each expected fault ends with a newline and an
    // additional fault fails the case.
    const char* fault;  // empty: none
};

// GoogleTest finds this overload through the argument's type and prints the name instead of the
// raw bytes.
void PrintTo(const PlantedCase& row, std::ostream* out) {
    *out << row.name;
}

class PlantedTreeTest : public ::testing::TestWithParam<PlantedCase> {};

// Both checks run on each tree, include faults first, so a row also shows that the other check
// stays silent. Included headers need not exist, since only the text of the planted file is read.
TEST_P(PlantedTreeTest, ChecksFindWhatGoesAgainstTheLayers) {
    support::ScratchDirectory root;
    // Both folders are needed even if a case plants nothing in one of them, because the walk over
    // a missing folder throws.
    fs::create_directories(root.File("low"));
    fs::create_directories(root.File("high"));
    root.Write("low/low.hpp", "#pragma once\n");
    root.Write(GetParam().file, GetParam().text);
    const std::vector<Layer> layers = ParseLayers("low:low.hpp high:");
    std::vector<std::string> faults = IncludeFaults(root.path(), layers);
    const std::vector<std::string> system = SystemTestFaults(root.path(), layers);
    faults.insert(faults.end(), system.begin(), system.end());
    EXPECT_EQ(Joined(faults), GetParam().fault);
}

// Rows with an empty fault guard against checks that are too strict, the others against checks
// that miss something. A new rule needs a row of each kind.
INSTANTIATE_TEST_SUITE_P(
    Faults, PlantedTreeTest,
    ::testing::Values(
        PlantedCase{"IncludeDown", "high/a.cpp", "#include \"low/low.hpp\"\n", ""},
        PlantedCase{"OwnPrivateHeader", "low/a.cpp", "#include \"low/private.hpp\"\n", ""},
        PlantedCase{"SystemHeader", "low/a.cpp", "#include <sys/stat.h>\n", ""},
        PlantedCase{"IncludeUp", "low/a.cpp", "#include \"high/high.hpp\"\n",
                    "low/a.cpp: includes high/high.hpp of a higher layer\n"},
        PlantedCase{"IncludeUpInAngles", "low/a.hpp", "#  include <high/high.hpp>\n",
                    "low/a.hpp: includes high/high.hpp of a higher layer\n"},
        PlantedCase{"PrivateHeaderBelow", "high/a.cpp", "#include \"low/private.hpp\"\n",
                    "high/a.cpp: includes low/private.hpp, which low keeps to itself\n"},
        PlantedCase{"OutsideTheLayers", "high/a.cpp", "#include \"tests/support/x.hpp\"\n",
                    "high/a.cpp: includes tests/support/x.hpp of no layer\n"},
        PlantedCase{"SystemTestInCommonFile", "high/a.cpp", "#if defined(_WIN32)\n#endif\n",
                    "high/a.cpp: tests _WIN32\n"},
        PlantedCase{"UnixTestInHeader", "low/a.hpp", "#ifdef __unix__\n#endif\n",
                    "low/a.hpp: tests __unix__\n"},
        PlantedCase{"SystemTestInSystemFile", "high/a_posix.cpp", "#ifdef __linux__\n#endif\n", ""},
        PlantedCase{"SystemTestInPlatformHeader", "high/platform.hpp",
                    "#if defined(_WIN32)\n#endif\n", ""},
        PlantedCase{"LongerWordIsNoSystemTest", "high/a.cpp", "int my_WIN32_count;\n", ""}),
    support::CaseName{});

}  // namespace
