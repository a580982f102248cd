// The command line in one table: every key and every "--" option of the program, with how it
// is written, its value, its help, where it applies and whether a read in a process of its own is
// given it. The command line is parsed once from it into typed settings (RunSettings), which the
// run reads; --help and the documentation test read it too. A new option is a row here, its
// place in kCommandLine, its setting in RunSettings and its handling where it applies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Whether a read in a process of its own is given the option: the watch keeps its own and gives
// each read its reader; a read's result comes back whole, so --json stays with the watch too.
enum class EachRead {
    kKept,
    kGiven,
};

// Where a "--" option that takes a value finds it.
enum class ValueForm {
    // After "=" or as the next argument that is no key: "--count=5", "--count 5"; "--count -aR"
    // leaves "-aR" a key of its own.
    kGluedOrNext,
    // After "=" or as the next argument, whatever it is but a "--" option: a program, a file or a
    // name, which may well begin with "/" or "-" ("--exec /usr/local/bin/register").
    kGluedOrAnyNext,
    // After "=" only, and the option alone takes none: "--type" or "--type=TEMPLATE"; the next
    // argument is never its value.
    kOnlyGlued,
};

// Where an option has an effect. Given where it has none, it is named on standard error as
// having none, and the run goes on (as with a key that no row gives).
enum class OptionEffect {
    kAlways,
    kOutsideAWatch,          // --wait: a watch waits for every card anyway
    kInAWatch,               // with --watch
    kInAWatchOrWait,         // with --watch or --wait
    kInAWatchOfEveryReader,  // with --watch and without -a
    kInReadsOfTheirOwn,      // in a watch of every reader that reads more than one card at once
    kWithExec,               // with --exec
    kWithType,               // with --type
    kWithARecord,            // with a form of the record: --json, --csv, --append, --exec, --type
};

struct OptionRow {
    // "/" or "-" and a key's name: matched by its beginning, the value glued to the name
    // ("/logfile" is "/log"), unless `match` says whole. "--" and a name: matched whole
    // ("--waiting" is no option), and never taken for a key, as the key list keeps it as "-" and
    // the name; one that takes a value has it after "=" or as the next argument ("--count=5",
    // "--count 5"), as `valueForm` says.
    const char* spelling;
    const char* value;  // how the usage text shows the value; null: the option takes none
    const char* help;   // its lines in the usage text, separated by "\n"
    OptionUse use;
    OptionMatch match = OptionMatch::kByBeginning;
    EachRead eachRead = EachRead::kKept;
    ValueForm valueForm = ValueForm::kGluedOrNext;
    OptionEffect effect = OptionEffect::kAlways;
};

namespace option {

inline constexpr OptionRow kFirstReader{
    "-a", "READER",
    "the reader to use; without it, readers.ini in the current directory,\n"
    "else the readers that PC/SC lists, to choose from by number",
    OptionUse::kReading};
inline constexpr OptionRow kSecondReader{"-b",
                                         "READER",
                                         "a second reader's name (stored, not used for reading)",
                                         OptionUse::kReading,
                                         OptionMatch::kByBeginning,
                                         EachRead::kGiven};
inline constexpr OptionRow kLog{
    "/log",
    nullptr,
    "show the connection and every command on the terminal, in colour,\n"
    "and write them to the report file",
    OptionUse::kReading,
    OptionMatch::kByBeginning,
    EachRead::kGiven};
inline constexpr OptionRow kPauseOnError{
    "/pauseonerror",
    nullptr,
    "after a failure, wait for one character on standard input",
    OptionUse::kReading,
    OptionMatch::kByBeginning,
    EachRead::kGiven};
inline constexpr OptionRow kWait{.spelling = "--wait",
                                 .value = nullptr,
                                 .help = "wait until a card is in the reader, then read it",
                                 .use = OptionUse::kReading,
                                 .effect = OptionEffect::kOutsideAWatch};
inline constexpr OptionRow kJson{"--json", nullptr,
                                 "in place of the result lines, one JSON object on one line on\n"
                                 "standard output: reader, ATR, protocol, numbers, outcome, reason",
                                 OptionUse::kReading};
inline constexpr OptionRow kWatch{"--watch", nullptr,
                                  "read every card put into the reader (any reader without -a or\n"
                                  "readers.ini, several at once), until Ctrl-C",
                                  OptionUse::kReading};
inline constexpr OptionRow kCount{.spelling = "--count",
                                  .value = "N",
                                  .help = "with --watch: end after N reads",
                                  .use = OptionUse::kReading,
                                  .effect = OptionEffect::kInAWatch};
inline constexpr OptionRow kTimeout{
    .spelling = "--timeout",
    .value = "S",
    .help =
        "with --wait or --watch: end after S seconds without a card\n"
        "(exit status 1 when none was read)",
    .use = OptionUse::kReading,
    .effect = OptionEffect::kInAWatchOrWait};
inline constexpr OptionRow kParallel{
    .spelling = "--parallel",
    .value = "N",
    .help =
        "with --watch of any reader: at most N reads at once, each in a\n"
        "process of its own (default: one per reader; 1: one after another)",
    .use = OptionUse::kReading,
    .effect = OptionEffect::kInAWatchOfEveryReader};
inline constexpr OptionRow kReadTimeout{
    .spelling = "--read-timeout",
    .value = "S",
    .help =
        "with --watch of any reader: end a read that takes longer than S\n"
        "seconds, and count it as failed (default: 60)",
    .use = OptionUse::kReading,
    .effect = OptionEffect::kInReadsOfTheirOwn};
inline constexpr OptionRow kEvents{
    .spelling = "--events",
    .value = nullptr,
    .help =
        "with --json and --watch or --wait: what the watch meets (ready,\n"
        "readers and cards, the service, retries, its end) as JSON lines\n"
        "of their own among the records",
    .use = OptionUse::kReading,
    .effect = OptionEffect::kInAWatchOrWait};
// What follows each read: a program, a file, the forms of the record, the station, a bell.
inline constexpr OptionRow kExec{
    "--exec",
    "PROGRAM",
    "after each read, run PROGRAM (no shell) with the read's JSON record\n"
    "on its standard input, its fields in NUVAR_ variables",
    OptionUse::kReading,
    OptionMatch::kWhole,
    EachRead::kKept,
    ValueForm::kGluedOrAnyNext};
inline constexpr OptionRow kExecTimeout{
    .spelling = "--exec-timeout",
    .value = "S",
    .help = "with --exec: end the program after S seconds (default 10)",
    .use = OptionUse::kReading,
    .effect = OptionEffect::kWithExec};
inline constexpr OptionRow kAppend{
    "--append",
    "FILE",
    "append each read's record to FILE (a JSON line, a CSV row with\n"
    "--csv), on the disk before the read is reported anywhere else",
    OptionUse::kReading,
    OptionMatch::kWhole,
    EachRead::kKept,
    ValueForm::kGluedOrAnyNext};
inline constexpr OptionRow kCsv{"--csv", nullptr,
                                "in place of the result lines, the JSON record's fields as CSV\n"
                                "rows on standard output, after a header row",
                                OptionUse::kReading};
inline constexpr OptionRow kStation{"--station",
                                    "NAME",
                                    "the station's name in every record (default: the host name)",
                                    OptionUse::kReading,
                                    OptionMatch::kWhole,
                                    EachRead::kKept,
                                    ValueForm::kGluedOrAnyNext,
                                    OptionEffect::kWithARecord};
inline constexpr OptionRow kBell{"--bell", nullptr,
                                 "ring the terminal's bell after each read: once when it\n"
                                 "succeeded, twice when it failed",
                                 OptionUse::kReading};
inline constexpr OptionRow kUnique{
    .spelling = "--unique",
    .value = nullptr,
    .help =
        "with --watch: a card read before in the watch is not printed,\n"
        "appended, run or typed; only said on standard error and in --events",
    .use = OptionUse::kReading,
    .effect = OptionEffect::kInAWatch};
// --type and --type-delay: typing each read into the focused window, which the watching
// process does (it holds the keyboard), so that a read in a process of its own is given neither.
inline constexpr OptionRow kType{.spelling = "--type",
                                 .value = "TEMPLATE",
                                 .help =
                                     "after each successful read, type TEMPLATE into the focused\n"
                                     "window (default {serial_number}{enter}; fields of --json in\n"
                                     "braces, {tab}, {enter}, {{ and }} for braces)",
                                 .use = OptionUse::kReading,
                                 .valueForm = ValueForm::kOnlyGlued};
inline constexpr OptionRow kTypeDelay{
    .spelling = "--type-delay",
    .value = "MS",
    .help = "with --type: pause MS milliseconds between keys (default 0)",
    .use = OptionUse::kReading,
    .effect = OptionEffect::kWithType};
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
    &option::kFirstReader,  &option::kSecondReader, &option::kLog,         &option::kPauseOnError,
    &option::kWait,         &option::kJson,         &option::kWatch,       &option::kCount,
    &option::kTimeout,      &option::kParallel,     &option::kReadTimeout, &option::kEvents,
    &option::kExec,         &option::kExecTimeout,  &option::kAppend,      &option::kCsv,
    &option::kStation,      &option::kBell,         &option::kUnique,      &option::kType,
    &option::kTypeDelay,    &option::kListReaders,  &option::kHelp,        &option::kHelpShort,
    &option::kHelpQuestion, &option::kVersion,
};

// True for a "--" option, false for a key.
bool IsDashDash(const OptionRow& row);

// The first row that the argument gives, or none.
const OptionRow* RowMatching(const Argument& argument);

// The largest --count and --timeout: the seconds whose milliseconds one PC/SC wait can take.
inline constexpr uint32_t kMaxCount = 1000000000u;
inline constexpr uint32_t kMaxTimeoutSeconds = 2147483u;
inline constexpr uint32_t kDefaultReadTimeoutSeconds = 60u;
// The longest pause between typed keys: ten seconds, far beyond what any application needs.
inline constexpr uint32_t kMaxTypeDelayMs = 10000u;

// The command line as the run takes it, parsed once.
struct RunSettings {
    // The keys: -a and -b with their values (a key given without one has the empty value),
    // /log, /pauseonerror.
    std::optional<std::string> firstReader;
    std::optional<std::string> secondReader;
    bool log = false;
    bool pauseOnError = false;
    // The first option on the command line that does its own job instead of a reading (--help,
    // -h, /?, --version, --list-readers); null when none is given.
    const OptionRow* instead = nullptr;
    // How the card is read: --wait, --json, --watch, and the watch's numbers.
    bool wait = false;
    bool json = false;
    bool watch = false;
    // --events: what the watch meets, as JSON lines among the records.
    bool events = false;
    std::optional<uint32_t> count;
    std::optional<std::chrono::seconds> timeout;
    std::optional<uint32_t> parallel;
    // --read-timeout: how long a read in a process of its own may take.
    std::chrono::seconds readTimeout{kDefaultReadTimeoutSeconds};
    // Not of the command line (RunMain sets it): a watch's reads in this process and --wait's
    // leave their lines to what follows them (after_read.hpp), which writes them once the read
    // is not to be made again.
    bool linesAfterRead = false;
    // What follows each read: --exec and its time limit, --append, --csv, --station, --bell,
    // --unique.
    std::optional<std::string> exec;
    std::optional<std::chrono::seconds> execTimeout;  // none: the hooks' default
    std::optional<std::string> append;
    bool csv = false;
    std::optional<std::string> station;
    bool bell = false;
    // --unique: a watch hands on no card read before in it.
    bool unique = false;
    // --type: the template to type after each successful read (UTF-8, the default one for
    // --type alone); none without --type. --type-delay: the pause between its keys.
    std::optional<std::string> typeTemplate;
    std::chrono::milliseconds typeDelay{0};
    // What each read in a process of its own is given after its -a: every option of the table
    // that it is given, once, written as the table writes it.
    std::vector<std::string> forEachRead;
    // What the program does not take: the first unknown "--" option as written (nothing else of
    // the command line is done then), each argument that no row gives (keys and plain arguments
    // after the program's name, as written, once each, in order), and why each number that is
    // no number of its option was refused.
    std::optional<std::string> unknownOption;
    std::vector<std::string> withoutEffect;
    std::vector<std::string> refused;
    // The rows given on the command line, in the table's order.
    std::vector<const OptionRow*> given;
};

// The options given where they have no effect (their rows' `effect`), each as the line that
// names it: "--count has no effect without --watch".
std::vector<std::string> OptionsWithoutEffect(const RunSettings& settings);

// The settings of the command line in the argument list (ParseCommandLine); `count` and
// `vector` are that command line as main has it, for its arguments as written. The keys are read
// with the key queries, the "--" options by their rows.
RunSettings ReadRunSettings(int count, const char* const* vector);

// What --help prints: the synopsis, a line about the tool, the help of each row, and how keys
// are written. Made from the rows given, the table itself unless a test gives others.
std::string UsageText(std::span<const OptionRow* const> rows = kCommandLine);
