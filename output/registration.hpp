// The output's registration, which the program makes at its start (program/startup.cpp).
#pragma once

// Registers OutputSink for PrintMessage and the card I/O library, creates the console writer
// and arranges the exit clean-up. The program calls it once, before main.
void RegisterOutputAtStartUp();

// Runs the exit clean-up now (once, as at exit): for a process that must end without exit,
// leaving behind a read that cannot be waited for.
void OutputCleanUpAtExit();
