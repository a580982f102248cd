/*
 * A C program on the installed header: lists the readers and, given a reader name and a
 * command in hex, sends the command and prints the status word and the answer.
 *   cardio_c_header_test [READER HEX...]
 */
#include <cardio/cardio.h>
#include <stdio.h>
#include <stdlib.h>

static int32_t QuietSink(uint32_t context, const char* text, uint32_t messageType, uint32_t flags) {
    (void)context;
    (void)messageType;
    (void)flags;
    fputs(text, stderr);
    return 0;
}

int main(int argc, char** argv) {
    CIOSession* listing = NULL;
    const char* name;
    CIOSetLogA(QuietSink, 3);
    if (CIOOpenA(NULL, NULL, 3, 2, NULL, &listing) != 0) {
        return 1;
    }
    for (name = CIOEnumReadersA(listing, 1); name != NULL; name = CIOEnumReadersA(listing, 0)) {
        printf("reader: %s\n", name);
    }
    CIOClose(listing);

    if (argc > 2) {
        CIOSession* session = NULL;
        uint8_t atr[32];
        uint32_t atrLength = sizeof atr;
        uint8_t command[64];
        uint32_t length = 0;
        uint32_t i;
        const uint8_t* answer;
        int arg;
        for (arg = 2; arg < argc && length < sizeof command; ++arg) {
            command[length++] = (uint8_t)strtoul(argv[arg], NULL, 16);
        }
        if (CIOOpenA(argv[1], atr, 3, 2, &atrLength, &session) != 0) {
            return 1;
        }
        printf("protocol: %u atr bytes: %u\n", (unsigned)CIOGetCurrentProtocol(session),
               (unsigned)atrLength);
        if (CIORawCmd(session, command, length) != 0) {
            return 1;
        }
        printf("sw: %04X answer:", (unsigned)CIOGetStatusWord(session));
        answer = CIOGetAnswer(session);
        for (i = 0; i < CIOGetAnswerSize(session); ++i) {
            printf(" %02X", (unsigned)answer[i]);
        }
        printf("\n");
        CIOClose(session);
    }
    return 0;
}
