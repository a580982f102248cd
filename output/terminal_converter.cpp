// The converter for the terminal's character set, the same on every system: what differs is
// how a converter is made and how the set is found (writer_posix.cpp, writer_windows.cpp).
#include "output/writer.hpp"

namespace {

// Owned for the whole run and never destroyed, so that a message written during the exit
// clean-up still finds it.
CharsetConverter* terminalConverter = nullptr;

}  // namespace

void ReloadTerminalCharset() {
    delete terminalConverter;
    terminalConverter = nullptr;
}

CharsetConverter& TerminalConverter() {
    if (terminalConverter == nullptr) {
        terminalConverter = new CharsetConverter(TerminalCodeset());
    }
    return *terminalConverter;
}
