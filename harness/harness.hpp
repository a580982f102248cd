// Run harness: the command-line keys, the reader state shared with the command layer, and the
// program's run control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cardio/cardio.h"

// Command-line keys.
void ParseCommandLine(int count, const char* const* vector);
size_t FindKey(const char* key);
bool HasKey(const char* key);
std::string GetKeyValue(const char* key);

struct ReaderSlot {
    char name[256];
    CIOSession* session;
};

struct ReaderState {
    ReaderSlot slots[2];
    ReaderSlot* current;
    int32_t requestedProtocols;
};

// The one process-wide reader state.
extern ReaderState ReaderContext;

void SelectFirstReader(const char* name);
void SelectSecondReader(const char* name);
int ReadReaderSettings();
void ChooseReader();
bool IsCardActive();
void CloseReader();

// The run: keys, reader, the card script inside its guards; returns the exit code.
int RunMain(int count, const char* const* vector);

// The card script that the harness hosts, defined by the program that links the harness.
void Script();
