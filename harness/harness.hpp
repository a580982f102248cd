// Run harness: the command-line keys, the choice of reader, and the program's run control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cardio/cardio.h"
#include "command/reader_context.hpp"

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

// The card script that a run hosts.
using ScriptFunction = void (*)();

// The run: keys, reader, the card script inside its guards; returns the exit code.
int RunMain(int count, const char* const* vector, ScriptFunction script);
