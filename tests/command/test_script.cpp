// The harness library refers to the card script that a program supplies; the tests have none.
#include "harness/harness.hpp"

void Script() {}
