// Run harness: the command-line keys, the choice of reader, and the program's run control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cardio/cardio.h"
#include "command/reader_context.hpp"
#include "output/output.hpp"

// Command-line keys.
void ParseCommandLine(int count, const char* const* vector);
size_t FindKey(const char* key);
bool HasKey(const char* key);
std::string GetKeyValue(const char* key);

// Reader selection: fills ReaderContext (command/reader_context.hpp) before the script runs.
void SelectFirstReader(const char* name);
void SelectSecondReader(const char* name);
int ReadReaderSettings();
void ChooseReader();
bool IsCardActive();
void CloseReader();
// Closes every session that the reader state still holds, whatever the card's state, except
// the listing session of a numbered choice: the end of every read, however it ended. A close
// that fails changes nothing of the read's outcome.
void ReleaseReaders();
// Puts back what a read changes of the process-wide state, as it was before the read: the reader
// state (its sessions closed by ReleaseReaders), the last exchange, what was gathered of the read,
// and the message sink, which the script replaces (`sink`: the registration before the read).
// Between two reads of one process, so that the second starts as a run of its own does.
void PutBackReadState(SinkRegistration sink);

// The exit codes of a run.
inline constexpr int kExitSuccess = 0;       // the card was read, or a tool option did its job
inline constexpr int kExitFailure = 1;       // any failure outside the card script
inline constexpr int kExitScriptFailed = 2;  // the card script failed

// What the card script is handed: whether the run shows its messages and traces (the key /log),
// and whether the script writes its result or diagnosis lines on standard output as it goes (not
// with --json, whose line takes their place). In a read's own process the script marks their
// place, where the watching process writes them from the read's result.
struct ScriptSettings {
    bool log = false;
    bool resultLines = true;
};

// The card script that a run hosts.
using ScriptFunction = void (*)(const ScriptSettings& settings);

// Where a watch of every reader reads its cards: each in a process of its own, the program
// started again as a one-shot run (the program itself), or one after another in this process
// (a host that is no program to start again, such as a test).
enum class ReadPlaces {
    kThisProcess,
    kProcessesOfTheirOwn,
};

// The run: the command line, then one read (the reader, the card script inside its guards, what
// follows the read) or a watch of many; returns the exit code.
int RunMain(int count, const char* const* vector, ScriptFunction script,
            ReadPlaces places = ReadPlaces::kThisProcess);
