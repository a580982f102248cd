// The program's whole run over the fake PC/SC, as the program's main runs it, for the run
// fuzzer and the fault matrix: keys, reader choice, the serial-number script inside the run's
// guards, with standard input fed and standard output and standard error captured.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakepcsc/fake_pcsc.hpp"

namespace wholerun {

// A card that answers the six commands of the script: record 07 01 05 12 34 56 78 9A, record
// 08 02 03 41 42 43 ("ABC"), the chip serial 11 22 33 44 55 66 77. On T=0 the chip area comes
// through a 6Cxx re-issue and both records through 61xx and GET RESPONSE. A reader driver that
// refuses the ATR and interface-status attributes (as vpcd does) has them answered from
// SCardStatus.
// Its result lines are ResultLines("123456789A", "ABC", "11223344556677").
fake::Card SerialCard(DWORD protocol, bool attributesSupported = true);

struct Outcome {
    int exitCode = -1;
    std::string output;    // what the run wrote to standard output
    std::string errors;    // and to standard error
    size_t pcscCalls = 0;  // PC/SC calls the run made, the clean-up after it not counted
    // What the run left open at its end, before the clean-up after it: PC/SC contexts and card
    // handles, and of its sessions those opened without a reader (the listing session of a
    // numbered choice, by design, with its one context).
    size_t openContexts = 0;
    size_t openCards = 0;
    size_t listingSessions = 0;
};

// Runs the program with `arguments` (its own name first) over the fake PC/SC as the caller has
// set it up, with `input` as standard input, in a working directory of its own that holds no
// readers.ini (the caller's is the working directory again afterwards). The process-wide state
// starts as at program load: keys, reader state, last exchange, and the sink registered as
// start-up registers the console's (a silent one here). The sessions that the run leaves open
// (the listing session of an interactive choice, by design) are closed after it with the
// injected results stopped, as the end of the process releases them; a session with a card
// connection that the reader state no longer holds is a leak, and the run aborts.
Outcome Run(const std::vector<std::string>& arguments, const std::string& input);

// Whether `output` is one of the forms the program prints on standard output: nothing, one of
// the two connection and card diagnoses, the warning with the chip serial's digits, or the
// result lines (whose record text holds no control byte).
bool IsProgramOutput(std::string_view output);

// The result lines for a card serial, a record text and a chip serial given as digits.
std::string ResultLines(std::string_view cardSerial, std::string_view text,
                        std::string_view chipSerial);

}  // namespace wholerun
