// Seams for the harness's own tests; the program never calls these.
#pragma once

// Empties the argument list, the reader state and the read's record, as at program load. Open
// sessions are not closed: the test that opened them owns them.
void ResetHarnessForTests();
void ResetArgumentsForTests();
