// The serial-number script: reads the chip serial, the card serial and the record text of the
// card in the current reader and prints them on standard output.
#pragma once

#include <cstdint>

void Script();

// A sink that drops every message; the script installs it to keep the console quiet.
int32_t EmptySink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags);
