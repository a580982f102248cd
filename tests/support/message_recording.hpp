// The recording sink registered for the message output, as start-up registers its own sink:
// messages of PrintMessage arrive as type 2, the card I/O library's lines as type 3. For the
// test areas that link the message output.
#pragma once

#include "output/output.hpp"
#include "tests/support/recording_sink.hpp"

namespace support {

// Forgets what was recorded and records from now on.
inline void RecordMessages() {
    ClearRecorded();
    SetMessageSink(RecordingSink, kStartUpLevel);
}

}  // namespace support
