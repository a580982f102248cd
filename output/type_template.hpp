// The template of --type: what is typed after a read, such as "{serial_number}{enter}". Parsed
// once at the start into parts, then expanded with each read's record into the keys to type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/keyboard.hpp"

inline constexpr char kDefaultTypeTemplate[] = "{serial_number}{enter}";

struct TemplatePart {
    enum class Kind : uint8_t {
        kText,   // literal text, typed as it stands
        kField,  // a field of the read's record, by its name
        kTab,    // {tab}
        kEnter,  // {enter}
    };
    Kind kind = Kind::kText;
    std::string text;  // the literal text (UTF-8), or the field's name

    bool operator==(const TemplatePart&) const = default;
};

struct TypeTemplate {
    std::vector<TemplatePart> parts;
};

// A template, or why it was refused (one sentence naming what is wrong and where).
struct TemplateParse {
    std::optional<TypeTemplate> parsed;
    std::string refusal;
};

// Parses UTF-8 text: a field is its name in braces, "{tab}" and "{enter}" are those keys, "{{"
// and "}}" stand for one brace. Refused: a field that `fields` does not name, a "{" that is
// not closed, a "}" that closes nothing, a control character (the keys have their names), and
// text that is not UTF-8.
TemplateParse ParseTypeTemplate(std::string_view text, std::span<const std::string> fields);

// The keys that the template types for this record (the object that --json writes). A field
// that is null or absent types nothing; a string its characters, without its control
// characters (only the template makes tab and enter: a card's text must not press them); a
// number its decimal digits; true and false those words; an object its "code" member (the
// record's pcsc_error); anything else its JSON text.
TypedText ExpandTypeTemplate(const TypeTemplate& typeTemplate,
                             const nlohmann::ordered_json& record);

// The keys of the template's own text, tab and enter, without the fields: what a keyboard must
// be able to type whatever the record holds.
TypedText TemplateOwnKeys(const TypeTemplate& typeTemplate);

// The code points of UTF-8 text, a byte that is not part of valid UTF-8 as U+FFFD each.
std::u32string DecodeUtf8(std::string_view text);
