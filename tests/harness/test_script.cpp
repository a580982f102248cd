/*
 * Counts each run before calling the body, so throwing runs count too.
 */
#include "tests/harness/test_script.hpp"

#include "harness/harness.hpp"

std::function<void()> scriptBody;
int scriptRuns = 0;

void Script() {
    ++scriptRuns;
    if (scriptBody) {
        scriptBody();
    }
}
