// Counts every C++ allocation of the process while `g_counting` is set. The replacement
// operators live in their own file, so the compiler never sees them inlined next to the
// library's new and delete.
#pragma once

#include <cstddef>

extern bool g_counting;
extern size_t g_allocations;
