// The keyboard that types a read's fields into the window that has the focus, as a barcode
// scanner does. One interface, one way of typing for each system behind it: SendInput on
// Windows (keyboard_windows.cpp); on Linux the X server's XTest extension with libX11 and
// libXtst loaded at run time, or the kernel's uinput without a display (keyboard_linux.cpp and
// the files it chooses from).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One key to type: a character, or one of the two keys that a template names.
struct TypedKey {
    enum class Kind : uint8_t { kCharacter, kTab, kEnter };
    Kind kind = Kind::kCharacter;
    char32_t character = 0;  // a Unicode code point, for kCharacter

    static TypedKey Character(char32_t character) { return {Kind::kCharacter, character}; }
    static TypedKey Tab() { return {Kind::kTab, 0}; }
    static TypedKey Enter() { return {Kind::kEnter, 0}; }
    bool operator==(const TypedKey&) const = default;
};
using TypedText = std::vector<TypedKey>;

// The character for messages: itself in quotes and its code point, such as "'ж' (U+0436)".
std::string DescribeCharacter(char32_t character);

// One keyboard is open at a time, used from one thread: Xlib's error handlers, which the X11
// keyboard sets, belong to the whole process.
class Keyboard {
  public:
    virtual ~Keyboard() = default;

    // The way it types, for messages: "X11 on :0", "uinput", "SendInput".
    virtual std::string Name() const = 0;
    // Why it cannot type this character, in a few words; empty when it can.
    virtual std::string CannotType(char32_t character) const = 0;
    // Types the keys into the window that has the focus, each pressed and released, with the
    // pause between keys. A text with a character it cannot type is not typed at all. Empty on
    // success, else why not (one sentence).
    virtual std::string Type(const TypedText& text) = 0;

  protected:
    Keyboard() = default;
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
};

// Why the keyboard cannot type the text (its first character that it cannot type, named);
// empty when it can type all of it.
std::string CannotTypeText(const Keyboard& keyboard, const TypedText& text);

struct KeyboardSettings {
    std::chrono::milliseconds delay{0};  // the pause between keys
    // Waits the pause; false when the typing is to end there (the run is stopping). None: the
    // pause is slept.
    std::function<bool(std::chrono::milliseconds)> pause;
};

// The pause between two keys as the settings have it: false when the typing is to end.
bool PauseBetweenKeys(const KeyboardSettings& settings);
// Why a typing ended before its last key.
inline constexpr char kTypingStopped[] = "the run was stopped before its last keys";

// Where a keyboard is looked for: on Linux the X display, the Wayland display and the uinput
// device; Windows types into its own session and looks at none of them.
struct KeyboardEnvironment {
    std::string display;         // DISPLAY
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string uinputDevice = "/dev/uinput";

    // The process's own environment.
    static KeyboardEnvironment FromSystem();
};

// A keyboard, or why there is none: `refusal` is one sentence that says what failed and what
// would work, without the program's name in front.
struct KeyboardOpening {
    std::unique_ptr<Keyboard> keyboard;
    std::string refusal;
};

// Opens the keyboard of this system: done once at the start, before any card is touched, so
// that a refusal costs no read. On Linux: X11 when DISPLAY is set (nothing else then); else a
// refusal on Wayland; else uinput when the device can be opened for writing; else a refusal.
KeyboardOpening OpenKeyboard(const KeyboardSettings& settings,
                             const KeyboardEnvironment& environment);
