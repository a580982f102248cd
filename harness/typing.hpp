// --type: each successful read typed into the window that has the focus, as a keyboard (or a
// barcode scanner) types it. The template of the command line is checked against the fields of
// the run's records and the keyboard is opened once, at the start, before any card is touched;
// after each successful read the template is expanded over the read's record, the object of its
// --json line, and typed.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "harness/command_line.hpp"
#include "output/keyboard.hpp"
#include "output/type_template.hpp"

struct ReadTyping {
    TypeTemplate typeTemplate;
    std::unique_ptr<Keyboard> keyboard;

    // Types the template's expansion over the record: empty when it was typed, else why not.
    std::string Type(const nlohmann::ordered_json& record) const;
};

// The run's typing, or why it cannot type: `refusal` is one line for standard error, naming
// the field or the reason, and the run ends there.
struct TypingStart {
    std::optional<ReadTyping> typing;  // none without --type, and when refused
    std::string refusal;
};

// The template of --type parsed against the run's fields, the keyboard of the environment
// opened with --type-delay's pause, and the template's own keys checked against it.
TypingStart StartTyping(const RunSettings& settings, const KeyboardEnvironment& environment);

// The fields that a template may name: those of the records that the run writes, taken from
// the record itself (its station and id among them); a watch's records have their sequence and
// time besides.
std::vector<std::string> RecordFields(bool watch);
