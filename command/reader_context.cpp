/*
 * Defines the process-wide reader state, zeroed at start, and its session lookup.
 */
#include "command/reader_context.hpp"

ReaderState ReaderContext = {};

CIOSession* CurrentSession() {
    return ReaderContext.current == nullptr ? nullptr : ReaderContext.current->session;
}
