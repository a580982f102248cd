/*
 * The fake PC/SC for a C program: a card in "Reader A", an empty "Reader B", and the calls the
 * library made, with a failure injected into any of them. The C side of tests/fakepcsc.
 */
#ifndef TESTS_CARDIO_FAKE_SCENARIO_H
#define TESTS_CARDIO_FAKE_SCENARIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new scenario: the card runs `protocol` (1 T=0, 2 T=1); without `attributes` it refuses the
 * ATR and interface-status attributes, as some Linux drivers do. */
void ScenarioReset(uint32_t protocol, int attributes);
/* The card answers the command (hex) with the response (hex), once, in order. */
void ScenarioExpect(const char* command, const char* response);
/* The calls made since the reset: how many, and the function of one and the how-manieth of its
 * function it is (both from 1). */
size_t ScenarioCalls(void);
const char* ScenarioCallFunction(size_t position);
int ScenarioCallNth(size_t position);
/* The nth call of the function answers `code`. */
void ScenarioInject(const char* function, int32_t code, int nth);
void ScenarioStopInjecting(void);
/* Contexts and card handles left open. */
size_t ScenarioOpenContexts(void);
size_t ScenarioOpenCards(void);

#ifdef __cplusplus
}
#endif

#endif
