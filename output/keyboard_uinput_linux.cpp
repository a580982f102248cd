// The keyboard without a display: a virtual keyboard device of the kernel's uinput. It sends key
// codes, not characters; whatever reads the device (the console, the X server, a compositor)
// turns them into characters with its own layout, so the keys are those of a US layout, and
// only the characters that a number or an id needs are offered: digits, Latin letters, space,
// tab, enter and a few punctuation marks.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "output/keyboard_linux.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDeviceName[] = "nuvar-read-num keyboard";
// A new input device is found by its readers through udev; keys sent before they opened it
// would be lost. Opening happens at the start, so this wait is mostly over before the first
// read ends.
constexpr auto kDeviceSettle = std::chrono::milliseconds(500);
// The other way round at the end: a device destroyed takes the keys its readers have not read
// yet with it, so the last keys typed get this long to be read first.
constexpr auto kLastKeysRead = std::chrono::milliseconds(200);

constexpr int32_t kPressed = 1;
constexpr int32_t kReleased = 0;

struct UsKey {
    char32_t character;
    uint16_t code;
    bool shift;
};

constexpr std::array<uint16_t, 26> kLetterKeys = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z,
};
constexpr std::array<uint16_t, 10> kDigitKeys = {
    KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9,
};
constexpr std::array<UsKey, 11> kPunctuationKeys = {{
    {U' ', KEY_SPACE, false},
    {U'-', KEY_MINUS, false},
    {U'_', KEY_MINUS, true},
    {U'=', KEY_EQUAL, false},
    {U'+', KEY_EQUAL, true},
    {U'.', KEY_DOT, false},
    {U',', KEY_COMMA, false},
    {U'/', KEY_SLASH, false},
    {U';', KEY_SEMICOLON, false},
    {U':', KEY_SEMICOLON, true},
    {U'#', KEY_3, true},
}};

std::optional<UsKey> UsKeyOf(char32_t character) {
    if (character >= U'a' && character <= U'z') {
        return UsKey{character, kLetterKeys[character - U'a'], false};
    }
    if (character >= U'A' && character <= U'Z') {
        return UsKey{character, kLetterKeys[character - U'A'], true};
    }
    if (character >= U'0' && character <= U'9') {
        return UsKey{character, kDigitKeys[character - U'0'], false};
    }
    for (const UsKey& key : kPunctuationKeys) {
        if (key.character == character) {
            return key;
        }
    }
    return std::nullopt;
}

// What CannotType says: the characters of the table.
std::string OfferedCharacters() {
    std::string list = "it types only digits, Latin letters, space and";
    for (const UsKey& key : kPunctuationKeys) {
        if (key.character != U' ') {
            list += ' ';
            list += static_cast<char>(key.character);
        }
    }
    return list + " (with a US layout)";
}

std::string SystemError() {
    return std::strerror(errno);
}

class UinputKeyboard final : public Keyboard {
  public:
    UinputKeyboard(int device, std::string path, const KeyboardSettings& settings)
        : device_(device), path_(std::move(path)), settings_(settings), created_(Clock::now()) {}
    ~UinputKeyboard() override {
        if (typed_) {
            std::this_thread::sleep_until(lastKey_ + kLastKeysRead);
        }
        ioctl(device_, UI_DEV_DESTROY);
        close(device_);
    }

    std::string Name() const override { return "uinput (" + path_ + ")"; }

    std::string CannotType(char32_t character) const override {
        if (UsKeyOf(character)) {
            return {};
        }
        return OfferedCharacters();
    }

    std::string Type(const TypedText& text) override {
        const std::string untypable = CannotTypeText(*this, text);
        if (!untypable.empty()) {
            return untypable;
        }
        std::this_thread::sleep_until(created_ + kDeviceSettle);
        for (size_t at = 0; at < text.size(); ++at) {
            if (at > 0 && !PauseBetweenKeys(settings_)) {
                return kTypingStopped;
            }
            for (const KeyEvent& event : UsLayoutEvents(text[at])) {
                if (!Send(EV_KEY, event.code, event.value) || !Send(EV_SYN, SYN_REPORT, 0)) {
                    return "writing to " + path_ + " failed: " + SystemError();
                }
                typed_ = true;
                lastKey_ = Clock::now();
            }
        }
        return {};
    }

  private:
    bool Send(uint16_t type, uint16_t code, int32_t value) {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        for (;;) {
            const ssize_t written = write(device_, &event, sizeof event);
            if (written == static_cast<ssize_t>(sizeof event)) {
                return true;
            }
            if (written >= 0) {
                errno = EIO;  // uinput takes whole events or none
                return false;
            }
            if (errno != EINTR) {
                return false;
            }
        }
    }

    int device_;
    std::string path_;
    KeyboardSettings settings_;
    Clock::time_point created_;
    bool typed_ = false;
    Clock::time_point lastKey_;
};

// The device is set up with every key it may press, before it is created.
bool SetUp(int device) {
    if (ioctl(device, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(device, UI_SET_EVBIT, EV_SYN) < 0) {
        return false;
    }
    std::vector<uint16_t> codes = {KEY_LEFTSHIFT, KEY_TAB, KEY_ENTER};
    codes.insert(codes.end(), kLetterKeys.begin(), kLetterKeys.end());
    codes.insert(codes.end(), kDigitKeys.begin(), kDigitKeys.end());
    for (const UsKey& key : kPunctuationKeys) {
        codes.push_back(key.code);
    }
    for (const uint16_t code : codes) {
        if (ioctl(device, UI_SET_KEYBIT, static_cast<int>(code)) < 0) {
            return false;
        }
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::strncpy(setup.name, kDeviceName, sizeof setup.name - 1);
    return ioctl(device, UI_DEV_SETUP, &setup) >= 0 && ioctl(device, UI_DEV_CREATE) >= 0;
}

}  // namespace

std::vector<KeyEvent> UsLayoutEvents(const TypedKey& key) {
    uint16_t code = 0;
    bool shift = false;
    switch (key.kind) {
        case TypedKey::Kind::kTab:
            code = KEY_TAB;
            break;
        case TypedKey::Kind::kEnter:
            code = KEY_ENTER;
            break;
        case TypedKey::Kind::kCharacter: {
            const std::optional<UsKey> us = UsKeyOf(key.character);
            if (!us) {
                return {};
            }
            code = us->code;
            shift = us->shift;
            break;
        }
    }
    std::vector<KeyEvent> events;
    if (shift) {
        events.push_back({KEY_LEFTSHIFT, kPressed});
    }
    events.push_back({code, kPressed});
    events.push_back({code, kReleased});
    if (shift) {
        events.push_back({KEY_LEFTSHIFT, kReleased});
    }
    return events;
}

std::unique_ptr<Keyboard> OpenUinputKeyboard(const std::string& path,
                                             const KeyboardSettings& settings,
                                             std::string* failure) {
    const int device = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (device < 0) {
        *failure = SystemError();
        return nullptr;
    }
    if (!SetUp(device)) {
        *failure = "setting up the device failed: " + SystemError();
        close(device);
        return nullptr;
    }
    return std::make_unique<UinputKeyboard>(device, path, settings);
}
