// A program made of the output library and its start-up object only, for the start-up test:
// whatever it prints goes through the registration that ran before main.
#include <clocale>
#include <cstring>

#include "output/output.hpp"

int main() {
    if (!traceAllCommands) {
        return 2;
    }
    // Reading the terminal's character set must leave the program in the C locale.
    if (std::strcmp(std::setlocale(LC_ALL, nullptr), "C") != 0) {
        return 3;
    }
    PrintMessage(kDefaultMessageType, kError, "\xce\xf8\xe8\xe1\xea\xe0\n");  // "Ошибка\n"
    PrintMessage(kDefaultMessageType, kInfo, "done\n");
    return 0;
}
