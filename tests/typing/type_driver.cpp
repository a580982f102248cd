// Types a template's expansion through the product's keyboard, as --type does after a read:
//   nuvar-type-driver [--delay MS] [--uinput PATH] [--step] TEMPLATE_FILE RECORD_FILE
// The template (UTF-8) is parsed against the fields of the record (a JSON object, as --json
// writes it), the keyboard opened, the template's own text checked against it, and the
// expansion typed. With --step it prints "ready" and waits for a line on standard input before
// each typing, and types again after each, until the input ends. Files, not arguments, so that
// the text is the same bytes on every system.
// Exit: 0 typed; 3 refused (the template or the keyboard), the reason on standard error; 4 the
// typing failed, why on standard error; 2 wrong arguments or files.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "output/keyboard.hpp"
#include "output/type_template.hpp"

namespace {

constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kTypingFailed = 4;

int Usage() {
    std::cerr << "usage: nuvar-type-driver [--delay MS] [--uinput PATH] [--step] "
                 "TEMPLATE_FILE RECORD_FILE\n";
    return kUsage;
}

bool ReadWhole(const std::string& path, std::string* content) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        content->append(buffer, got);
    }
    std::fclose(file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    KeyboardSettings settings;
    KeyboardEnvironment environment = KeyboardEnvironment::FromSystem();
    bool step = false;
    std::vector<std::string> files;
    for (int at = 1; at < argc; ++at) {
        const std::string argument = argv[at];
        if (argument == "--delay" && at + 1 < argc) {
            settings.delay = std::chrono::milliseconds(std::atoi(argv[++at]));
        } else if (argument == "--uinput" && at + 1 < argc) {
            environment.uinputDevice = argv[++at];
        } else if (argument == "--step") {
            step = true;
        } else {
            files.push_back(argument);
        }
    }
    std::string templateText;
    std::string recordText;
    if (files.size() != 2 || !ReadWhole(files[0], &templateText) ||
        !ReadWhole(files[1], &recordText)) {
        return Usage();
    }
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(recordText, nullptr, false);
    if (!record.is_object()) {
        return Usage();
    }
    std::vector<std::string> fields;
    for (const auto& [field, value] : record.items()) {
        fields.push_back(field);
    }

    const TemplateParse parse = ParseTypeTemplate(templateText, fields);
    if (!parse.parsed) {
        std::cerr << parse.refusal << "\n";
        return kRefused;
    }
    const KeyboardOpening opening = OpenKeyboard(settings, environment);
    if (!opening.keyboard) {
        std::cerr << opening.refusal << "\n";
        return kRefused;
    }
    const std::string cannot = CannotTypeText(*opening.keyboard, TemplateOwnKeys(*parse.parsed));
    if (!cannot.empty()) {
        std::cerr << "--type: " << cannot << "\n";
        return kRefused;
    }
    const TypedText keys = ExpandTypeTemplate(*parse.parsed, record);
    for (;;) {
        std::string line;
        if (step && !(std::cout << "ready" << std::endl && std::getline(std::cin, line))) {
            return 0;
        }
        const std::string failure = opening.keyboard->Type(keys);
        if (!failure.empty()) {
            std::cerr << failure << "\n";
            return kTypingFailed;
        }
        if (!step) {
            return 0;
        }
    }
}
