// The keyboard on Windows: SendInput puts the keys into the input of the session's desktop,
// where the window in the foreground receives them. Only a process of the user's own session
// can do that: a service runs in session 0, which has no user's desktop.
#include "output/keyboard_windows.hpp"

#include <string>
#include <thread>

namespace {

constexpr char32_t kFirstSupplementary = 0x10000;
constexpr wchar_t kHighSurrogates = 0xD800;
constexpr wchar_t kLowSurrogates = 0xDC00;
constexpr unsigned kSurrogateBits = 10;
constexpr unsigned kLowSurrogateMask = 0x3FF;
// The scan codes of the keys, set 1, the same on every layout.
constexpr WORD kTabScanCode = 0x0F;
constexpr WORD kEnterScanCode = 0x1C;
constexpr DWORD kServicesSession = 0;

INPUT UnicodeInput(wchar_t unit, DWORD release) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = unit;
    input.ki.dwFlags = KEYEVENTF_UNICODE | release;
    return input;
}

INPUT VirtualKeyInput(WORD key, WORD scanCode, DWORD release) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = scanCode;
    input.ki.dwFlags = release;
    return input;
}

std::wstring Utf16(char32_t character) {
    if (character < kFirstSupplementary) {
        return std::wstring(1, static_cast<wchar_t>(character));
    }
    const auto beyond = static_cast<unsigned>(character - kFirstSupplementary);
    return {static_cast<wchar_t>(kHighSurrogates + (beyond >> kSurrogateBits)),
            static_cast<wchar_t>(kLowSurrogates + (beyond & kLowSurrogateMask))};
}

// The system's text for an error code, without the line end it comes with.
std::string SystemText(DWORD code) {
    char* message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    std::string text(message != nullptr ? message : "", message != nullptr ? length : 0);
    LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(code) : text;
}

class SendInputKeyboard final : public Keyboard {
  public:
    explicit SendInputKeyboard(const KeyboardSettings& settings) : settings_(settings) {}

    std::string Name() const override { return "SendInput"; }
    std::string CannotType(char32_t) const override { return {}; }

    // Without a pause all keys go in one call, which no other input can come between.
    std::string Type(const TypedText& text) override {
        if (settings_.delay.count() == 0) {
            std::vector<INPUT> inputs;
            for (const TypedKey& key : text) {
                const std::vector<INPUT> more = KeyInputs(key);
                inputs.insert(inputs.end(), more.begin(), more.end());
            }
            return Send(inputs);
        }
        for (size_t at = 0; at < text.size(); ++at) {
            if (at > 0 && !PauseBetweenKeys(settings_)) {
                return kTypingStopped;
            }
            const std::string failure = Send(KeyInputs(text[at]));
            if (!failure.empty()) {
                return failure;
            }
        }
        return {};
    }

  private:
    static std::string Send(std::vector<INPUT> inputs) {
        if (inputs.empty()) {
            return {};
        }
        const UINT count = static_cast<UINT>(inputs.size());
        const UINT sent = SendInput(count, inputs.data(), sizeof(INPUT));
        if (sent == count) {
            return {};
        }
        // Refused as a whole: input blocked, or a window of higher rights (one run as
        // administrator) in the foreground.
        return "SendInput typed " + std::to_string(sent) + " of " + std::to_string(count) +
               " key events: " + SystemText(GetLastError());
    }

    KeyboardSettings settings_;
};

// A process in a window station that no user sees (a service's) has no desktop to type into.
bool InVisibleWindowStation() {
    USEROBJECTFLAGS flags{};
    HWINSTA station = GetProcessWindowStation();
    if (station == nullptr ||
        GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) == 0) {
        return true;  // not known: SendInput will say
    }
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

std::vector<INPUT> KeyInputs(const TypedKey& key) {
    switch (key.kind) {
        case TypedKey::Kind::kTab:
            return {VirtualKeyInput(VK_TAB, kTabScanCode, 0),
                    VirtualKeyInput(VK_TAB, kTabScanCode, KEYEVENTF_KEYUP)};
        case TypedKey::Kind::kEnter:
            return {VirtualKeyInput(VK_RETURN, kEnterScanCode, 0),
                    VirtualKeyInput(VK_RETURN, kEnterScanCode, KEYEVENTF_KEYUP)};
        case TypedKey::Kind::kCharacter:
            break;
    }
    std::vector<INPUT> inputs;
    for (const wchar_t unit : Utf16(key.character)) {
        inputs.push_back(UnicodeInput(unit, 0));
        inputs.push_back(UnicodeInput(unit, KEYEVENTF_KEYUP));
    }
    return inputs;
}

KeyboardOpening OpenKeyboard(const KeyboardSettings& settings, const KeyboardEnvironment&) {
    KeyboardOpening opening;
    DWORD session = 0;
    const bool inServicesSession =
        ProcessIdToSessionId(GetCurrentProcessId(), &session) != 0 && session == kServicesSession;
    if (inServicesSession || !InVisibleWindowStation()) {
        opening.refusal =
            "--type cannot type from here: the tool runs as a service (session 0), which has "
            "no desktop that a user sees; start it in the user's session instead, for instance "
            "from a task of the Task Scheduler that runs at log on";
        return opening;
    }
    opening.keyboard = std::make_unique<SendInputKeyboard>(settings);
    return opening;
}
