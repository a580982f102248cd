// Runs the output registration during static initialisation, so that it is in place before main
// and before anything the program prints.
#include "output/startup.hpp"

namespace {

struct OutputStartUp {
    OutputStartUp() { RegisterOutputAtStartUp(); }
};

const OutputStartUp outputStartUp;

}  // namespace
