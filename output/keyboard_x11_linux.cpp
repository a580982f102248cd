// The keyboard of an X display: key events made by the XTest extension, with libX11 and
// libXtst loaded only now, so that the program starts and runs without them.
//
// XTest presses key codes, and the client that has the focus turns each into a character by
// the keyboard map (and the state of the modifiers and the layout group that the event
// carries). So a character is typed through a key code that the map has for its keysym, with
// Shift for the second level, under the first layout group and with Caps Lock released for the
// typing; a character that no key has is typed through a spare key code (one the map leaves
// empty) that is given the character's keysym for the strokes and emptied again afterwards.
// That way any text comes out under any layout, Cyrillic under a Latin one and Latin under a
// Cyrillic one alike.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <thread>

#include "output/keyboard_linux.hpp"
#include "output/xlib_linux.hpp"

namespace {

using xlib::KeyCode;
using xlib::KeySym;

constexpr char kX11Library[] = "libX11.so.6";
constexpr char kXTestLibrary[] = "libXtst.so.6";

// A client reads an event first and looks its key code up in the map afterwards, maybe after
// the typing has ended; a spare key code keeps its character for this long after its last
// stroke before it is given another or emptied.
constexpr auto kMappingSettle = std::chrono::milliseconds(200);

// Keysyms: Latin-1 is itself, any other character 0x01000000 + its code point.
constexpr char32_t kFirstPrintable = 0x20;
constexpr char32_t kLastAscii = 0x7E;
constexpr char32_t kFirstLatin1Upper = 0xA0;
constexpr char32_t kLastLatin1 = 0xFF;
constexpr KeySym kUnicodeKeysyms = 0x01000000;

// The legacy Cyrillic keysyms, from 0x06A1 on: the letters of other Cyrillic alphabets and the
// numero sign, then the Russian alphabet in the order of KOI8-R, small letters first.
constexpr KeySym kFirstLegacyCyrillic = 0x06A1;
constexpr std::array<char32_t, 95> kLegacyCyrillic = {
    /* 0x06A1 */ 0x0452, 0x0453, 0x0451, 0x0454, 0x0455, 0x0456, 0x0457,
    /* 0x06A8 */ 0x0458, 0x0459, 0x045A, 0x045B, 0x045C, 0x0491, 0x045E, 0x045F,
    /* 0x06B0 */ 0x2116, 0x0402, 0x0403, 0x0401, 0x0404, 0x0405, 0x0406, 0x0407,
    /* 0x06B8 */ 0x0408, 0x0409, 0x040A, 0x040B, 0x040C, 0x0490, 0x040E, 0x040F,
    /* 0x06C0 */ 0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
    /* 0x06C8 */ 0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E,
    /* 0x06D0 */ 0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432,
    /* 0x06D8 */ 0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,
    /* 0x06E0 */ 0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,
    /* 0x06E8 */ 0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E,
    /* 0x06F0 */ 0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
    /* 0x06F8 */ 0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,
};

// The first two keysyms of a key code are its first group's two levels; the second needs Shift.
constexpr int kPlainLevel = 0;
constexpr int kShiftLevel = 1;
constexpr int kLevelsOfSpareKey = 2;

// Xlib's error handlers belong to the process, and so does this state: of the one display
// open, the error code of the last request it refused, and whether its connection is lost.
int refusedRequestError = 0;
bool connectionLost = false;

int NoteError(xlib::Display*, xlib::XErrorEvent* error) {
    refusedRequestError = error->error_code;
    return 0;
}

int NoteConnectionLost(xlib::Display*) {
    connectionLost = true;
    return 0;
}

// Returning, instead of the default's exit, leaves the display dead and the process running:
// a watch goes on reading when the session's X server has gone.
void KeepRunning(xlib::Display*, void*) {
    connectionLost = true;
}

struct X11Library {
    xlib::XOpenDisplayFunction openDisplay = nullptr;
    xlib::XCloseDisplayFunction closeDisplay = nullptr;
    xlib::XSyncFunction sync = nullptr;
    xlib::XFlushFunction flush = nullptr;
    xlib::XPendingFunction pending = nullptr;
    xlib::XNextEventFunction nextEvent = nullptr;
    xlib::XDisplayKeycodesFunction displayKeycodes = nullptr;
    xlib::XGetKeyboardMappingFunction getKeyboardMapping = nullptr;
    xlib::XChangeKeyboardMappingFunction changeKeyboardMapping = nullptr;
    xlib::XGetModifierMappingFunction getModifierMapping = nullptr;
    xlib::XFreeModifiermapFunction freeModifiermap = nullptr;
    xlib::XFreeFunction free = nullptr;
    xlib::XSetErrorHandlerFunction setErrorHandler = nullptr;
    xlib::XSetIOErrorHandlerFunction setIOErrorHandler = nullptr;
    // libX11 1.7 and later; without it a lost connection ends the process, as Xlib always did.
    xlib::XSetIOErrorExitHandlerFunction setIOErrorExitHandler = nullptr;
    xlib::XkbGetStateFunction xkbGetState = nullptr;
    xlib::XkbLockModifiersFunction xkbLockModifiers = nullptr;
    xlib::XkbLockGroupFunction xkbLockGroup = nullptr;
    xlib::XTestQueryExtensionFunction testQueryExtension = nullptr;
    xlib::XTestFakeKeyEventFunction testFakeKeyEvent = nullptr;
};

std::string LoadFailure() {
    const char* why = dlerror();
    return why != nullptr ? why : "unknown reason";
}

// The libraries stay loaded for the rest of the process: Xlib keeps process-wide state (the
// error handlers among it) that must not point into unloaded code.
void* Load(const char* name, const char* package, std::string* refusal) {
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *refusal = std::string("--type cannot load ") + name + " (" + LoadFailure() +
                   "): install it (Debian's package " + package + ")";
    }
    return library;
}

template <typename Function>
bool Find(void* library, const char* libraryName, const char* name, Function* function,
          std::string* refusal) {
    *function = reinterpret_cast<Function>(dlsym(library, name));
    if (*function == nullptr && refusal != nullptr) {
        *refusal = std::string("--type: ") + libraryName + " has no " + name;
    }
    return *function != nullptr;
}

bool LoadX11(X11Library* x, std::string* refusal) {
    void* x11 = Load(kX11Library, "libx11-6", refusal);
    if (x11 == nullptr) {
        return false;
    }
    void* xtest = Load(kXTestLibrary, "libxtst6", refusal);
    if (xtest == nullptr) {
        return false;
    }
    auto in11 = [&](const char* name, auto* function) {
        return Find(x11, kX11Library, name, function, refusal);
    };
    Find(x11, kX11Library, "XSetIOErrorExitHandler", &x->setIOErrorExitHandler, nullptr);
    return in11("XOpenDisplay", &x->openDisplay) && in11("XCloseDisplay", &x->closeDisplay) &&
           in11("XSync", &x->sync) && in11("XFlush", &x->flush) && in11("XPending", &x->pending) &&
           in11("XNextEvent", &x->nextEvent) && in11("XDisplayKeycodes", &x->displayKeycodes) &&
           in11("XGetKeyboardMapping", &x->getKeyboardMapping) &&
           in11("XChangeKeyboardMapping", &x->changeKeyboardMapping) &&
           in11("XGetModifierMapping", &x->getModifierMapping) &&
           in11("XFreeModifiermap", &x->freeModifiermap) && in11("XFree", &x->free) &&
           in11("XSetErrorHandler", &x->setErrorHandler) &&
           in11("XSetIOErrorHandler", &x->setIOErrorHandler) &&
           in11("XkbGetState", &x->xkbGetState) && in11("XkbLockModifiers", &x->xkbLockModifiers) &&
           in11("XkbLockGroup", &x->xkbLockGroup) &&
           Find(xtest, kXTestLibrary, "XTestQueryExtension", &x->testQueryExtension, refusal) &&
           Find(xtest, kXTestLibrary, "XTestFakeKeyEvent", &x->testFakeKeyEvent, refusal);
}

// The core keyboard map: `perKeycode` keysyms for each key code from `first` on.
struct Keymap {
    int first = 0;
    int perKeycode = 0;
    std::vector<KeySym> keysyms;

    int Count() const { return perKeycode > 0 ? static_cast<int>(keysyms.size()) / perKeycode : 0; }
    KeySym At(int keycode, int level) const {
        if (level >= perKeycode) {
            return xlib::kNoSymbol;
        }
        return keysyms[static_cast<size_t>((keycode - first) * perKeycode + level)];
    }
    bool IsEmpty(int keycode) const {
        for (int level = 0; level < perKeycode; ++level) {
            if (At(keycode, level) != xlib::kNoSymbol) {
                return false;
            }
        }
        return true;
    }
};

// How one key is typed: a key code of the map (with Shift or without), or, when no key has its
// keysym, a spare key code given `spare`.
struct Stroke {
    KeyCode keycode = 0;
    bool shift = false;
    KeySym spare = xlib::kNoSymbol;
};

std::vector<KeySym> Keysyms(const TypedKey& key) {
    switch (key.kind) {
        case TypedKey::Kind::kTab:
            return {xlib::kTab};
        case TypedKey::Kind::kEnter:
            return {xlib::kReturn};
        case TypedKey::Kind::kCharacter:
            break;
    }
    std::vector<KeySym> keysyms = {CharacterKeysym(key.character)};
    if (const std::optional<KeySym> legacy = LegacyCyrillicKeysym(key.character)) {
        keysyms.push_back(*legacy);
    }
    return keysyms;
}

// A key whose first level has a keysym wins over one that needs Shift for it.
Stroke PlanStroke(const Keymap& keymap, KeyCode shift, const TypedKey& key) {
    const std::vector<KeySym> wanted = Keysyms(key);
    for (const int level : {kPlainLevel, kShiftLevel}) {
        if (level == kShiftLevel && shift == 0) {
            break;
        }
        for (int index = 0; index < keymap.Count(); ++index) {
            const int keycode = keymap.first + index;
            const KeySym keysym = keymap.At(keycode, level);
            if (keysym != xlib::kNoSymbol &&
                std::find(wanted.begin(), wanted.end(), keysym) != wanted.end()) {
                return {static_cast<KeyCode>(keycode), level == kShiftLevel, xlib::kNoSymbol};
            }
        }
    }
    return {0, false, wanted.front()};
}

class X11Keyboard final : public Keyboard {
  public:
    X11Keyboard(const X11Library& x, xlib::Display* display, std::string name,
                const KeyboardSettings& settings)
        : x_(x), display_(display), name_(std::move(name)), settings_(settings) {}
    ~X11Keyboard() override { x_.closeDisplay(display_); }

    std::string Name() const override { return "X11 on " + name_; }
    // Every character has a keysym; whether a key can be found for it is known only when the
    // map is read, as each typing does.
    std::string CannotType(char32_t) const override { return {}; }

    std::string Type(const TypedText& text) override {
        if (connectionLost) {
            return Lost();
        }
        refusedRequestError = 0;
        DropEvents();
        std::vector<Stroke> strokes;
        const std::string unplanned = Plan(text, &strokes);
        if (!unplanned.empty()) {
            return unplanned;
        }
        const std::optional<xlib::XkbStateRec> state = ReleaseLockAndGroup();
        const bool whole = PressAll(strokes);
        RestoreLockAndGroup(state);
        EmptySpares();
        x_.sync(display_, xlib::kFalse);
        if (connectionLost) {
            return Lost();
        }
        if (refusedRequestError != 0) {
            return "the X server " + name_ + " refused a request of the typing (X error " +
                   std::to_string(refusedRequestError) + ")";
        }
        return whole ? std::string() : std::string(kTypingStopped);
    }

  private:
    // A spare key code and the keysym it has now (none while empty).
    struct Spare {
        KeyCode keycode;
        KeySym keysym = xlib::kNoSymbol;
        std::chrono::steady_clock::time_point lastStroke{};
    };

    std::string Lost() const { return "the connection to the X display " + name_ + " is lost"; }

    static std::string Missing(const TypedText& text, const std::vector<Stroke>& strokes) {
        for (size_t at = 0; at < strokes.size(); ++at) {
            if (strokes[at].spare == xlib::kNoSymbol) {
                continue;
            }
            switch (text[at].kind) {
                case TypedKey::Kind::kTab:
                    return "tab";
                case TypedKey::Kind::kEnter:
                    return "enter";
                case TypedKey::Kind::kCharacter:
                    return DescribeCharacter(text[at].character);
            }
        }
        return {};
    }

    // How each key is typed, by the keyboard map as it is now, and the spare key codes for what
    // it lacks; why not, when a key cannot be typed at all.
    std::string Plan(const TypedText& text, std::vector<Stroke>* strokes) {
        const Keymap keymap = ReadKeymap();
        shift_ = ShiftKeycode();
        if (connectionLost) {
            return Lost();
        }
        bool needsSpare = false;
        for (const TypedKey& key : text) {
            strokes->push_back(PlanStroke(keymap, shift_, key));
            needsSpare = needsSpare || strokes->back().spare != xlib::kNoSymbol;
        }
        spares_.clear();
        for (int index = 0; needsSpare && index < keymap.Count(); ++index) {
            if (keymap.IsEmpty(keymap.first + index)) {
                spares_.push_back({static_cast<KeyCode>(keymap.first + index)});
            }
        }
        if (needsSpare && spares_.empty()) {
            return Name() + " cannot type " + Missing(text, *strokes) +
                   ": no key of the keyboard map has it, and the map has no spare key code to "
                   "give it";
        }
        return {};
    }

    // False when the typing ended before the last stroke.
    bool PressAll(const std::vector<Stroke>& strokes) {
        for (size_t at = 0; at < strokes.size() && !connectionLost; ++at) {
            if (at > 0 && settings_.delay.count() > 0) {
                x_.flush(display_);
                if (!PauseBetweenKeys(settings_)) {
                    return false;
                }
            }
            Press(strokes[at]);
        }
        return true;
    }

    // Every client gets MappingNotify, this one too: dropped, so that a long watch gathers none.
    void DropEvents() {
        xlib::XEvent event{};
        while (x_.pending(display_) > 0) {
            x_.nextEvent(display_, &event);
        }
    }

    Keymap ReadKeymap() {
        Keymap keymap;
        int last = 0;
        x_.displayKeycodes(display_, &keymap.first, &last);
        int perKeycode = 0;
        KeySym* keysyms = x_.getKeyboardMapping(display_, static_cast<KeyCode>(keymap.first),
                                                last - keymap.first + 1, &perKeycode);
        if (keysyms != nullptr) {
            keymap.perKeycode = perKeycode;
            keymap.keysyms.assign(
                keysyms, keysyms + static_cast<size_t>((last - keymap.first + 1) * perKeycode));
            x_.free(keysyms);
        }
        return keymap;
    }

    KeyCode ShiftKeycode() {
        xlib::XModifierKeymap* modifiers = x_.getModifierMapping(display_);
        if (modifiers == nullptr) {
            return 0;
        }
        KeyCode shift = 0;
        for (int index = 0; index < modifiers->max_keypermod && shift == 0; ++index) {
            shift = modifiers->modifiermap[xlib::kShiftMapIndex * modifiers->max_keypermod + index];
        }
        x_.freeModifiermap(modifiers);
        return shift;
    }

    // The events carry the state in which they were made, so the typing releases Caps Lock and
    // takes the first layout group, whose keysyms the map's first two levels are, and puts back
    // both right after its last key. None without XKB.
    std::optional<xlib::XkbStateRec> ReleaseLockAndGroup() {
        xlib::XkbStateRec state{};
        if (x_.xkbGetState(display_, xlib::kXkbUseCoreKbd, &state) != xlib::kSuccess) {
            return std::nullopt;
        }
        if ((state.locked_mods & xlib::kLockMask) != 0) {
            x_.xkbLockModifiers(display_, xlib::kXkbUseCoreKbd, xlib::kLockMask, 0);
        }
        if (state.locked_group != 0) {
            x_.xkbLockGroup(display_, xlib::kXkbUseCoreKbd, 0);
        }
        return state;
    }

    void RestoreLockAndGroup(const std::optional<xlib::XkbStateRec>& state) {
        if (!state) {
            return;
        }
        if ((state->locked_mods & xlib::kLockMask) != 0) {
            x_.xkbLockModifiers(display_, xlib::kXkbUseCoreKbd, xlib::kLockMask, xlib::kLockMask);
        }
        if (state->locked_group != 0) {
            x_.xkbLockGroup(display_, xlib::kXkbUseCoreKbd, state->locked_group);
        }
    }

    void Press(const Stroke& stroke) {
        KeyCode keycode = stroke.keycode;
        if (stroke.spare != xlib::kNoSymbol) {
            Spare& spare = SpareFor(stroke.spare);
            spare.lastStroke = std::chrono::steady_clock::now();
            keycode = spare.keycode;
        }
        if (stroke.shift) {
            Fake(shift_, true);
        }
        Fake(keycode, true);
        Fake(keycode, false);
        if (stroke.shift) {
            Fake(shift_, false);
        }
    }

    void Fake(KeyCode keycode, bool press) {
        x_.testFakeKeyEvent(display_, keycode, press ? xlib::kTrue : xlib::kFalse,
                            xlib::kCurrentTime);
    }

    // The spare that has the keysym, else an empty one given it, else the one whose last stroke
    // is the oldest, given it once that stroke has had its time.
    Spare& SpareFor(KeySym keysym) {
        for (Spare& spare : spares_) {
            if (spare.keysym == keysym) {
                return spare;
            }
        }
        auto chosen = std::find_if(spares_.begin(), spares_.end(),
                                   [](const Spare& spare) { return spare.keysym == 0; });
        if (chosen == spares_.end()) {
            chosen = std::min_element(
                spares_.begin(), spares_.end(),
                [](const Spare& a, const Spare& b) { return a.lastStroke < b.lastStroke; });
            Settle(chosen->lastStroke);
        }
        Give(*chosen, keysym);
        return *chosen;
    }

    void Settle(std::chrono::steady_clock::time_point lastStroke) {
        x_.sync(display_, xlib::kFalse);
        std::this_thread::sleep_until(lastStroke + kMappingSettle);
    }

    void Give(Spare& spare, KeySym keysym) {
        std::array<KeySym, kLevelsOfSpareKey> levels;
        levels.fill(keysym);
        x_.changeKeyboardMapping(display_, spare.keycode, kLevelsOfSpareKey, levels.data(), 1);
        spare.keysym = keysym;
    }

    void EmptySpares() {
        for (Spare& spare : spares_) {
            if (spare.keysym != xlib::kNoSymbol) {
                Settle(spare.lastStroke);
                Give(spare, xlib::kNoSymbol);
            }
        }
        spares_.clear();
    }

    X11Library x_;
    xlib::Display* display_;
    std::string name_;
    KeyboardSettings settings_;
    KeyCode shift_ = 0;
    std::vector<Spare> spares_;
};

}  // namespace

unsigned long CharacterKeysym(char32_t character) {
    if ((character >= kFirstPrintable && character <= kLastAscii) ||
        (character >= kFirstLatin1Upper && character <= kLastLatin1)) {
        return character;
    }
    return kUnicodeKeysyms + character;
}

std::optional<unsigned long> LegacyCyrillicKeysym(char32_t character) {
    const auto found = std::find(kLegacyCyrillic.begin(), kLegacyCyrillic.end(), character);
    if (found == kLegacyCyrillic.end()) {
        return std::nullopt;
    }
    return kFirstLegacyCyrillic + static_cast<KeySym>(found - kLegacyCyrillic.begin());
}

std::unique_ptr<Keyboard> OpenX11Keyboard(const std::string& name, const KeyboardSettings& settings,
                                          std::string* refusal) {
    X11Library x;
    if (!LoadX11(&x, refusal)) {
        return nullptr;
    }
    x.setErrorHandler(NoteError);
    x.setIOErrorHandler(NoteConnectionLost);
    connectionLost = false;
    xlib::Display* display = x.openDisplay(name.c_str());
    if (display == nullptr) {
        *refusal = "--type cannot open the X display " + name +
                   " (DISPLAY): is its X server running, and may this user use it (XAUTHORITY)?";
        return nullptr;
    }
    if (x.setIOErrorExitHandler != nullptr) {
        x.setIOErrorExitHandler(display, KeepRunning, nullptr);
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (x.testQueryExtension(display, &event, &error, &major, &minor) == xlib::kFalse) {
        x.closeDisplay(display);
        *refusal = "--type: the X display " + name +
                   " has no XTEST extension, through which the keys are typed";
        return nullptr;
    }
    return std::make_unique<X11Keyboard>(x, display, name, settings);
}
