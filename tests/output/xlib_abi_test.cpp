// The X11 keyboard declares the part of Xlib, XKB and XTest that it loads at run time; here the
// declarations are held against the libraries' own headers, at compile time.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "output/xlib_linux.hpp"

// Last: their macros (Bool, Status, None, True) would stand for words of the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {

// A declared type as the headers name it: the structures theirs, function pointers built of
// such types.
template <typename T>
struct Real {
    using type = T;
};
template <typename T>
struct Real<T*> {
    using type = typename Real<T>::type*;
};
template <>
struct Real<xlib::Display> {
    using type = ::Display;
};
template <>
struct Real<xlib::XErrorEvent> {
    using type = ::XErrorEvent;
};
template <>
struct Real<xlib::XEvent> {
    using type = ::XEvent;
};
template <>
struct Real<xlib::XModifierKeymap> {
    using type = ::XModifierKeymap;
};
template <>
struct Real<xlib::XkbStateRec> {
    using type = ::XkbStateRec;
};
template <typename Result, typename... Arguments>
struct Real<Result (*)(Arguments...)> {
    using type = typename Real<Result>::type (*)(typename Real<Arguments>::type...);
};

#define SAME_FUNCTION(name) \
    static_assert(std::is_same_v<Real<xlib::name##Function>::type, decltype(&::name)>, #name)

SAME_FUNCTION(XOpenDisplay);
SAME_FUNCTION(XCloseDisplay);
SAME_FUNCTION(XSync);
SAME_FUNCTION(XFlush);
SAME_FUNCTION(XPending);
SAME_FUNCTION(XNextEvent);
SAME_FUNCTION(XDisplayKeycodes);
SAME_FUNCTION(XGetKeyboardMapping);
SAME_FUNCTION(XChangeKeyboardMapping);
SAME_FUNCTION(XGetModifierMapping);
SAME_FUNCTION(XFreeModifiermap);
SAME_FUNCTION(XFree);
SAME_FUNCTION(XSetErrorHandler);
SAME_FUNCTION(XSetIOErrorHandler);
SAME_FUNCTION(XSetIOErrorExitHandler);
SAME_FUNCTION(XkbGetState);
SAME_FUNCTION(XkbLockModifiers);
SAME_FUNCTION(XkbLockGroup);
SAME_FUNCTION(XTestQueryExtension);
SAME_FUNCTION(XTestFakeKeyEvent);

#define SAME_FIELD(type, field)                                                             \
    static_assert(offsetof(xlib::type, field) == offsetof(::type, field) &&                 \
                      std::is_same_v<decltype(xlib::type::field), decltype(::type::field)>, \
                  #type "::" #field)

static_assert(sizeof(xlib::XkbStateRec) == sizeof(::XkbStateRec));
SAME_FIELD(XkbStateRec, group);
SAME_FIELD(XkbStateRec, locked_group);
SAME_FIELD(XkbStateRec, base_group);
SAME_FIELD(XkbStateRec, latched_group);
SAME_FIELD(XkbStateRec, mods);
SAME_FIELD(XkbStateRec, base_mods);
SAME_FIELD(XkbStateRec, latched_mods);
SAME_FIELD(XkbStateRec, locked_mods);
SAME_FIELD(XkbStateRec, compat_state);
SAME_FIELD(XkbStateRec, grab_mods);
SAME_FIELD(XkbStateRec, compat_grab_mods);
SAME_FIELD(XkbStateRec, lookup_mods);
SAME_FIELD(XkbStateRec, compat_lookup_mods);
SAME_FIELD(XkbStateRec, ptr_buttons);

static_assert(sizeof(xlib::XErrorEvent) == sizeof(::XErrorEvent));
static_assert(offsetof(xlib::XErrorEvent, resourceid) == offsetof(::XErrorEvent, resourceid));
static_assert(offsetof(xlib::XErrorEvent, serial) == offsetof(::XErrorEvent, serial));
SAME_FIELD(XErrorEvent, error_code);
SAME_FIELD(XErrorEvent, request_code);
SAME_FIELD(XErrorEvent, minor_code);

static_assert(sizeof(xlib::XModifierKeymap) == sizeof(::XModifierKeymap));
SAME_FIELD(XModifierKeymap, max_keypermod);
SAME_FIELD(XModifierKeymap, modifiermap);

static_assert(sizeof(xlib::XEvent) == sizeof(::XEvent));

static_assert(std::is_same_v<xlib::KeySym, ::KeySym>);
static_assert(std::is_same_v<xlib::KeyCode, ::KeyCode>);
static_assert(xlib::kTrue == True && xlib::kFalse == False);
static_assert(xlib::kSuccess == Success);
static_assert(xlib::kNoSymbol == NoSymbol);
static_assert(xlib::kCurrentTime == CurrentTime);
static_assert(xlib::kShiftMapIndex == ShiftMapIndex);
static_assert(xlib::kLockMask == LockMask);
static_assert(xlib::kXkbUseCoreKbd == XkbUseCoreKbd);
static_assert(xlib::kTab == XK_Tab);
static_assert(xlib::kReturn == XK_Return);

// The checks above are the test: this program does not build when a declaration differs from
// the headers. The test only lists them.
TEST(XlibDeclarations, MatchTheLibrariesHeaders) {
    SUCCEED();
}

}  // namespace
