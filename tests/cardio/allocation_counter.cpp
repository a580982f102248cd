/*
 * Routes operator new through malloc, and both forms of delete through free, adding one to a
 * counter per request while the flag is raised.
 */
#include "tests/cardio/allocation_counter.hpp"

#include <cstdlib>
#include <new>

bool g_counting = false;
size_t g_allocations = 0;

void* operator new(size_t size) {
    if (g_counting) {
        ++g_allocations;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
