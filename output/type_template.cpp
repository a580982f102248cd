#include "output/type_template.hpp"

#include <algorithm>
#include <cstdio>

namespace {

using Json = nlohmann::ordered_json;

constexpr char kOpen = '{';
constexpr char kClose = '}';
constexpr char kTabName[] = "tab";
constexpr char kEnterName[] = "enter";
// The member of an object field that is typed: pcsc_error's code.
constexpr char kCodeMember[] = "code";
constexpr int kCompact = -1;

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kLastControl = 0x1F;
constexpr char32_t kDelete = 0x7F;
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9F;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;
constexpr char32_t kLastCodePoint = 0x10FFFF;

// UTF-8: the lead byte's marker and payload for each length, and the smallest code point that
// length may carry (anything below is an overlong form).
struct Utf8Length {
    unsigned mask;
    unsigned marker;
    char32_t smallest;
};
constexpr Utf8Length kUtf8Lengths[] = {
    {0x80, 0x00, 0x0},
    {0xE0, 0xC0, 0x80},
    {0xF0, 0xE0, 0x800},
    {0xF8, 0xF0, 0x10000},
};
constexpr unsigned kContinuationMask = 0xC0;
constexpr unsigned kContinuationMarker = 0x80;
constexpr unsigned kContinuationBits = 6;
constexpr unsigned kPayloadMask = 0x3F;

// One code point from the front of `text`, and how many bytes it took; none when the bytes
// there are not valid UTF-8 (one byte is then taken).
struct Decoded {
    std::optional<char32_t> point;
    size_t size = 1;
};

Decoded DecodeOne(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    for (size_t length = 0; length < std::size(kUtf8Lengths); ++length) {
        const Utf8Length& form = kUtf8Lengths[length];
        if ((lead & form.mask) != form.marker) {
            continue;
        }
        if (text.size() <= length) {
            return {};
        }
        char32_t point = lead & ~form.mask;
        for (size_t i = 1; i <= length; ++i) {
            const auto next = static_cast<unsigned char>(text[i]);
            if ((next & kContinuationMask) != kContinuationMarker) {
                return {};
            }
            point = (point << kContinuationBits) | (next & kPayloadMask);
        }
        if (point < form.smallest || point > kLastCodePoint ||
            (point >= kFirstSurrogate && point <= kLastSurrogate)) {
            return {};
        }
        return {point, length + 1};
    }
    return {};
}

bool IsControl(char32_t point) {
    return point <= kLastControl || point == kDelete || (point >= kFirstC1 && point <= kLastC1);
}

std::string Hex(char32_t point) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(point));
    return text;
}

// Positions in messages count characters from 1, as a reader of the template counts them.
std::string At(size_t character) {
    return "character " + std::to_string(character + 1);
}

std::string Refusal(const std::string& what) {
    return "--type: " + what;
}

std::string KnownFields(std::span<const std::string> fields) {
    std::string list;
    for (const std::string& field : fields) {
        list += (list.empty() ? "" : ", ") + field;
    }
    return list;
}

// The template as code points, or why it is no UTF-8.
std::optional<std::u32string> StrictUtf8(std::string_view text, std::string* refusal) {
    std::u32string points;
    for (size_t at = 0; at < text.size();) {
        const Decoded decoded = DecodeOne(text.substr(at));
        if (!decoded.point) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[at]));
            *refusal = Refusal("the template is not UTF-8 text (byte " + std::string(byte) +
                               " at byte " + std::to_string(at + 1) + ")");
            return std::nullopt;
        }
        points += *decoded.point;
        at += decoded.size;
    }
    return points;
}

void AppendUtf8(std::string& text, char32_t point) {
    size_t continuations = 0;
    while (continuations + 1 < std::size(kUtf8Lengths) &&
           point >= kUtf8Lengths[continuations + 1].smallest) {
        ++continuations;
    }
    const auto bits = static_cast<unsigned>(point);
    text += static_cast<char>(kUtf8Lengths[continuations].marker |
                              (bits >> (kContinuationBits * continuations)));
    for (size_t left = continuations; left > 0; --left) {
        text += static_cast<char>(kContinuationMarker |
                                  ((bits >> (kContinuationBits * (left - 1))) & kPayloadMask));
    }
}

std::string Utf8(std::u32string_view points) {
    std::string text;
    for (const char32_t point : points) {
        AppendUtf8(text, point);
    }
    return text;
}

void AppendText(std::vector<TemplatePart>& parts, char32_t point) {
    if (parts.empty() || parts.back().kind != TemplatePart::Kind::kText) {
        parts.push_back({TemplatePart::Kind::kText, {}});
    }
    AppendUtf8(parts.back().text, point);
}

// The part that "{name}" stands for, or why it stands for none.
std::optional<TemplatePart> Named(const std::string& name, size_t at,
                                  std::span<const std::string> fields, std::string* refusal) {
    if (name == kTabName) {
        return TemplatePart{TemplatePart::Kind::kTab, {}};
    }
    if (name == kEnterName) {
        return TemplatePart{TemplatePart::Kind::kEnter, {}};
    }
    if (std::find(fields.begin(), fields.end(), name) != fields.end()) {
        return TemplatePart{TemplatePart::Kind::kField, name};
    }
    *refusal = Refusal("unknown field {" + name + "} at " + At(at) +
                       " (the fields: " + KnownFields(fields) + "; keys: {tab}, {enter})");
    return std::nullopt;
}

void AppendCharacters(TypedText& keys, std::string_view text) {
    for (const char32_t point : DecodeUtf8(text)) {
        if (!IsControl(point)) {
            keys.push_back(TypedKey::Character(point));
        }
    }
}

void AppendValue(TypedText& keys, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return;
        case Json::value_t::string:
            AppendCharacters(keys, value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            AppendCharacters(keys, value.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::object: {
            const auto code = value.find(kCodeMember);
            if (code != value.end()) {
                AppendValue(keys, *code);
            }
            return;
        }
        default:
            // Numbers: their digits, as JSON writes them; arrays: their JSON text.
            AppendCharacters(keys,
                             value.dump(kCompact, ' ', false, Json::error_handler_t::replace));
            return;
    }
}

}  // namespace

std::u32string DecodeUtf8(std::string_view text) {
    std::u32string points;
    for (size_t at = 0; at < text.size();) {
        const Decoded decoded = DecodeOne(text.substr(at));
        points += decoded.point.value_or(kReplacement);
        at += decoded.size;
    }
    return points;
}

TemplateParse ParseTypeTemplate(std::string_view text, std::span<const std::string> fields) {
    TemplateParse result;
    const std::optional<std::u32string> points = StrictUtf8(text, &result.refusal);
    if (!points) {
        return result;
    }
    TypeTemplate parsed;
    for (size_t at = 0; at < points->size(); ++at) {
        const char32_t point = (*points)[at];
        const bool doubled = at + 1 < points->size() && (*points)[at + 1] == point;
        if (point == kClose) {
            if (!doubled) {
                result.refusal =
                    Refusal("the } at " + At(at) + " closes no field (write }} for a brace)");
                return result;
            }
            AppendText(parsed.parts, point);
            ++at;
        } else if (point == kOpen && doubled) {
            AppendText(parsed.parts, point);
            ++at;
        } else if (point == kOpen) {
            const size_t close = points->find(kClose, at + 1);
            if (close == std::u32string::npos) {
                result.refusal = Refusal("the { at " + At(at) +
                                         " opens a field that is not closed (write {{ for a "
                                         "brace)");
                return result;
            }
            const std::string name = Utf8(points->substr(at + 1, close - at - 1));
            std::optional<TemplatePart> part = Named(name, at, fields, &result.refusal);
            if (!part) {
                return result;
            }
            parsed.parts.push_back(std::move(*part));
            at = close;
        } else if (IsControl(point)) {
            result.refusal = Refusal(At(at) + " is a control character (" + Hex(point) +
                                     "): write {tab} or {enter} for those keys");
            return result;
        } else {
            AppendText(parsed.parts, point);
        }
    }
    result.parsed = std::move(parsed);
    return result;
}

TypedText ExpandTypeTemplate(const TypeTemplate& typeTemplate, const Json& record) {
    TypedText keys;
    for (const TemplatePart& part : typeTemplate.parts) {
        switch (part.kind) {
            case TemplatePart::Kind::kText:
                AppendCharacters(keys, part.text);
                break;
            case TemplatePart::Kind::kField:
                if (record.is_object()) {
                    const auto value = record.find(part.text);
                    if (value != record.end()) {
                        AppendValue(keys, *value);
                    }
                }
                break;
            case TemplatePart::Kind::kTab:
                keys.push_back(TypedKey::Tab());
                break;
            case TemplatePart::Kind::kEnter:
                keys.push_back(TypedKey::Enter());
                break;
        }
    }
    return keys;
}

TypedText TemplateOwnKeys(const TypeTemplate& typeTemplate) {
    return ExpandTypeTemplate(typeTemplate, Json());
}
