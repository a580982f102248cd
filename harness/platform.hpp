// What the run harness does in each system's own way: how readers.ini is opened (below), the
// Ctrl-C watch of --wait and --watch (interrupt_posix.cpp, interrupt_windows.cpp), and whether
// standard error is a terminal (terminal_posix.cpp, terminal_windows.cpp).
#pragma once

#include <fcntl.h>

#include <functional>

#if defined(_WIN32)
// Binary: the bytes as they are. Opening never blocks on Windows, nor gives a terminal.
inline constexpr int kProfileReadFlags = O_RDONLY | O_BINARY;
#else
inline constexpr int kProfileReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#endif

// Ctrl-C while the run waits for a card: from the start of the watch to its end an interrupt
// calls `cancel`, which ends the wait, so that the run ends through its usual exit with every
// file complete. It may be called more than once, from another thread. One watch at a time.
void StartInterruptWatch(std::function<void()> cancel);
// True once Ctrl-C came during the watch.
bool Interrupted();
void EndInterruptWatch();

// Whether standard error is a terminal (a console on Windows), where a line about a wait is
// for someone to read.
bool StandardErrorIsTerminal();
