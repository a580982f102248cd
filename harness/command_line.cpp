#include "harness/command_line.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "harness/arguments.hpp"
#include "harness/harness.hpp"
#include "output/output.hpp"

namespace {

constexpr char kAbout[] =
    "Reads the serial numbers of the contact smart card in a PC/SC reader and prints them.\n";
constexpr char kKeyRules[] =
    "Keys begin with / or -, are recognised by their beginning (-h and /? only whole), and\n"
    "take their value glued to the name (\"-aVirtual PCD 00 00\"); an option of two dashes\n"
    "takes its value after = or as the next argument (\"--count=5\", \"--count 5\"). An\n"
    "unknown --option is refused; any other argument that no key matches is said to have no\n"
    "effect. Exit status: 0 the card was read, 2 the card script failed, 1 any other failure;\n"
    "after --watch the highest of its reads' statuses.\n";

// The usage text: its synopsis lines end before this column; each row's help starts after the
// widest option and a gap.
constexpr size_t kLineWidth = 80;
constexpr size_t kRowIndent = 2;
constexpr size_t kHelpGap = 2;

// The program's name comes first on the command line; the user's arguments follow it.
constexpr int kFirstUserArgument = 1;
constexpr int kDecimalBase = 10;

// An entry that the key list keeps: the empty ones are skipped.
bool IsEntry(const char* entry) {
    return entry != nullptr && entry[0] != '\0';
}

// What the key list keeps of the option: the spelling without its first "/" or "-".
const char* ArgumentText(const OptionRow& row) {
    return row.spelling + 1;
}

constexpr char kValueSign = '=';

// "-count=5" for the row "--count": the option with its value glued after "=".
bool HasGluedValue(const OptionRow& row, const Argument& argument) {
    const size_t length = std::strlen(ArgumentText(row));
    return row.value != nullptr && argument.text.size() > length &&
           argument.text.compare(0, length, ArgumentText(row)) == 0 &&
           argument.text[length] == kValueSign;
}

bool Matches(const OptionRow& row, const Argument& argument) {
    if (IsDashDash(row)) {
        return argument.isKey &&
               (argument.text == ArgumentText(row) || HasGluedValue(row, argument));
    }
    if (row.match == OptionMatch::kWhole) {
        return argument.isKey && argument.text == ArgumentText(row);
    }
    return IsKeyArgument(argument, ArgumentText(row));
}

// A "--" option that takes its value as the next argument: "--count" followed by "5".
bool TakesNextArgument(const Argument& argument) {
    const OptionRow* row = RowMatching(argument);
    return row != nullptr && IsDashDash(*row) && row->value != nullptr &&
           !HasGluedValue(*row, argument);
}

// The option as the usage text shows it: "-aREADER", "/log", "--count N".
std::string Shown(const OptionRow& row) {
    std::string shown = row.spelling;
    if (row.value != nullptr) {
        shown += IsDashDash(row) ? " " : "";
        shown += row.value;
    }
    return shown;
}

// The program with every option of one use, as the usage text's synopsis shows them. An option
// that would reach the line's width starts the next line, under the first option.
std::string Synopsis(std::span<const OptionRow* const> rows, const std::string& lead, OptionUse use,
                     const char* open, const char* separator, const char* close) {
    std::string text = lead + kProgramName;
    const std::string indent(text.size() + 1, ' ');
    size_t lineStart = 0;
    const char* before = " ";
    for (const OptionRow* row : rows) {
        if (row->use != use) {
            continue;
        }
        const std::string shown = open + Shown(*row) + close;
        if (text.size() - lineStart + std::strlen(before) + shown.size() >= kLineWidth) {
            text += "\n";
            lineStart = text.size();
            text += indent;
        } else {
            text += before;
        }
        text += shown;
        before = separator;
    }
    return text + "\n";
}

// How the table takes an argument as it stands on the command line.
enum class ArgumentFit { kOption, kUnknownOption, kNoEffect };

ArgumentFit FitOf(const Argument& argument) {
    if (RowMatching(argument) != nullptr) {
        return ArgumentFit::kOption;
    }
    // The key list keeps "--bogus" as the key text "-bogus", as it keeps "--wait".
    if (argument.isKey && argument.text.rfind('-', 0) == 0) {
        return ArgumentFit::kUnknownOption;
    }
    return ArgumentFit::kNoEffect;
}

// Whether the argument at the position is the value of a "--" option written before it ("5" in
// "--count 5"), and so no argument of its own.
bool IsOptionValue(size_t position) {
    return position > 0 && position < Arguments.Size() && !Arguments[position].isKey &&
           TakesNextArgument(Arguments[position - 1]);
}

// The option's first argument in the key list, or none.
std::optional<size_t> FindOption(const OptionRow& option) {
    for (size_t position = 0; position < Arguments.Size(); ++position) {
        if (Matches(option, Arguments[position])) {
            return position;
        }
    }
    return std::nullopt;
}

// What follows a "--" option: the text after "=", else the next argument when it is no key;
// none when the option is not given, empty when it has no value.
std::optional<std::string> OptionValue(const OptionRow& option) {
    const std::optional<size_t> position = FindOption(option);
    if (!position) {
        return std::nullopt;
    }
    const Argument& argument = Arguments[*position];
    if (HasGluedValue(option, argument)) {
        return argument.text.substr(std::strlen(ArgumentText(option)) + 1);
    }
    if (option.value != nullptr && IsOptionValue(*position + 1)) {
        return Arguments[*position + 1].text;
    }
    return std::string();
}

// A row's value as the command line gives it: a key's through the key queries (its rows match by
// their beginning, as the queries do), a "--" option's by the row; none when it is not given.
std::optional<std::string> ValueOf(const OptionRow& row) {
    if (IsDashDash(row)) {
        return OptionValue(row);
    }
    const char* key = ArgumentText(row);
    return HasKey(key) ? std::optional(GetKeyValue(key)) : std::nullopt;
}

// The first option of this use in the key list; null when none is given.
const OptionRow* FirstOptionOf(OptionUse use) {
    for (size_t position = 0; position < Arguments.Size(); ++position) {
        const OptionRow* row = RowMatching(Arguments[position]);
        if (row != nullptr && row->use == use) {
            return row;
        }
    }
    return nullptr;
}

// The first argument after the program's name that is an unknown "--" option (its key text
// begins with "-", and no row gives it), as written.
std::optional<std::string> FirstUnknownOption(int count, const char* const* vector) {
    for (int i = kFirstUserArgument; vector != nullptr && i < count; ++i) {
        if (IsEntry(vector[i]) && FitOf(ArgumentOf(vector[i])) == ArgumentFit::kUnknownOption) {
            return vector[i];
        }
    }
    return std::nullopt;
}

// The arguments after the program's name that no row gives and that are no "--" option, as
// written, each once, in the order of the command line.
std::vector<std::string> ArgumentsWithoutEffect(int count, const char* const* vector) {
    std::vector<std::string> named;
    // The entry before, as the key list keeps it (empty entries are not kept): "5" after
    // "--count" is that option's value.
    Argument before;
    for (int i = kFirstUserArgument; vector != nullptr && i < count; ++i) {
        if (!IsEntry(vector[i])) {
            continue;
        }
        const Argument argument = ArgumentOf(vector[i]);
        const bool isValue = !argument.isKey && TakesNextArgument(before);
        if (!isValue && FitOf(argument) == ArgumentFit::kNoEffect &&
            std::find(named.begin(), named.end(), vector[i]) == named.end()) {
            named.emplace_back(vector[i]);
        }
        before = argument;
    }
    return named;
}

// A whole number from 1 to `largest`, written in decimal digits only.
std::optional<uint32_t> WholeNumber(const std::string& text, uint32_t largest) {
    if (text.empty() || text.size() > std::to_string(largest).size() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, kDecimalBase);
    if (value < 1 || value > largest) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The option's number; none when the option is not given, or when its value is no such number,
// whose refusal is added to `refused`.
std::optional<uint32_t> OptionNumber(const OptionRow& row, uint32_t largest, const char* what,
                                     std::vector<std::string>& refused) {
    const std::optional<std::string> text = ValueOf(row);
    if (!text) {
        return std::nullopt;
    }
    const std::optional<uint32_t> number = WholeNumber(*text, largest);
    if (!number) {
        refused.push_back(std::string(row.spelling) + " takes " + what + " from 1 to " +
                          std::to_string(largest) + " (" + row.spelling + " " + row.value + " or " +
                          row.spelling + "=" + row.value + "), not \"" + *text + "\"");
    }
    return number;
}

// Each option that a read in a process of its own is given, as the table writes it.
std::vector<std::string> ForEachRead() {
    std::vector<std::string> arguments;
    for (const OptionRow* row : kCommandLine) {
        const std::optional<std::string> value = ValueOf(*row);
        if (row->eachRead != EachRead::kGiven || !value) {
            continue;
        }
        std::string argument = row->spelling;
        if (row->value != nullptr) {
            argument += (IsDashDash(*row) ? "=" : "") + *value;
        }
        arguments.push_back(argument);
    }
    return arguments;
}

}  // namespace

bool IsDashDash(const OptionRow& row) {
    return std::strncmp(row.spelling, "--", 2) == 0;
}

const OptionRow* RowMatching(const Argument& argument) {
    for (const OptionRow* row : kCommandLine) {
        if (Matches(*row, argument)) {
            return row;
        }
    }
    return nullptr;
}

RunSettings ReadRunSettings(int count, const char* const* vector) {
    RunSettings settings;
    settings.firstReader = ValueOf(option::kFirstReader);
    settings.secondReader = ValueOf(option::kSecondReader);
    settings.log = ValueOf(option::kLog).has_value();
    settings.pauseOnError = ValueOf(option::kPauseOnError).has_value();
    settings.instead = FirstOptionOf(OptionUse::kInstead);
    settings.wait = ValueOf(option::kWait).has_value();
    settings.json = ValueOf(option::kJson).has_value();
    settings.watch = ValueOf(option::kWatch).has_value();
    settings.count = OptionNumber(option::kCount, kMaxCount, "a number of reads", settings.refused);
    if (const std::optional<uint32_t> seconds = OptionNumber(
            option::kTimeout, kMaxTimeoutSeconds, "a number of seconds", settings.refused)) {
        settings.timeout = std::chrono::seconds(*seconds);
    }
    settings.parallel =
        OptionNumber(option::kParallel, kMaxCount, "a number of reads", settings.refused);
    if (const std::optional<uint32_t> seconds = OptionNumber(
            option::kReadTimeout, kMaxTimeoutSeconds, "a number of seconds", settings.refused)) {
        settings.readTimeout = std::chrono::seconds(*seconds);
    }
    settings.forEachRead = ForEachRead();
    settings.unknownOption = FirstUnknownOption(count, vector);
    settings.withoutEffect = ArgumentsWithoutEffect(count, vector);
    return settings;
}

std::string UsageText(std::span<const OptionRow* const> rows) {
    size_t width = 0;
    for (const OptionRow* row : rows) {
        width = std::max(width, Shown(*row).size());
    }
    const size_t helpColumn = kRowIndent + width + kHelpGap;

    std::string text = Synopsis(rows, "usage: ", OptionUse::kReading, "[", " ", "]");
    text += Synopsis(rows, "       ", OptionUse::kInstead, "", " | ", "");
    text += std::string("\n") + kAbout + "\n";
    for (const OptionRow* row : rows) {
        std::string line = std::string(kRowIndent, ' ') + Shown(*row);
        line.resize(helpColumn, ' ');
        for (const char* help = row->help; *help != '\0'; ++help) {
            line += *help;
            if (*help == '\n') {
                line += std::string(helpColumn, ' ');
            }
        }
        text += line + "\n";
    }
    return text + "\n" + kKeyRules;
}
