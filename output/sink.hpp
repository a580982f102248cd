// The parts of the output sink that start-up and the tests reach beyond output.hpp.
#pragma once

#include <string>
#include <string_view>

// Creates the console writer (the start-up step of the sink).
void OpenConsoleWriter();

// Restores the console colour, writes the closing text, and closes the console, the plan and
// report files and the fallback log. Runs once; OutputSink discards any message after it.
void OutputCleanUpAtExit();

// The base-name rule on a given path: after the last '/', before the last '.' when that dot
// comes after the start of the name.
std::string BaseNameOfPath(std::string_view path);
