// The command line as the harness keeps it for key queries.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct Argument {
    bool isKey = false;
    // Without the one leading "/" or "-" of a key; a plain argument keeps all its characters.
    std::string text;
};

class ArgumentList {
  public:
    void Append(Argument argument) { items_.push_back(std::move(argument)); }
    size_t Size() const { return items_.size(); }
    const Argument& operator[](size_t position) const { return items_[position]; }
    void Clear() { items_.clear(); }

  private:
    std::vector<Argument> items_;
};

// How the list keeps one non-empty command-line entry: a key without its one leading "/" or
// "-" ("--log" keeps the key text "-log"), any other entry whole.
Argument ArgumentOf(const char* entry);

// Filled once at the start of the run and left unchanged until exit.
extern ArgumentList Arguments;

// Whether the argument gives the key: a key argument whose text begins with the key's name,
// byte for byte.
bool IsKeyArgument(const Argument& argument, const char* key);
