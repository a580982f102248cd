// The Linux keyboards behind OpenKeyboard (keyboard_linux.cpp chooses): X11 through XTest
// (keyboard_x11_linux.cpp) and the kernel's uinput (keyboard_uinput_linux.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/keyboard.hpp"

// Null and why (one sentence) when the X display cannot be typed into.
std::unique_ptr<Keyboard> OpenX11Keyboard(const std::string& display,
                                          const KeyboardSettings& settings, std::string* refusal);
// Null and why (the system's words) when the device cannot be opened or set up.
std::unique_ptr<Keyboard> OpenUinputKeyboard(const std::string& device,
                                             const KeyboardSettings& settings,
                                             std::string* failure);

// X11's keysyms of a character: the one that a spare key code is given for it (Latin-1 as
// itself, everything else 0x01000000 + the code point), and the legacy Cyrillic keysym, which
// keyboard maps (such as xkb's "ru") hold in its place, when it has one.
unsigned long CharacterKeysym(char32_t character);
std::optional<unsigned long> LegacyCyrillicKeysym(char32_t character);

// A key event of the uinput keyboard: a Linux key code (linux/input-event-codes.h) pressed
// (value 1) or released (0). The synchronisation after each is left out here.
struct KeyEvent {
    uint16_t code;
    int32_t value;
    bool operator==(const KeyEvent&) const = default;
};
// The events that type the key on a US layout: press and release, inside Shift's for upper
// case and shifted punctuation; none for a key that the uinput keyboard does not have.
std::vector<KeyEvent> UsLayoutEvents(const TypedKey& key);
