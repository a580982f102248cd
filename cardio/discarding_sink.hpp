// What the message output tells the library beyond its C interface; not exported.
#pragma once

#include "cardio/cardio.h"

namespace cardio {

// Names a sink that is known to drop every piece it gets. While it is the registered sink, no
// dump is made: a dump changes nothing but what the sink gets and the session's last message,
// which the exchange then clears or overwrites with its failure line before it returns.
void DeclareDiscardingSink(CIOLogSink sink);

}  // namespace cardio
