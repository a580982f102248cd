// A log sink that records every message, for tests that check what the command layer says.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct CapturedMessage {
    std::string text;
    uint32_t type = 0;
    uint32_t flags = 0;

    bool operator==(const CapturedMessage&) const = default;
};

// Shows a message in a failing expectation as its text (non-ASCII bytes escaped), type and
// flags.
void PrintTo(const CapturedMessage& message, std::ostream* out);

// Registers the capturing sink at level 1 (command-layer messages arrive as type 2, the card
// I/O library's lines as type 3) and forgets what was captured before.
void StartCapture();

// Everything captured since StartCapture, in order.
const std::vector<CapturedMessage>& Captured();

// The messages of PrintMessage only (type 2), without the library's own lines.
std::vector<CapturedMessage> CommandLayerMessages();

// The texts of the command layer's messages.
std::vector<std::string> CommandLayerTexts();
