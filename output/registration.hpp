// The output's registration, which the program makes at its start (program/startup.cpp).
#pragma once

// Registers OutputSink for PrintMessage and the card I/O library, creates the console writer
// and arranges the exit clean-up. The program calls it once, before main.
void RegisterOutputAtStartUp();
