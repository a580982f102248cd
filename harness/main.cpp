/*
 * Hands the command line to the harness and returns its exit code.
 */
#include "harness/harness.hpp"

int main(int argc, char* argv[]) {
    return RunMain(argc, argv);
}
