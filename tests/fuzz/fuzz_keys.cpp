// The command-line keys on arbitrary arguments: ParseCommandLine, FindKey, HasKey and
// GetKeyValue must answer every key exactly as a plain model of the rules does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/arguments.hpp"
#include "harness/harness.hpp"
#include "harness/testing.hpp"

namespace {

// One argument as the rules read it: a leading "/" or "-" makes a key and is dropped.
struct ModelArgument {
    bool key;
    std::string text;
};

std::vector<ModelArgument> ModelArguments(const std::vector<const char*>& entries) {
    std::vector<ModelArgument> arguments;
    for (const char* entry : entries) {
        if (entry == nullptr || *entry == '\0') {
            continue;
        }
        const bool key = *entry == '/' || *entry == '-';
        arguments.push_back({key, key ? std::string(entry + 1) : std::string(entry)});
    }
    return arguments;
}

// The first key argument that begins with `key`, by position; the count when there is none.
size_t ModelFind(const std::vector<ModelArgument>& arguments, const std::string& key) {
    size_t position = 0;
    while (position < arguments.size() &&
           !(arguments[position].key && arguments[position].text.rfind(key, 0) == 0)) {
        ++position;
    }
    return position;
}

void Fail(const char* what, const std::string& key) {
    std::fprintf(stderr, "fuzz_keys: %s differs for key \"%s\"\n", what, key.c_str());
    std::abort();
}

}  // namespace

// Input: the arguments separated by zero bytes (a lone 0xFF byte stands for a null entry);
// every argument's text and every prefix of the last one are asked for as keys, besides the
// program's own keys.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<const char*> entries;
    for (const std::string& piece : pieces) {
        entries.push_back(piece == "\xff" ? nullptr : piece.c_str());
    }

    ResetArgumentsForTests();
    ParseCommandLine(static_cast<int>(entries.size()), entries.data());
    const std::vector<ModelArgument> model = ModelArguments(entries);

    if (Arguments.Size() != model.size()) {
        Fail("the argument count", "");
    }
    for (size_t i = 0; i < model.size(); ++i) {
        if (Arguments[i].isKey != model[i].key || Arguments[i].text != model[i].text) {
            Fail("an argument", model[i].text);
        }
    }

    // A bounded number of keys, so that a long command line stays a quick input.
    constexpr size_t kAskedArguments = 64;
    std::vector<std::string> keys = {"a", "b", "log", "pauseonerror", ""};
    for (size_t i = 0; i < model.size() && i < kAskedArguments; ++i) {
        keys.push_back(model[i].text);
    }
    for (size_t length = 1; length < pieces.back().size() && length < kAskedArguments; ++length) {
        keys.push_back(pieces.back().substr(0, length));
    }
    for (const std::string& key : keys) {
        const size_t position = ModelFind(model, key);
        if (FindKey(key.c_str()) != position) {
            Fail("FindKey", key);
        }
        if (HasKey(key.c_str()) != (position < model.size())) {
            Fail("HasKey", key);
        }
        const std::string value =
            position < model.size() ? model[position].text.substr(key.size()) : std::string();
        if (GetKeyValue(key.c_str()) != value) {
            Fail("GetKeyValue", key);
        }
    }
    return 0;
}
