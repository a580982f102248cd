// The part of Xlib, XKB and XTest that the X11 keyboard calls, declared here: libX11 and
// libXtst are loaded at run time only when --type is used, so the build needs none of their
// development files. The types follow the libraries' ABI (tests/output/xlib_abi_test.cpp holds
// them against the real headers).
#pragma once

namespace xlib {

struct Display;  // opaque
using XID = unsigned long;
using KeySym = XID;
using KeyCode = unsigned char;
using Bool = int;
using Status = int;

struct XErrorEvent {
    int type;
    Display* display;
    XID resourceid;
    unsigned long serial;
    unsigned char error_code;
    unsigned char request_code;
    unsigned char minor_code;
};

// Only read to be dropped: the union's size.
union XEvent {
    int type;
    long pad[24];
};

struct XModifierKeymap {
    int max_keypermod;
    KeyCode* modifiermap;  // 8 rows of max_keypermod key codes
};

struct XkbStateRec {
    unsigned char group;
    unsigned char locked_group;
    unsigned short base_group;
    unsigned short latched_group;
    unsigned char mods;
    unsigned char base_mods;
    unsigned char latched_mods;
    unsigned char locked_mods;
    unsigned char compat_state;
    unsigned char grab_mods;
    unsigned char compat_grab_mods;
    unsigned char lookup_mods;
    unsigned char compat_lookup_mods;
    unsigned short ptr_buttons;
};

using XErrorHandler = int (*)(Display*, XErrorEvent*);
using XIOErrorHandler = int (*)(Display*);
using XIOErrorExitHandler = void (*)(Display*, void*);

inline constexpr Bool kTrue = 1;
inline constexpr Bool kFalse = 0;
inline constexpr Status kSuccess = 0;
inline constexpr KeySym kNoSymbol = 0;
inline constexpr unsigned long kCurrentTime = 0;
inline constexpr int kShiftMapIndex = 0;
inline constexpr unsigned kLockMask = 1U << 1;
inline constexpr unsigned kXkbUseCoreKbd = 0x0100;
inline constexpr KeySym kTab = 0xFF09;     // XK_Tab
inline constexpr KeySym kReturn = 0xFF0D;  // XK_Return

// The functions, by their names in the libraries, as pointers of these types.
using XOpenDisplayFunction = Display* (*)(const char*);
using XCloseDisplayFunction = int (*)(Display*);
using XSyncFunction = int (*)(Display*, Bool);
using XFlushFunction = int (*)(Display*);
using XPendingFunction = int (*)(Display*);
using XNextEventFunction = int (*)(Display*, XEvent*);
using XDisplayKeycodesFunction = int (*)(Display*, int*, int*);
using XGetKeyboardMappingFunction = KeySym* (*)(Display*, KeyCode, int, int*);
using XChangeKeyboardMappingFunction = int (*)(Display*, int, int, KeySym*, int);
using XGetModifierMappingFunction = XModifierKeymap* (*)(Display*);
using XFreeModifiermapFunction = int (*)(XModifierKeymap*);
using XFreeFunction = int (*)(void*);
using XSetErrorHandlerFunction = XErrorHandler (*)(XErrorHandler);
using XSetIOErrorHandlerFunction = XIOErrorHandler (*)(XIOErrorHandler);
using XSetIOErrorExitHandlerFunction = void (*)(Display*, XIOErrorExitHandler, void*);
using XkbGetStateFunction = Status (*)(Display*, unsigned, XkbStateRec*);
using XkbLockModifiersFunction = Bool (*)(Display*, unsigned, unsigned, unsigned);
using XkbLockGroupFunction = Bool (*)(Display*, unsigned, unsigned);
using XTestQueryExtensionFunction = Bool (*)(Display*, int*, int*, int*, int*);
using XTestFakeKeyEventFunction = int (*)(Display*, unsigned, Bool, unsigned long);

}  // namespace xlib
