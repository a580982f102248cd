// The command line in one table: every key and every "--" option of the program, with how it
// is written, its value, its help and where it applies. The key queries, the tool options,
// --help and the documentation test all read it. A new option is a row here, its place in
// kCommandLine, and its handling where it applies.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct Argument;

enum class OptionUse {
    kReading,  // changes how the card is read
    kInstead,  // does its own job instead; the first of these on the command line is done
};

// How a key's text must meet a row's name. A "--" option is always matched whole.
enum class OptionMatch {
    kByBeginning,  // "/logfile" is "/log", and what follows the name is the value
    kWhole,        // the name and nothing more: "-hx" is no "-h"
};

struct OptionRow {
    // "/" or "-" and a key's name: matched by its beginning, the value glued to the name
    // ("/logfile" is "/log"), unless `match` says whole. "--" and a name: matched whole
    // ("--waiting" is no option), and never taken for a key, as the key list keeps it as "-" and
    // the name; one that takes a value has it after "=" or as the next argument ("--count=5",
    // "--count 5").
    const char* spelling;
    const char* value;  // how the usage text shows the value; null: the option takes none
    const char* help;   // its lines in the usage text, separated by "\n"
    OptionUse use;
    OptionMatch match = OptionMatch::kByBeginning;
};

namespace option {

inline constexpr OptionRow kFirstReader{
    "-a", "READER",
    "the reader to use; without it, readers.ini in the current directory,\n"
    "else the readers that PC/SC lists, to choose from by number",
    OptionUse::kReading};
inline constexpr OptionRow kSecondReader{
    "-b", "READER", "a second reader's name (stored, not used for reading)", OptionUse::kReading};
inline constexpr OptionRow kLog{
    "/log", nullptr,
    "show the connection and every command on the terminal, in colour,\n"
    "and write them to the report file",
    OptionUse::kReading};
inline constexpr OptionRow kPauseOnError{
    "/pauseonerror", nullptr, "after a failure, wait for one character on standard input",
    OptionUse::kReading};
inline constexpr OptionRow kWait{
    "--wait", nullptr, "wait until a card is in the reader, then read it", OptionUse::kReading};
inline constexpr OptionRow kJson{"--json", nullptr,
                                 "in place of the result lines, one JSON object on one line on\n"
                                 "standard output: reader, ATR, protocol, numbers, outcome, reason",
                                 OptionUse::kReading};
inline constexpr OptionRow kWatch{"--watch", nullptr,
                                  "read every card put into the reader (any reader without -a or\n"
                                  "readers.ini, several at once), until Ctrl-C",
                                  OptionUse::kReading};
inline constexpr OptionRow kCount{"--count", "N", "with --watch: end after N reads",
                                  OptionUse::kReading};
inline constexpr OptionRow kTimeout{"--timeout", "S",
                                    "with --wait or --watch: end after S seconds without a card\n"
                                    "(exit status 1 when none was read)",
                                    OptionUse::kReading};
inline constexpr OptionRow kParallel{
    "--parallel", "N",
    "with --watch of any reader: at most N reads at once, each in a\n"
    "process of its own (default: one per reader; 1: one after another)",
    OptionUse::kReading};
inline constexpr OptionRow kListReaders{"--list-readers", nullptr,
                                        "print the readers that PC/SC lists, one a line",
                                        OptionUse::kInstead};
inline constexpr OptionRow kHelp{"--help", nullptr, "print this text", OptionUse::kInstead};
// Where people look for help first. Matched whole: no key of the tool begins with "h" or "?",
// and a program path such as "/home/..." (the key list holds the program's name too) must not
// ask for the usage.
inline constexpr OptionRow kHelpShort{"-h", nullptr, "the same as --help", OptionUse::kInstead,
                                      OptionMatch::kWhole};
inline constexpr OptionRow kHelpQuestion{"/?", nullptr, "the same as --help, also written -?",
                                         OptionUse::kInstead, OptionMatch::kWhole};
inline constexpr OptionRow kVersion{"--version", nullptr, "print the version", OptionUse::kInstead};

}  // namespace option

// Every option, in the order of the usage text.
inline constexpr const OptionRow* kCommandLine[] = {
    &option::kFirstReader, &option::kSecondReader, &option::kLog,         &option::kPauseOnError,
    &option::kWait,        &option::kJson,         &option::kWatch,       &option::kCount,
    &option::kTimeout,     &option::kParallel,     &option::kListReaders, &option::kHelp,
    &option::kHelpShort,   &option::kHelpQuestion, &option::kVersion,
};

// True for a "--" option, false for a key.
bool IsDashDash(const OptionRow& row);

// The first row that the argument gives, or none: the table's side of a check for options the
// program does not know.
const OptionRow* RowMatching(const Argument& argument);

// The first argument after the program's name that is an unknown "--" option (its key text
// begins with "-", and no row gives it), as written; null when there is none.
const char* FirstUnknownOption(int count, const char* const* vector);

// The arguments after the program's name that no row gives and that are no "--" option (keys
// and plain arguments: recorded, never consulted), as written, each once, in the order of the
// command line.
std::vector<std::string> ArgumentsWithoutEffect(int count, const char* const* vector);

// The option's first argument on the command line, or none.
std::optional<size_t> FindOption(const OptionRow& option);
bool HasOption(const OptionRow& option);
// What follows a key's name in its first argument; empty when the key is not given. For a "--"
// option that takes a value: the text after "=", else the next argument when it is no key;
// empty when there is none.
std::string OptionValue(const OptionRow& option);
// Whether the argument at the position is the value of a "--" option written before it
// ("5" in "--count 5"), and so no argument of its own.
bool IsOptionValue(size_t position);

// The first option of this use on the command line; null when none is given.
const OptionRow* FirstOptionOf(OptionUse use);

// What --help prints: the synopsis, a line about the tool, the help of each row, and how keys
// are written. Made from the rows given, the table itself unless a test gives others.
std::string UsageText(std::span<const OptionRow* const> rows = kCommandLine);
