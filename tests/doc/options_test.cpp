// The command line's table against its documentation: the manual page's synopsis and OPTIONS
// and the README's list name every option of the table, with its value, and no other. An option
// whose value comes only after "=" is named in two forms: alone ("--type") and with its value
// ("--type=" and "template").
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "harness/command_line.hpp"
#include "tests/support/cases.hpp"

namespace {

// An option as a text names it: its spelling, its value's word (lower case, empty for none),
// and for the synopsis whether it stands among the reading options.
using Named = std::tuple<std::string, std::string, std::string>;

constexpr char kReading[] = "reading";
constexpr char kInstead[] = "instead";

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

std::vector<std::string> Lines(const char* path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of one section: from the heading that `starts` matches to the next heading.
std::vector<std::string> Section(const std::vector<std::string>& lines, const std::regex& starts,
                                 const std::regex& heading) {
    std::vector<std::string> section;
    bool inside = false;
    for (const std::string& line : lines) {
        if (std::regex_match(line, heading)) {
            inside = std::regex_match(line, starts);
            continue;
        }
        if (inside) {
            section.push_back(line);
        }
    }
    return section;
}

// roff's "\-" is a dash.
std::string Unescaped(std::string text) {
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

const std::regex kManHeading(R"(\.SH .*)");

// Each ".TP" entry of OPTIONS: ".B /log", ".BI \-a reader".
std::set<Named> ManualPageOptions() {
    const std::vector<std::string> section =
        Section(Lines(NUVAR_MANUAL_PAGE), std::regex(R"(\.SH OPTIONS)"), kManHeading);
    // A "--" option's value stands apart: ".BI \-\-count " N"".
    const std::regex entry(R"re(\.BI? (\S+)(?: (?:" )?(\w+)"?)?)re");
    std::set<Named> named;
    for (size_t i = 0; i + 1 < section.size(); ++i) {
        std::smatch match;
        if (section[i] == ".TP" && std::regex_match(section[i + 1], match, entry)) {
            named.emplace(Unescaped(match[1]), Lower(match[2]), "");
        }
    }
    return named;
}

// The synopsis: ".RB [ \-a \fIreader\fR]" for a reading option, ".RB [ \-\-type [ =\fItemplate\fR
// ]]" for one whose value is optional, then after ".br" the options that stand alone,
// ".B \-\-help".
std::set<Named> ManualPageSynopsis() {
    const std::vector<std::string> section =
        Section(Lines(NUVAR_MANUAL_PAGE), std::regex(R"(\.SH SYNOPSIS)"), kManHeading);
    const std::regex reading(R"re(\.RB \[ (\S+?)(?: "? ?\\fI(\w+)\\fR"?)? ?\])re");
    const std::regex optionalValue(R"(\.RB \[ (\S+) \[ =\\fI(\w+)\\fR \]\])");
    const std::regex alone(R"(\.B ((?:\\-|/)\S+))");
    std::set<Named> named;
    for (const std::string& line : section) {
        std::smatch match;
        if (std::regex_match(line, match, optionalValue)) {
            named.emplace(Unescaped(match[1]), "", kReading);
            named.emplace(Unescaped(match[1]) + "=", Lower(match[2]), kReading);
        } else if (std::regex_match(line, match, reading)) {
            named.emplace(Unescaped(match[1]), Lower(match[2]), kReading);
        } else if (std::regex_match(line, match, alone)) {
            named.emplace(Unescaped(match[1]), "", kInstead);
        }
    }
    return named;
}

// The README's list under "Using it": "- `-a`*reader*: ...", "- `/log`: ...".
std::set<Named> ReadmeList() {
    const std::vector<std::string> section =
        Section(Lines(NUVAR_README), std::regex("## Using it"), std::regex("## .*"));
    const std::regex entry(R"(- `([-/][^`]*)`(?: ?\*(\w+)\*)?:.*)");
    std::set<Named> named;
    for (const std::string& line : section) {
        std::smatch match;
        if (std::regex_match(line, match, entry)) {
            named.emplace(match[1], Lower(match[2]), "");
        }
    }
    return named;
}

std::set<Named> FromTable(bool withUse) {
    std::set<Named> named;
    for (const OptionRow* row : kCommandLine) {
        const std::string use =
            withUse ? (row->use == OptionUse::kReading ? kReading : kInstead) : "";
        const std::string value = Lower(row->value != nullptr ? row->value : "");
        if (row->valueForm == ValueForm::kOnlyGlued) {
            named.emplace(row->spelling, "", use);
            named.emplace(std::string(row->spelling) + "=", value, use);
        } else {
            named.emplace(row->spelling, value, use);
        }
    }
    return named;
}

// What `from` names and `other` does not, one option a line.
std::string Beyond(const std::set<Named>& from, const std::set<Named>& other) {
    std::string text;
    for (const Named& entry : from) {
        if (other.count(entry) == 0) {
            const auto& [spelling, value, use] = entry;
            text += spelling + (value.empty() ? "" : " " + value) +
                    (use.empty() ? "" : " (" + use + ")") + "\n";
        }
    }
    return text;
}

struct DocumentCase {
    const char* name;
    std::set<Named> (*read)();
    bool withUse;
};

void PrintTo(const DocumentCase& row, std::ostream* out) {
    *out << row.name;
}

class OptionTableTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(OptionTableTest, DocumentNamesEveryOptionOfTheTableAndNoOther) {
    const std::set<Named> documented = GetParam().read();
    const std::set<Named> table = FromTable(GetParam().withUse);
    EXPECT_EQ(Beyond(table, documented), "") << "in the table, not documented";
    EXPECT_EQ(Beyond(documented, table), "") << "documented, not in the table";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, OptionTableTest,
    ::testing::Values(DocumentCase{"ManualPageOptions", ManualPageOptions, false},
                      DocumentCase{"ManualPageSynopsis", ManualPageSynopsis, true},
                      DocumentCase{"Readme", ReadmeList, false}),
    support::CaseName{});

// A line of roff's ".RB" as a reader sees it: its arguments (a quoted one whole, blanks and
// all) joined with nothing between them, the font changes gone, "\-" a dash.
std::string RenderedRb(const std::string& line) {
    std::string text;
    bool quoted = false;
    for (size_t i = std::string(".RB ").size(); i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c != ' ' || quoted) {
            text += c;
        }
    }
    return Unescaped(std::regex_replace(text, std::regex(R"(\\f[IRB])"), ""));
}

// The reading options as the usage text shows them, in its order: "[--count N]", "[-aREADER]",
// "[--type[=TEMPLATE]]".
std::vector<std::string> ShownInTheUsage() {
    const std::string usage = UsageText();
    std::vector<std::string> shown;
    const std::string synopsis = usage.substr(0, usage.find("\n       " + std::string("nuvar")));
    const std::regex option(R"(\[[^\[\]]*(?:\[[^\]]*\])?\])");
    for (auto it = std::sregex_iterator(synopsis.begin(), synopsis.end(), option);
         it != std::sregex_iterator(); ++it) {
        shown.push_back(Lower(it->str()));
    }
    return shown;
}

// The manual page's synopsis shows each option as it is typed, as --help does: "--count N" with
// its blank, "-areader" glued, in the table's order. roff joins the arguments of ".RB" without a
// blank, so one the value needs is written into its argument.
TEST(ManualPageSynopsis, ShowsEachOptionAsItIsTyped) {
    const std::vector<std::string> section =
        Section(Lines(NUVAR_MANUAL_PAGE), std::regex(R"(\.SH SYNOPSIS)"), kManHeading);
    std::vector<std::string> rendered;
    for (const std::string& line : section) {
        if (line.rfind(".RB [", 0) == 0) {
            rendered.push_back(Lower(RenderedRb(line)));
        }
    }
    EXPECT_EQ(rendered, ShownInTheUsage());
    EXPECT_NE(std::find(rendered.begin(), rendered.end(), "[--count n]"), rendered.end());
}

}  // namespace
