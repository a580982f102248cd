// Runs the output registration during static initialisation, so that it is in place before main
// and before anything the program prints.
#include <cstdlib>

#include "harness/harness.hpp"
#include "output/output.hpp"
#include "output/registration.hpp"

namespace {

// Ahead of every constructor of default priority (the registration below opens the console):
// the standard descriptors exist before anything can open a file or a socket in their place.
__attribute__((constructor(101))) void SettleDescriptorsFirst() {
    if (!SettleStandardDescriptors()) {
        std::_Exit(kExitFailure);
    }
}

struct OutputStartUp {
    OutputStartUp() { RegisterOutputAtStartUp(); }
};

const OutputStartUp outputStartUp;

}  // namespace
