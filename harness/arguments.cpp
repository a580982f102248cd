#include "harness/arguments.hpp"

#include <cstring>

#include "harness/harness.hpp"
#include "harness/testing.hpp"

ArgumentList Arguments;

void ParseCommandLine(int count, const char* const* vector) {
    if (vector == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        const char* entry = vector[i];
        if (entry == nullptr || entry[0] == '\0') {
            continue;
        }
        Arguments.Append(ArgumentOf(entry));
    }
}

Argument ArgumentOf(const char* entry) {
    Argument argument;
    // Only one prefix character goes.
    argument.isKey = entry[0] == '/' || entry[0] == '-';
    argument.text = argument.isKey ? entry + 1 : entry;
    return argument;
}

bool IsKeyArgument(const Argument& argument, const char* key) {
    const size_t keyLength = std::strlen(key);
    return argument.isKey && argument.text.size() >= keyLength &&
           argument.text.compare(0, keyLength, key) == 0;
}

size_t FindKey(const char* key) {
    for (size_t position = 0; position < Arguments.Size(); ++position) {
        if (IsKeyArgument(Arguments[position], key)) {
            return position;
        }
    }
    // The list's size stands for "not found", since position 0 is a valid hit.
    return Arguments.Size();
}

bool HasKey(const char* key) {
    return FindKey(key) < Arguments.Size();
}

// Empty both for a missing key and for one with nothing glued to its name; HasKey tells the two
// apart.
std::string GetKeyValue(const char* key) {
    const size_t position = FindKey(key);
    if (position >= Arguments.Size()) {
        return std::string();
    }
    return Arguments[position].text.substr(std::strlen(key));
}

void ResetArgumentsForTests() {
    Arguments.Clear();
}
