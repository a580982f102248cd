/*
 * The error-return mode from C, over the fake PC/SC: every PC/SC call that each function of the
 * library makes fails in turn with each failure a reader, a card or the service can cause (as
 * the whole run's fault matrix does), and the library's own failures and refusals come once
 * each. A C program cannot catch a C++ exception: one that left a function would end this one.
 * Each function must report the failure through its result and CIOGetLastError, leave nothing
 * open, and log the line it logs in raise mode.
 */
#include <cardio/cardio.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/cardio/fake_scenario.hpp"

/* The fault matrix's failures: pcsc-lite's codes. */
#define SCARD_E_INSUFFICIENT_BUFFER ((int32_t)0x80100008u)
static const struct {
    const char* name;
    int32_t code;
} kFailures[] = {
    {"NoService", (int32_t)0x8010001Du},     {"CommError", (int32_t)0x80100013u},
    {"RemovedCard", (int32_t)0x80100069u},   {"InsufficientBuffer", SCARD_E_INSUFFICIENT_BUFFER},
    {"InternalError", (int32_t)0x80100001u},
};
#define FAILURES (sizeof kFailures / sizeof kFailures[0])

static int passed;
static int failed;

static void Check(int condition, const char* name, const char* what) {
    if (condition) {
        ++passed;
    } else {
        ++failed;
        printf("FAIL: %s: %s\n", name, what);
    }
}

/* The last piece of text the library logged. */
static char lastLine[1024];
static int32_t RecordingSink(uint32_t context, const char* text, uint32_t type, uint32_t flags) {
    (void)context;
    (void)type;
    (void)flags;
    snprintf(lastLine, sizeof lastLine, "%s", text);
    return 0;
}

/* calloc gives nothing while this is set: the library's session record then cannot be had. */
static int outOfMemory;
void* __real_calloc(size_t count, size_t size);
void* __wrap_calloc(size_t count, size_t size) {
    return outOfMemory ? NULL : __real_calloc(count, size);
}

static CIOSession* session;
static uint8_t atr[32];
static uint32_t atrLength;
static const uint8_t kReadRecord[4] = {0x00, 0xB2, 0x07, 0x00};

/* How a function reports a failure in return mode. */
enum Reports { kCode, kMinusOne, kNull };

typedef struct {
    const char* name;
    enum Reports reports;
    int logs;                /* a failure logs a line with its code */
    void (*setUp)(uint32_t); /* what the call needs; these calls are not failed */
    int32_t (*call)(void);   /* the call: its result, a name as 0 and null as -1 */
} Operation;

static void OpenCard(uint32_t protocol) {
    (void)protocol;
    CIOOpenA("Reader A", NULL, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, NULL, &session);
}
static void OpenListing(uint32_t protocol) {
    (void)protocol;
    CIOOpenA(NULL, NULL, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, NULL, &session);
}
static void Nothing(uint32_t protocol) {
    (void)protocol;
}
static void OpenCardInTransaction(uint32_t protocol) {
    OpenCard(protocol);
    CIOBeginTransaction(session);
}
/* T=0: the answer comes through 61xx and one GET RESPONSE; T=1: directly. */
static void OpenCardForCommand(uint32_t protocol) {
    if (protocol == CIO_PROTOCOL_T0) {
        ScenarioExpect("00 B2 07 00 00", "61 05");
        ScenarioExpect("00 C0 00 00 05", "01 02 03 04 05 90 00");
    } else {
        ScenarioExpect("00 B2 07 00", "01 02 03 04 05 90 00");
    }
    OpenCard(protocol);
}
static void OpenCardForRawCommand(uint32_t protocol) {
    ScenarioExpect("00 B2 07 00 00", "6A 83");
    OpenCard(protocol);
}

static int32_t CallOpenListing(void) {
    return CIOOpenA(NULL, NULL, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, NULL, &session);
}
static int32_t CallOpenCard(void) {
    atrLength = sizeof atr;
    return CIOOpenExA("Reader A", atr, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, &atrLength, &session, 7);
}
static int32_t CallClose(void) {
    const int32_t result = CIOClose(session);
    if (result == 0) {
        session = NULL;
    }
    return result;
}
static int32_t CallReset(void) {
    atrLength = sizeof atr;
    return CIOReset(session, atr, &atrLength, CIO_RESET_CARD);
}
static int32_t CallEnumReaders(void) {
    return CIOEnumReadersA(session, 1) != NULL ? 0 : -1;
}
static int32_t CallIsCardState(void) {
    uint32_t state = 0;
    return CIOIsCardStateA(session, NULL, 0, &state);
}
static int32_t CallGetAttrib(void) {
    uint8_t status = 0;
    uint32_t length = sizeof status;
    return CIOGetAttrib(session, CIO_ATTR_ICC_INTERFACE_STATUS, &status, &length);
}
static int32_t CallBeginTransaction(void) {
    return CIOBeginTransaction(session);
}
static int32_t CallEndTransaction(void) {
    return CIOEndTransaction(session);
}
static int32_t CallCmd(void) {
    return CIOCmd(session, kReadRecord, 0, NULL, 0, 0);
}
static int32_t CallRawCmd(void) {
    static const uint8_t command[5] = {0x00, 0xB2, 0x07, 0x00, 0x00};
    return CIORawCmd(session, command, sizeof command);
}

static const Operation kOperations[] = {
    {"CIOOpenA without reader", kCode, 1, Nothing, CallOpenListing},
    {"CIOOpenExA", kCode, 1, Nothing, CallOpenCard},
    {"CIOClose", kMinusOne, 1, OpenCard, CallClose},
    {"CIOReset", kMinusOne, 1, OpenCard, CallReset},
    {"CIOEnumReadersA", kNull, 1, OpenListing, CallEnumReaders},
    {"CIOIsCardStateA", kCode, 1, OpenCard, CallIsCardState},
    {"CIOGetAttrib", kCode, 1, OpenCard, CallGetAttrib},
    {"CIOBeginTransaction", kCode, 0, OpenCard, CallBeginTransaction},
    {"CIOEndTransaction", kCode, 0, OpenCardInTransaction, CallEndTransaction},
    {"CIOCmd", kMinusOne, 1, OpenCardForCommand, CallCmd},
    {"CIORawCmd", kMinusOne, 1, OpenCardForRawCommand, CallRawCmd},
};
#define OPERATIONS (sizeof kOperations / sizeof kOperations[0])

static const struct {
    const char* name;
    uint32_t protocol;
    int attributes;
} kSettings[] = {
    {"T=0", CIO_PROTOCOL_T0, 1},
    {"T=1", CIO_PROTOCOL_T1, 1},
    {"T=0 without attributes", CIO_PROTOCOL_T0, 0},
};
#define SETTINGS (sizeof kSettings / sizeof kSettings[0])

/* Closes what the case left and checks that nothing stays open. */
static void Finish(const char* name) {
    ScenarioStopInjecting();
    if (session != NULL) {
        Check(CIOClose(session) == 0, name, "the session does not close afterwards");
        session = NULL;
    }
    Check(ScenarioOpenContexts() == 0 && ScenarioOpenCards() == 0, name,
          "a context or a card handle is left open");
}

/* One PC/SC call of a clean run of the call: its function and the how-manieth of it. */
typedef struct {
    char function[64];
    int nth;
} PcscCall;
#define MOST_CALLS 16

/* The call in its scenario; with `failing`, that PC/SC call answers the failure's code. When
 * `calls` is given, the calls the call made are kept there, at most MOST_CALLS. */
static void RunCase(const Operation* operation, size_t setting, const PcscCall* failing,
                    size_t failure, PcscCall* calls, size_t* callCount) {
    char name[256];
    CIOSession* before;
    size_t first;
    size_t i;
    int32_t result;
    int32_t code = 0;
    ScenarioReset(kSettings[setting].protocol, kSettings[setting].attributes);
    session = NULL;
    operation->setUp(kSettings[setting].protocol);
    first = ScenarioCalls();
    if (failing == NULL) {
        snprintf(name, sizeof name, "%.60s, %.30s, no failure", operation->name,
                 kSettings[setting].name);
    } else {
        code = kFailures[failure].code;
        snprintf(name, sizeof name, "%.60s, %.30s, %.63s #%d fails with %.30s", operation->name,
                 kSettings[setting].name, failing->function, failing->nth, kFailures[failure].name);
        ScenarioInject(failing->function, code, failing->nth);
    }
    before = session;
    lastLine[0] = '\0';
    CIOSetErrorMode(CIO_ERRORS_RAISE);
    Check(CIOSetErrorMode(CIO_ERRORS_RETURN) == CIO_ERRORS_RAISE, name, "the mode before");
    result = operation->call();
    if (calls != NULL) {
        *callCount = 0;
        for (i = first + 1; i <= ScenarioCalls() && *callCount < MOST_CALLS; ++i) {
            snprintf(calls[*callCount].function, sizeof calls[*callCount].function, "%s",
                     ScenarioCallFunction(i));
            calls[*callCount].nth = ScenarioCallNth(i);
            ++*callCount;
        }
    }

    if (failing == NULL) {
        Check(result == 0 && CIOGetLastError() == 0, name, "fails without a failure");
    } else if (result == 0) {
        /* Only a reader list that grew between its two calls is asked for again. */
        Check(code == SCARD_E_INSUFFICIENT_BUFFER &&
                  strcmp(failing->function, "SCardListReaders") == 0,
              name, "reports success");
        Check(CIOGetLastError() == 0, name, "success with a code");
    } else {
        char hex[16];
        snprintf(hex, sizeof hex, "%08X", (unsigned)code);
        Check(CIOGetLastError() == code, name, "CIOGetLastError is not the failure's code");
        Check(operation->reports == kCode ? result == code : result == -1, name,
              "the result is not the failure result");
        Check(!operation->logs || strstr(lastLine, hex) != NULL, name,
              "the failure's line was not logged");
        if (operation->call == CallOpenListing || operation->call == CallOpenCard) {
            Check(session == before, name, "a failed open stored a session");
            Check(operation->call != CallOpenCard || atrLength == sizeof atr, name,
                  "a failed open changed the ATR length");
        }
    }
    Finish(name);
}

static void FaultMatrix(void) {
    size_t operation;
    size_t setting;
    for (operation = 0; operation < OPERATIONS; ++operation) {
        for (setting = 0; setting < SETTINGS; ++setting) {
            PcscCall calls[MOST_CALLS];
            size_t count = 0;
            size_t call;
            size_t failure;
            RunCase(&kOperations[operation], setting, NULL, 0, calls, &count);
            Check(count > 0, kOperations[operation].name, "makes no PC/SC call");
            for (call = 0; call < count; ++call) {
                for (failure = 0; failure < FAILURES; ++failure) {
                    RunCase(&kOperations[operation], setting, &calls[call], failure, NULL, NULL);
                }
            }
        }
    }
}

/* The library's own failures, which need no failing PC/SC call. */
static void OwnFailures(void) {
    static const char kLcLe[] = "\xCE\xF8\xE8\xE1\xEA\xE0 Lc/Le\n";
    static const char kConnect[] = "\xCE\xF8\xE8\xE1\xEA\xE0 SCardConnect: ";
    uint8_t data[300] = {0};
    int32_t result;

    ScenarioReset(CIO_PROTOCOL_T0, 1);
    session = NULL;
    result = CIOOpenA("No Such Reader", NULL, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, NULL, &session);
    Check(result == (int32_t)CIO_E_UNKNOWN_READER && CIOGetLastError() == result && session == NULL,
          "unknown reader", "not CIO_E_UNKNOWN_READER");
    Check(strncmp(CIOGetMessageA(NULL), kConnect, sizeof kConnect - 1) == 0, "unknown reader",
          "CIOGetMessageA(NULL) is not the connection's line");
    /* What reads an earlier call's outcome leaves its code. */
    CIOGetMessageA(NULL);
    CIOGetAnswer(NULL);
    CIOGetAnswerSize(NULL);
    CIOGetStatusWord(NULL);
    CIOGetCurrentProtocol(NULL);
    CIOAutomateT0(NULL, 1);
    CIOSetLogContext(NULL, 1);
    CIOAllowLogging(0);
    Check(CIOGetLastError() == (int32_t)CIO_E_UNKNOWN_READER, "accessors",
          "a function that makes no PC/SC call changed the code");

    result = CIOOpenA("Reader B", NULL, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, NULL, &session);
    Check(result == (int32_t)CIO_E_NO_SMARTCARD && CIOGetLastError() == result,
          "reader without a card", "not CIO_E_NO_SMARTCARD");
    Finish("reader without a card");

    ScenarioReset(CIO_PROTOCOL_T0, 1);
    OpenCard(CIO_PROTOCOL_T0);
    result = CIOCmd(session, kReadRecord, sizeof data, data, 0, 0);
    Check(result == -1 && CIOGetLastError() == -1, "Lc 300 on T=0", "not -1 with code -1");
    Check(strcmp(lastLine, kLcLe) == 0, "Lc 300 on T=0", "its line was not logged");
    Finish("Lc 300 on T=0");

    ScenarioReset(CIO_PROTOCOL_T0, 1);
    ScenarioExpect("00 B2 07 00 00", "61 05");
    ScenarioExpect("00 C0 00 00 05", "6A 82");
    OpenCard(CIO_PROTOCOL_T0);
    result = CIOCmd(session, kReadRecord, 0, NULL, 0, 0);
    Check(result == -1 && CIOGetLastError() == (int32_t)CIO_E_UNEXPECTED, "follow-up refused",
          "not -1 with CIO_E_UNEXPECTED");
    Check(CIOGetStatusWord(session) == 0x6A82, "follow-up refused",
          "the follow-up's status word is not kept");
    Finish("follow-up refused");

    ScenarioReset(CIO_PROTOCOL_T0, 1);
    outOfMemory = 1;
    result = CIOOpenA("Reader A", NULL, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, NULL, &session);
    outOfMemory = 0;
    Check(result == (int32_t)CIO_E_NO_MEMORY && CIOGetLastError() == result && session == NULL,
          "out of memory", "not CIO_E_NO_MEMORY");
    Finish("out of memory");

    /* The end of the reader list is no failure. */
    ScenarioReset(CIO_PROTOCOL_T0, 1);
    OpenListing(CIO_PROTOCOL_T0);
    Check(CIOEnumReadersA(session, 1) != NULL && CIOEnumReadersA(session, 0) != NULL &&
              CIOEnumReadersA(session, 0) == NULL && CIOGetLastError() == 0,
          "end of the reader list", "not null with code 0");
    Finish("end of the reader list");
}

/* A null handle: each function's own refusal, with code -1. */
static void BadArguments(void) {
    uint32_t state = 0;
    uint8_t byte = 0;
    uint32_t length = 1;
    const char* name = "null handle";
    ScenarioReset(CIO_PROTOCOL_T0, 1);
#define REFUSED(call, expected)                                              \
    do {                                                                     \
        OpenListing(CIO_PROTOCOL_T0);                                        \
        CIOClose(session); /* a success: code 0 */                           \
        session = NULL;                                                      \
        Check((call) == (expected) && CIOGetLastError() == -1, name, #call); \
    } while (0)
    REFUSED(CIOClose(NULL), -1);
    REFUSED(CIOReset(NULL, NULL, NULL, 0), -1);
    REFUSED(CIOEnumReadersA(NULL, 1), NULL);
    REFUSED(CIOIsCardStateA(NULL, NULL, 0, &state), -1);
    REFUSED(CIOGetAttrib(NULL, CIO_ATTR_ATR_STRING, &byte, &length), -1);
    REFUSED(CIOBeginTransaction(NULL), -1);
    REFUSED(CIOEndTransaction(NULL), -1);
    REFUSED(CIOCmd(NULL, kReadRecord, 0, NULL, 0, 0), -1);
    REFUSED(CIORawCmd(NULL, kReadRecord, sizeof kReadRecord), -1);
#undef REFUSED
    Finish(name);
}

/* Each thread has a code of its own. */
static int32_t threadSaw[3];
static void* OtherThread(void* unused) {
    (void)unused;
    threadSaw[0] = CIOGetLastError();
    threadSaw[1] = CIOClose(NULL);
    threadSaw[2] = CIOGetLastError();
    return NULL;
}
static void Threads(void) {
    pthread_t thread;
    ScenarioReset(CIO_PROTOCOL_T0, 1);
    session = NULL;
    CIOOpenA("No Such Reader", NULL, CIO_PROTOCOL_ANY, CIO_SHARE_SHARED, NULL, &session);
    Check(pthread_create(&thread, NULL, OtherThread, NULL) == 0 && pthread_join(thread, NULL) == 0,
          "threads", "no thread");
    Check(threadSaw[0] == 0 && threadSaw[1] == -1 && threadSaw[2] == -1, "threads",
          "another thread does not start with 0 and keep its own code");
    Check(CIOGetLastError() == (int32_t)CIO_E_UNKNOWN_READER, "threads",
          "another thread's call changed this thread's code");
}

int main(void) {
    CIOSetLogA(RecordingSink, 3);
    Check(CIOSetErrorMode(CIO_ERRORS_RETURN) == CIO_ERRORS_RAISE, "mode", "raise is not the first");
    Check(CIOSetErrorMode(2) == -1 && CIOSetErrorMode(CIO_ERRORS_RETURN) == CIO_ERRORS_RETURN,
          "mode", "an unknown mode was taken");
    Check(CIOGetLastError() == 0, "mode", "a code before any call");
    FaultMatrix();
    OwnFailures();
    BadArguments();
    Threads();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
