/*
 * Gives a C program plain functions over the fake PC/SC, whose state is shared by the whole
 * process. ScenarioReset comes first, as it clears that state and sets up the two readers;
 * expectations and injections follow, and then the library runs. The remaining functions read back
 * what the fake recorded.
 */
#include "tests/cardio/fake_scenario.hpp"

#include <map>
#include <string>

#include "tests/fakepcsc/fake_pcsc.hpp"

namespace {

// Counts the entries of the same function up to and including this one: for calls A, B, A,
// position 3 gives 2.
int NthOf(size_t position) {
    const std::string& function = fake::Calls().at(position - 1).function;
    int nth = 0;
    for (size_t i = 0; i < position; ++i) {
        nth += fake::Calls()[i].function == function ? 1 : 0;
    }
    return nth;
}

}  // namespace

extern "C" {

void ScenarioReset(uint32_t protocol, int attributes) {
    fake::Reset();
    fake::Card card;
    card.atr = fake::Hex("3B 02 14 50");
    card.protocol = protocol;
    card.attributesSupported = attributes != 0;
    fake::AddReader("Reader A", card);
    fake::AddReader("Reader B");
}

void ScenarioExpect(const char* command, const char* response) {
    fake::Expect("Reader A", command, response);
}

size_t ScenarioCalls(void) {
    return fake::Calls().size();
}

const char* ScenarioCallFunction(size_t position) {
    return fake::Calls().at(position - 1).function.c_str();
}

int ScenarioCallNth(size_t position) {
    return NthOf(position);
}

void ScenarioInject(const char* function, int32_t code, int nth) {
    fake::Inject(function, code, nth);
}

void ScenarioStopInjecting(void) {
    fake::StopInjecting();
}

size_t ScenarioOpenContexts(void) {
    return fake::OpenContexts();
}

size_t ScenarioOpenCards(void) {
    return fake::OpenCards();
}

}  // extern "C"
