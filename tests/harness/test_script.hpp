// The card script that the harness tests link: each test says what it does.
#pragma once

#include <functional>

extern std::function<void()> scriptBody;
extern int scriptRuns;
