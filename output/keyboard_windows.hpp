// The Windows keyboard's input events, for its tests.
#pragma once

#include <windows.h>

#include <vector>

#include "output/keyboard.hpp"

// The events that type one key through SendInput: a character as its UTF-16 units
// (KEYEVENTF_UNICODE, so that neither the layout nor Caps Lock changes it; a surrogate pair for
// one beyond the Basic Multilingual Plane), tab and enter as their virtual keys; each pressed
// and released.
std::vector<INPUT> KeyInputs(const TypedKey& key);
