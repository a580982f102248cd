// The serial-number script: reads the chip serial, the card serial and the record text of the
// card in the current reader and prints them on standard output.
#pragma once

#include "harness/harness.hpp"

void Script(const ScriptSettings& settings);
