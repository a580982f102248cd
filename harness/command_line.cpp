#include "harness/command_line.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "harness/arguments.hpp"
#include "harness/harness.hpp"
#include "harness/platform.hpp"
#include "output/output.hpp"
#include "output/type_template.hpp"

namespace {

constexpr char kAbout[] =
    "Reads the serial numbers of the contact smart card in a PC/SC reader and prints them.\n";
constexpr char kKeyRules[] =
    "Keys begin with / or -, are recognised by their beginning (-h and /? only whole), and\n"
    "take their value glued to the name (\"-aVirtual PCD 00 00\"); an option of two dashes\n"
    "takes its value after = or as the next argument (\"--count=5\", \"--count 5\"), --type its\n"
    "template only after = (\"--type={text}\"). An unknown --option, or one given twice with\n"
    "two values, is refused; an option where it does nothing (--count without --watch) and any\n"
    "other argument that no key matches are said to have no effect. Exit status: 0 the card\n"
    "was read, 2 the card script failed, 1 any other failure; after --watch the highest of its\n"
    "reads' statuses.\n";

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
    // "--wait" becomes "-wait" and "/log" becomes "log", the same form in which ParseCommandLine
    // stores them. The spelling must therefore have its one prefix character.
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

// A "--" option, known or not, as the key list keeps it: "--wait" is the key text "-wait".
bool IsDashDashArgument(const Argument& argument) {
    return argument.isKey && argument.text.rfind('-', 0) == 0;
}

// Whether `argument` is the value of the "--" option before it: "5" in "--count 5",
// "/usr/local/bin/register" in "--exec /usr/local/bin/register"; it is then no argument of its
// own. "{text}" in "--type {text}" is none: --type takes its template after "=" only.
bool IsValueAfter(const Argument& before, const Argument& argument) {
    const OptionRow* row = RowMatching(before);
    if (row == nullptr || !IsDashDash(*row) || row->value == nullptr ||
        row->valueForm == ValueForm::kOnlyGlued || HasGluedValue(*row, before)) {
        return false;
    }
    return row->valueForm == ValueForm::kGluedOrAnyNext ? !IsDashDashArgument(argument)
                                                        : !argument.isKey;
}

// The option as the usage text shows it: "-aREADER", "/log", "--count N", "--type[=TEMPLATE]".
std::string Shown(const OptionRow& row) {
    std::string shown = row.spelling;
    if (row.value == nullptr) {
        return shown;
    }
    if (row.valueForm == ValueForm::kOnlyGlued) {
        shown += "[=";
        shown += row.value;
        shown += "]";
        return shown;
    }
    shown += IsDashDash(row) ? " " : "";
    shown += row.value;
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
    if (IsDashDashArgument(argument)) {
        return ArgumentFit::kUnknownOption;
    }
    return ArgumentFit::kNoEffect;
}

// Whether the argument at the position is the value of a "--" option written before it, and so
// no argument of its own.
bool IsOptionValue(size_t position) {
    return position > 0 && position < Arguments.Size() &&
           IsValueAfter(Arguments[position - 1], Arguments[position]);
}

// The option's first argument in the key list that is no other option's value, or none.
std::optional<size_t> FindOption(const OptionRow& option) {
    for (size_t position = 0; position < Arguments.Size(); ++position) {
        if (!IsOptionValue(position) && Matches(option, Arguments[position])) {
            return position;
        }
    }
    return std::nullopt;
}

// The command line's entries as written, one for each argument of the key list (the empty ones
// are not kept there either): a value that looks like a key keeps its first character.
std::vector<std::string> writtenEntries;

void NoteEntriesAsWritten(int count, const char* const* vector) {
    writtenEntries.clear();
    for (int i = 0; vector != nullptr && i < count; ++i) {
        if (IsEntry(vector[i])) {
            writtenEntries.emplace_back(vector[i]);
        }
    }
}

// The argument at the position as the command line wrote it.
std::string AsWritten(size_t position) {
    const Argument& argument = Arguments[position];
    if (position < writtenEntries.size() &&
        ArgumentOf(writtenEntries[position].c_str()).text == argument.text) {
        return writtenEntries[position];
    }
    return argument.text;
}

// What follows a "--" option: the text after "=", else the next argument when the row takes it
// (as written: "/usr/bin/hook" stays whole); none when the option is not given, empty when it
// has no value.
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
        return AsWritten(*position + 1);
    }
    return std::string();
}

// A key's value as the key queries give it (its rows match by their beginning, as the queries
// do), from the first argument that gives the key and is no "--" option's value: the program
// in "--exec /abin/hook" is no key "a". None when the key is not given.
std::optional<std::string> KeyValue(const char* key) {
    const size_t first = FindKey(key);
    if (first >= Arguments.Size() || !IsOptionValue(first)) {
        return first < Arguments.Size() ? std::optional(GetKeyValue(key)) : std::nullopt;
    }
    for (size_t position = first + 1; position < Arguments.Size(); ++position) {
        if (!IsOptionValue(position) && IsKeyArgument(Arguments[position], key)) {
            return Arguments[position].text.substr(std::strlen(key));
        }
    }
    return std::nullopt;
}

// A row's value as the command line gives it: a key's through the key queries, a "--" option's
// by the row; none when it is not given.
std::optional<std::string> ValueOf(const OptionRow& row) {
    return IsDashDash(row) ? OptionValue(row) : KeyValue(ArgumentText(row));
}

// The first option of this use in the key list; null when none is given.
const OptionRow* FirstOptionOf(OptionUse use) {
    for (size_t position = 0; position < Arguments.Size(); ++position) {
        if (IsOptionValue(position)) {
            continue;
        }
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
        const bool isValue = IsValueAfter(before, argument);
        if (!isValue && FitOf(argument) == ArgumentFit::kNoEffect &&
            std::find(named.begin(), named.end(), vector[i]) == named.end()) {
            named.emplace_back(vector[i]);
        }
        before = argument;
    }
    return named;
}

// The numbers that an option takes: from `smallest` to `largest`, said as `what` when refused.
struct NumberRange {
    uint32_t smallest;
    uint32_t largest;
    const char* what;
};

constexpr NumberRange kReads{1, kMaxCount, "a number of reads"};
constexpr NumberRange kSeconds{1, kMaxTimeoutSeconds, "a number of seconds"};
constexpr NumberRange kMilliseconds{0, kMaxTypeDelayMs, "a number of milliseconds"};

// A whole number of the range, written in decimal digits only.
std::optional<uint32_t> WholeNumber(const std::string& text, const NumberRange& range) {
    if (text.empty() || text.size() > std::to_string(range.largest).size() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, kDecimalBase);
    if (value < range.smallest || value > range.largest) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The option's number; none when the option is not given, or when its value is no such number,
// whose refusal is added to `refused`.
std::optional<uint32_t> OptionNumber(const OptionRow& row, const NumberRange& range,
                                     std::vector<std::string>& refused) {
    const std::optional<std::string> text = ValueOf(row);
    if (!text) {
        return std::nullopt;
    }
    const std::optional<uint32_t> number = WholeNumber(*text, range);
    if (!number) {
        refused.push_back(std::string(row.spelling) + " takes " + range.what + " from " +
                          std::to_string(range.smallest) + " to " + std::to_string(range.largest) +
                          " (" + row.spelling + " " + row.value + " or " + row.spelling + "=" +
                          row.value + "), not \"" + *text + "\"");
    }
    return number;
}

// The command line's entry that holds the argument at this position of the key list, which
// keeps no empty entry.
int EntryOf(size_t position, int count, const char* const* vector) {
    size_t kept = 0;
    for (int i = 0; vector != nullptr && i < count; ++i) {
        if (IsEntry(vector[i]) && kept++ == position) {
            return i;
        }
    }
    return count;
}

// --type's template as UTF-8: its entry of the command line whole (on Windows the key list
// holds the ANSI code page's text, which may lack its characters), after the option and its
// "="; the default template for --type alone.
std::optional<std::string> TypeTemplateText(int count, const char* const* vector) {
    const std::optional<size_t> position = FindOption(option::kType);
    if (!position) {
        return std::nullopt;
    }
    if (!HasGluedValue(option::kType, Arguments[*position])) {
        return kDefaultTypeTemplate;
    }
    const std::string entry =
        CommandLineEntryInUtf8(count, vector, EntryOf(*position, count, vector));
    const size_t start = std::strlen(option::kType.spelling) + 1;
    return entry.size() > start ? entry.substr(start) : std::string();
}

// The option's text; none when the option is not given, or when it is given without one, whose
// refusal is added to `refused`.
std::optional<std::string> OptionText(const OptionRow& row, const char* what,
                                      std::vector<std::string>& refused) {
    std::optional<std::string> text = ValueOf(row);
    if (text && text->empty()) {
        refused.push_back(std::string(row.spelling) + " takes " + what + " (" + row.spelling + " " +
                          row.value + " or " + row.spelling + "=" + row.value + ")");
        return std::nullopt;
    }
    return text;
}

// The option's text as UTF-8, refused as OptionText refuses it: from its entry of the command
// line (on Windows the key list holds the ANSI code page's text, which may lack its
// characters: a path with them would name another file), the entry after the option or the
// option's own after its "=".
std::optional<std::string> OptionTextInUtf8(const OptionRow& row, const char* what,
                                            std::vector<std::string>& refused, int count,
                                            const char* const* vector) {
    const std::optional<std::string> text = OptionText(row, what, refused);
    const std::optional<size_t> position = FindOption(row);
    if (!text || !position) {
        return text;
    }
    if (!HasGluedValue(row, Arguments[*position])) {
        return CommandLineEntryInUtf8(count, vector, EntryOf(*position + 1, count, vector));
    }
    const std::string entry =
        CommandLineEntryInUtf8(count, vector, EntryOf(*position, count, vector));
    const size_t start = std::strlen(row.spelling) + 1;
    return entry.size() > start ? entry.substr(start) : std::string();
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

// What follows each read. Standard output takes one form of the records: --json and --csv
// together would mix two. The program, the file and the station as UTF-8, whatever the system
// gives main.
void ReadHandOnSettings(int count, const char* const* vector, RunSettings& settings) {
    settings.exec = OptionTextInUtf8(option::kExec, "a program", settings.refused, count, vector);
    if (const std::optional<uint32_t> seconds =
            OptionNumber(option::kExecTimeout, kSeconds, settings.refused)) {
        settings.execTimeout = std::chrono::seconds(*seconds);
    }
    settings.append = OptionTextInUtf8(option::kAppend, "a file", settings.refused, count, vector);
    settings.csv = ValueOf(option::kCsv).has_value();
    settings.events = ValueOf(option::kEvents).has_value();
    settings.station =
        OptionTextInUtf8(option::kStation, "a name", settings.refused, count, vector);
    settings.bell = ValueOf(option::kBell).has_value();
    settings.unique = ValueOf(option::kUnique).has_value();
    if (settings.csv && settings.json) {
        settings.refused.emplace_back(
            "--csv and --json cannot be given together: standard output takes one of them");
    }
    if (settings.events && !settings.json) {
        settings.refused.emplace_back(
            "--events needs --json: the events are JSON lines among the records");
    }
}

// The value of the "--" option at this position: after "=", else the next argument when it is
// the option's, else none ("").
std::string ValueAt(const OptionRow& row, size_t position) {
    const Argument& argument = Arguments[position];
    if (HasGluedValue(row, argument)) {
        return argument.text.substr(std::strlen(ArgumentText(row)) + 1);
    }
    return IsOptionValue(position + 1) ? AsWritten(position + 1) : std::string();
}

// A "--" option given more than once must say the same each time: which of two values was
// meant cannot be known, and the first one winning in silence hides a mistake.
void RefuseDoubledOptions(std::vector<std::string>& refused) {
    for (const OptionRow* row : kCommandLine) {
        if (!IsDashDash(*row)) {
            continue;  // keys: the first one wins, as the key queries find it
        }
        std::optional<std::string> first;
        for (size_t position = 0; position < Arguments.Size(); ++position) {
            if (IsOptionValue(position) || !Matches(*row, Arguments[position])) {
                continue;
            }
            const std::string value = ValueAt(*row, position);
            if (!first) {
                first = value;
            } else if (value != *first) {
                std::string refusal = row->spelling;
                refusal += " is given more than once with different values (\"";
                refusal += *first;
                refusal += "\" and \"";
                refusal += value;
                refusal += "\")";
                refused.push_back(refusal);
                break;
            }
        }
    }
}

// The rows that the command line gives, in the table's order.
std::vector<const OptionRow*> GivenRows() {
    std::vector<const OptionRow*> given;
    for (const OptionRow* row : kCommandLine) {
        if (ValueOf(*row)) {
            given.push_back(row);
        }
    }
    return given;
}

bool NamesAReader(const std::optional<std::string>& name) {
    return name && !name->empty();
}

// Why an option of this effect has none with these settings: "without --watch", "with -a"; none
// when it has one.
std::optional<std::string> WhyWithoutEffect(OptionEffect effect, const RunSettings& settings) {
    switch (effect) {
        case OptionEffect::kAlways:
            return std::nullopt;
        case OptionEffect::kOutsideAWatch:
            return settings.watch ? std::optional<std::string>("with --watch") : std::nullopt;
        case OptionEffect::kInAWatch:
            return settings.watch ? std::nullopt : std::optional<std::string>("without --watch");
        case OptionEffect::kInAWatchOrWait:
            return settings.watch || settings.wait
                       ? std::nullopt
                       : std::optional<std::string>("without --watch or --wait");
        case OptionEffect::kInAWatchOfEveryReader:
        case OptionEffect::kInReadsOfTheirOwn:
            if (!settings.watch) {
                return "without --watch";
            }
            if (NamesAReader(settings.firstReader)) {
                return "with -a";
            }
            if (effect == OptionEffect::kInReadsOfTheirOwn && settings.parallel == 1u) {
                return "with --parallel 1";
            }
            return std::nullopt;
        case OptionEffect::kWithExec:
            return settings.exec ? std::nullopt : std::optional<std::string>("without --exec");
        case OptionEffect::kWithType:
            return settings.typeTemplate ? std::nullopt
                                         : std::optional<std::string>("without --type");
        case OptionEffect::kWithARecord:
            return settings.json || settings.csv || settings.append || settings.exec ||
                           settings.typeTemplate
                       ? std::nullopt
                       : std::optional<std::string>(
                             "without --json, --csv, --append, --exec or --type");
    }
    return std::nullopt;
}

// --type and its pause between keys.
void ReadTypingSettings(int count, const char* const* vector, RunSettings& settings) {
    settings.typeTemplate = TypeTemplateText(count, vector);
    if (const std::optional<uint32_t> delay =
            OptionNumber(option::kTypeDelay, kMilliseconds, settings.refused)) {
        settings.typeDelay = std::chrono::milliseconds(*delay);
    }
}

}  // namespace

bool IsDashDash(const OptionRow& row) {
    return std::strncmp(row.spelling, "--", 2) == 0;
}

// The first row in table order wins, and the prefix character is not compared: "/about" would be
// taken for "-a" with the value "bout".
const OptionRow* RowMatching(const Argument& argument) {
    for (const OptionRow* row : kCommandLine) {
        if (Matches(*row, argument)) {
            return row;
        }
    }
    return nullptr;
}

RunSettings ReadRunSettings(int count, const char* const* vector) {
    NoteEntriesAsWritten(count, vector);
    RunSettings settings;
    settings.firstReader = ValueOf(option::kFirstReader);
    settings.secondReader = ValueOf(option::kSecondReader);
    settings.log = ValueOf(option::kLog).has_value();
    settings.pauseOnError = ValueOf(option::kPauseOnError).has_value();
    settings.instead = FirstOptionOf(OptionUse::kInstead);
    settings.wait = ValueOf(option::kWait).has_value();
    settings.json = ValueOf(option::kJson).has_value();
    settings.watch = ValueOf(option::kWatch).has_value();
    settings.count = OptionNumber(option::kCount, kReads, settings.refused);
    if (const std::optional<uint32_t> seconds =
            OptionNumber(option::kTimeout, kSeconds, settings.refused)) {
        settings.timeout = std::chrono::seconds(*seconds);
    }
    settings.parallel = OptionNumber(option::kParallel, kReads, settings.refused);
    if (const std::optional<uint32_t> seconds =
            OptionNumber(option::kReadTimeout, kSeconds, settings.refused)) {
        settings.readTimeout = std::chrono::seconds(*seconds);
    }
    ReadHandOnSettings(count, vector, settings);
    ReadTypingSettings(count, vector, settings);
    settings.forEachRead = ForEachRead();
    RefuseDoubledOptions(settings.refused);
    settings.given = GivenRows();
    settings.unknownOption = FirstUnknownOption(count, vector);
    settings.withoutEffect = ArgumentsWithoutEffect(count, vector);
    return settings;
}

std::vector<std::string> OptionsWithoutEffect(const RunSettings& settings) {
    std::vector<std::string> lines;
    for (const OptionRow* row : settings.given) {
        if (const std::optional<std::string> why = WhyWithoutEffect(row->effect, settings)) {
            std::string line = row->spelling;
            line += " has no effect ";
            line += *why;
            lines.push_back(line);
        }
    }
    return lines;
}

std::string UsageText(std::span<const OptionRow* const> rows) {
    size_t width = 0;
    for (const OptionRow* row : rows) {
        // With the full table the widest option is "--list-readers", 14 characters, which puts the
        // help at column 2 + 14 + 2 = 18.
        width = std::max(width, Shown(*row).size());
    }
    const size_t helpColumn = kRowIndent + width + kHelpGap;

    std::string text = Synopsis(rows, "usage: ", OptionUse::kReading, "[", " ", "]");
    // The blank lead is as long as "usage: ", so that both synopses line up.
    text += Synopsis(rows, "       ", OptionUse::kInstead, "", " | ", "");
    text += std::string("\n") + kAbout + "\n";
    for (const OptionRow* row : rows) {
        std::string line = std::string(kRowIndent, ' ') + Shown(*row);
        // Only ever pads: helpColumn exceeds the indent and the widest option together, so no
        // option is cut.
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
