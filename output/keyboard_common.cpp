// What the keyboards of both systems share.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "output/keyboard.hpp"

namespace {

constexpr char32_t kFirstPrintableAscii = 0x20;
constexpr char32_t kLastPrintableAscii = 0x7E;

// An unset variable and an empty one look the same to the caller: both give an empty string.
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

// Messages stay ASCII, so that every console shows them as they are: a character beyond ASCII
// is named by its code point alone.
std::string DescribeCharacter(char32_t character) {
    char text[32];
    if (character >= kFirstPrintableAscii && character <= kLastPrintableAscii) {
        std::snprintf(text, sizeof text, "'%c' (U+%04X)", static_cast<char>(character),
                      static_cast<unsigned>(character));
    } else {
        // Four digits are the least, not the limit: 0x436 gives U+0436 and 0x1F600 gives U+1F600.
        std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(character));
    }
    return text;
}

bool PauseBetweenKeys(const KeyboardSettings& settings) {
    // Without a delay the settings' pause function is not called, so it cannot end the typing
    // between keys.
    if (settings.delay.count() <= 0) {
        return true;
    }
    if (settings.pause) {
        return settings.pause(settings.delay);
    }
    std::this_thread::sleep_for(settings.delay);
    return true;
}

std::string CannotTypeText(const Keyboard& keyboard, const TypedText& text) {
    for (const TypedKey& key : text) {
        // Tab and enter carry no character to ask CannotType about, so they never make a text
        // untypable here.
        if (key.kind != TypedKey::Kind::kCharacter) {
            continue;
        }
        const std::string why = keyboard.CannotType(key.character);
        if (!why.empty()) {
            return keyboard.Name() + " cannot type " + DescribeCharacter(key.character) + ": " +
                   why;
        }
    }
    return {};
}

KeyboardEnvironment KeyboardEnvironment::FromSystem() {
    KeyboardEnvironment environment;
    // Unset displays come out empty, which OpenKeyboard takes as absent; uinputDevice keeps its
    // default, as no variable is read for it.
    environment.display = Variable("DISPLAY");
    environment.waylandDisplay = Variable("WAYLAND_DISPLAY");
    return environment;
}
