#include "harness/harness.hpp"
#include "scripts/script.hpp"

int main(int argc, char* argv[]) {
    return RunMain(argc, argv, Script, ReadPlaces::kProcessesOfTheirOwn);
}
