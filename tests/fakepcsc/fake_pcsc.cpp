// The fake PC/SC library. All state lives in one Scenario; every SCard* function opens alike
// (Open, OpenOnContext, OpenOnCard): it records its call first, then answers an injected result
// if one is due, and only then does its work, so an injected result leaves every output
// argument untouched.
//
// Both PC/SC headers are included so that a definition whose signature strays from
// libpcsclite's fails to compile instead of linking to something the product never calls.
// On Windows the protocol records are defined here, not imported.
#define WINSCARDDATA
#include "tests/fakepcsc/fake_pcsc.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

namespace fake {
namespace {

struct Injection {
    std::string function;
    LONG code;
    int nth;  // 0: every call
};

struct Action {
    std::string function;
    int nth;
    std::function<void()> act;
};

// pcsc-lite's name for the reader whose state changes when a reader comes or goes.
constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";
// The upper half of a reader's state: pcsc-lite's count of insertions and removals, or for the
// PnP reader the count of readers.
constexpr int kEventCountShift = 16;
constexpr DWORD kStateBits = 0xFFFF;

// A reader of the scenario. Each card put in gets a fresh id, so a connection can tell that
// its card was taken out even if the reader is filled again later.
struct ReaderSlot {
    Reader reader;
    unsigned cardId = 0;  // 0 while empty
    int stepsUsed = 0;    // scripted exchanges of the current card consumed so far
    DWORD events = 0;     // cards put in or taken out since the reader came
};

struct Connection {
    SCARDCONTEXT context = 0;
    std::string reader;
    unsigned cardId = 0;  // the card connected to; 0 for a direct connection to an empty reader
    DWORD shareMode = 0;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    bool open = true;
    std::string closedBy;  // why it is no longer open, for the fault text
    int transactions = 0;
    bool resetByOther = false;  // answered with SCARD_W_RESET_CARD until it reconnects
};

struct ContextState {
    bool open = true;
};

struct Scenario {
    std::vector<ReaderSlot> readers;
    std::map<SCARDCONTEXT, ContextState> contexts;
    std::map<SCARDHANDLE, Connection> connections;
    std::vector<Injection> injections;
    std::vector<Action> actions;
    std::vector<std::string> readerListAnswers;  // empty: the readers' names
    size_t readerListCalls = 0;
    bool pnpCountsReaders = true;
    std::map<std::string, int> callCounts;
    std::vector<Call> calls;
    std::vector<std::string> faults;
    // Contexts and card handles come from one counter, so no handle ever equals a context.
    SCARDCONTEXT nextId = 0x10001;
    unsigned nextCardId = 1;
};

Scenario& S() {
    static Scenario scenario;
    return scenario;
}

void Fault(const std::string& text) {
    S().faults.push_back(text);
}

std::string HexNumber(unsigned long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%lX", value);
    return buffer;
}

ReaderSlot* FindReader(const std::string& name) {
    for (auto& slot : S().readers) {
        if (slot.reader.name == name) {
            return &slot;
        }
    }
    return nullptr;
}

ReaderSlot& ReaderOrThrow(const std::string& name) {
    ReaderSlot* slot = FindReader(name);
    if (slot == nullptr) {
        throw std::invalid_argument("fake PC/SC: no reader '" + name + "'");
    }
    return *slot;
}

Call NewCall(const char* function, SCARDCONTEXT context, SCARDHANDLE card) {
    Call call;
    call.function = function;
    call.context = context;
    call.card = card;
    return call;
}

// Records the call and returns its index; the result is filled in by Finish.
size_t Record(Call call) {
    S().calls.push_back(std::move(call));
    return S().calls.size() - 1;
}

LONG Finish(size_t index, LONG result) {
    S().calls[index].result = result;
    return result;
}

// The result a test injected for the nth call of the function, if any.
std::optional<LONG> Injected(const std::string& function, int n) {
    std::optional<LONG> every;
    for (const auto& injection : S().injections) {
        if (injection.function != function) {
            continue;
        }
        if (injection.nth == n) {
            return injection.code;
        }
        if (injection.nth == 0 && !every) {
            every = injection.code;
        }
    }
    return every;
}

bool ContextValid(const char* function, SCARDCONTEXT context) {
    auto it = S().contexts.find(context);
    if (it == S().contexts.end()) {
        Fault(std::string(function) + ": unknown context " +
              HexNumber(static_cast<unsigned long>(context)));
        return false;
    }
    if (!it->second.open) {
        Fault(std::string(function) + ": context " +
              HexNumber(static_cast<unsigned long>(context)) + " used after SCardReleaseContext");
        return false;
    }
    return true;
}

// The open connection of a card handle, or null (fault recorded) for an unknown or closed one.
Connection* ConnectionOf(const char* function, SCARDHANDLE card) {
    auto it = S().connections.find(card);
    if (it == S().connections.end()) {
        Fault(std::string(function) + ": unknown card handle " +
              HexNumber(static_cast<unsigned long>(card)));
        return nullptr;
    }
    if (!it->second.open) {
        Fault(std::string(function) + ": card handle " +
              HexNumber(static_cast<unsigned long>(card)) + " used after " + it->second.closedBy);
        return nullptr;
    }
    return &it->second;
}

// The steps every call opens with. It is recorded, and a result injected for it ends it at
// once; a call on a context or a card handle then needs that one open, and ends with
// SCARD_E_INVALID_HANDLE otherwise (a fault of the test). `early` holds the result of a call
// that ended here; `connection` is the open connection of a call on a card handle.
struct Opening {
    size_t index = 0;
    std::optional<LONG> early;
    Connection* connection = nullptr;

    LONG Finish(LONG result) const { return fake::Finish(index, result); }
};

// What the test asked to happen when this call arrives, before it is answered.
void Act(const std::string& function, int n) {
    std::vector<std::function<void()>> due;
    for (const auto& action : S().actions) {
        if (action.function == function && action.nth == n) {
            due.push_back(action.act);
        }
    }
    for (const auto& act : due) {
        act();
    }
}

Opening Open(Call call) {
    const std::string function = call.function;
    Opening opening;
    opening.index = Record(std::move(call));
    const int n = ++S().callCounts[function];
    Act(function, n);
    if (auto code = Injected(function, n)) {
        opening.early = Finish(opening.index, *code);
    }
    return opening;
}

Opening OpenOnContext(Call call) {
    const std::string function = call.function;
    const SCARDCONTEXT context = call.context;
    Opening opening = Open(std::move(call));
    if (!opening.early && !ContextValid(function.c_str(), context)) {
        opening.early = opening.Finish(SCARD_E_INVALID_HANDLE);
    }
    return opening;
}

// The connection of the call's card handle, with its context recorded; the call ends when the
// handle is unknown or closed.
void FindConnection(Opening& opening) {
    Call& call = S().calls[opening.index];
    opening.connection = ConnectionOf(call.function.c_str(), call.card);
    if (opening.connection == nullptr) {
        opening.early = opening.Finish(SCARD_E_INVALID_HANDLE);
        return;
    }
    call.context = opening.connection->context;
}

Opening OpenOnCard(Call call) {
    Opening opening = Open(std::move(call));
    if (!opening.early) {
        FindConnection(opening);
    }
    return opening;
}

// The card behind a connection, or null when it was taken out (or never there).
Card* CardOf(const Connection& connection) {
    ReaderSlot* slot = FindReader(connection.reader);
    if (slot == nullptr || connection.cardId == 0 || slot->cardId != connection.cardId ||
        !slot->reader.card) {
        return nullptr;
    }
    return &*slot->reader.card;
}

// What a card operation on the connection meets first: SCARD_W_REMOVED_CARD when its card
// was taken out, SCARD_W_RESET_CARD when another connection reset the card since this one
// last connected, else success.
LONG CardState(const Connection& connection) {
    if (CardOf(connection) == nullptr) {
        return connection.cardId == 0 ? SCARD_E_NO_SMARTCARD : SCARD_W_REMOVED_CARD;
    }
    return connection.resetByOther ? SCARD_W_RESET_CARD : SCARD_S_SUCCESS;
}

std::vector<Connection*> OpenConnectionsTo(const std::string& reader, unsigned cardId) {
    std::vector<Connection*> result;
    for (auto& [handle, connection] : S().connections) {
        if (connection.open && connection.reader == reader && connection.cardId == cardId) {
            result.push_back(&connection);
        }
    }
    return result;
}

// A reset or power cycle through one connection is news to every other connection to the card.
void TellOthersOfReset(const Connection& self) {
    for (Connection* other : OpenConnectionsTo(self.reader, self.cardId)) {
        if (other != &self) {
            other->resetByOther = true;
        }
    }
}

// SCardStatus's state for a present card: pcsc-lite's bit mask, or Windows' one number.
DWORD StatusState(bool powered) {
#if defined(_WIN32)
    return powered ? SCARD_SPECIFIC : SCARD_SWALLOWED;
#else
    return powered ? SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE
                   : SCARD_PRESENT | SCARD_SWALLOWED;
#endif
}

bool ScopeValid(DWORD scope) {
#if defined(SCARD_SCOPE_GLOBAL)  // pcsc-lite's own scope
    if (scope == SCARD_SCOPE_GLOBAL) {
        return true;
    }
#endif
    return scope == SCARD_SCOPE_USER || scope == SCARD_SCOPE_TERMINAL ||
           scope == SCARD_SCOPE_SYSTEM;
}

bool ShareModeValid(DWORD shareMode) {
    return shareMode == SCARD_SHARE_EXCLUSIVE || shareMode == SCARD_SHARE_SHARED ||
           shareMode == SCARD_SHARE_DIRECT;
}

bool DispositionValid(DWORD disposition) {
    return disposition == SCARD_LEAVE_CARD || disposition == SCARD_RESET_CARD ||
           disposition == SCARD_UNPOWER_CARD || disposition == SCARD_EJECT_CARD;
}

// Whether another open connection to the same card stands against a connection in `shareMode`.
bool SharingViolated(const std::string& reader, unsigned cardId, DWORD shareMode,
                     const Connection* self) {
    for (Connection* other : OpenConnectionsTo(reader, cardId)) {
        if (other == self) {
            continue;
        }
        if (shareMode == SCARD_SHARE_EXCLUSIVE || other->shareMode == SCARD_SHARE_EXCLUSIVE) {
            return true;
        }
    }
    return false;
}

// Copies `data` to a caller's buffer with the usual PC/SC length rules: no buffer gives the
// length only; a buffer too small gives SCARD_E_INSUFFICIENT_BUFFER. The length is always set.
LONG GiveBytes(const uint8_t* data, size_t size, uint8_t* buffer, DWORD* length) {
    DWORD capacity = *length;
    *length = static_cast<DWORD>(size);
    if (buffer == nullptr) {
        return SCARD_S_SUCCESS;
    }
    if (capacity < size) {
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(data, data + size, buffer);
    return SCARD_S_SUCCESS;
}

// The state bits SCardGetStatusChange reports for a known reader, without SCARD_STATE_CHANGED.
DWORD ReaderStateBits(const ReaderSlot& slot) {
    const DWORD events = slot.events << kEventCountShift;
    if (!slot.reader.card) {
        return SCARD_STATE_EMPTY | events;
    }
    DWORD state = SCARD_STATE_PRESENT | events;
    for (Connection* connection : OpenConnectionsTo(slot.reader.name, slot.cardId)) {
        state |= connection->shareMode == SCARD_SHARE_EXCLUSIVE ? SCARD_STATE_EXCLUSIVE
                                                                : SCARD_STATE_INUSE;
    }
    return state;
}

// pcscd does not compare the two states bit for bit: it wakes the caller on the transitions
// below only. A card in use that the caller believes merely present is no change, for one.
bool StateChanged(DWORD current, DWORD state) {
    if ((current & kStateBits) == SCARD_STATE_UNAWARE || (current & SCARD_STATE_UNAVAILABLE)) {
        return true;
    }
    // A card put in and taken out again since the caller looked.
    if ((current >> kEventCountShift) != (state >> kEventCountShift)) {
        return true;
    }
    if (state & SCARD_STATE_EMPTY) {
        return (current & (SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE |
                           SCARD_STATE_MUTE)) != 0;
    }
    if (current & (SCARD_STATE_EMPTY | SCARD_STATE_MUTE)) {
        return true;
    }
    if (state & SCARD_STATE_EXCLUSIVE) {
        return (current & SCARD_STATE_INUSE) != 0;
    }
    if (state & SCARD_STATE_INUSE) {
        return (current & SCARD_STATE_EXCLUSIVE) != 0;
    }
    return (current & (SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE)) != 0;
}

}  // namespace

void Reset() {
    S() = Scenario{};
}

void AddReader(const std::string& name, std::optional<Card> card) {
    if (FindReader(name) != nullptr) {
        throw std::invalid_argument("fake PC/SC: reader '" + name + "' added twice");
    }
    ReaderSlot slot;
    slot.reader.name = name;
    slot.reader.card = std::move(card);
    if (slot.reader.card) {
        slot.cardId = S().nextCardId++;
    }
    S().readers.push_back(std::move(slot));
}

Card& CardIn(const std::string& readerName) {
    ReaderSlot& slot = ReaderOrThrow(readerName);
    if (!slot.reader.card) {
        throw std::invalid_argument("fake PC/SC: reader '" + readerName + "' holds no card");
    }
    return *slot.reader.card;
}

void InsertCard(const std::string& readerName, Card card) {
    ReaderSlot& slot = ReaderOrThrow(readerName);
    if (slot.reader.card) {
        throw std::invalid_argument("fake PC/SC: reader '" + readerName + "' holds a card");
    }
    slot.reader.card = std::move(card);
    slot.cardId = S().nextCardId++;
    slot.stepsUsed = 0;
    ++slot.events;
}

void RemoveReader(const std::string& name) {
    RemoveCard(name);
    auto& readers = S().readers;
    readers.erase(std::find_if(readers.begin(), readers.end(), [&name](const ReaderSlot& slot) {
        return slot.reader.name == name;
    }));
}

void Before(const std::string& function, int nth, std::function<void()> action) {
    S().actions.push_back({function, nth, std::move(action)});
}

void RemoveCard(const std::string& readerName) {
    ReaderSlot& slot = ReaderOrThrow(readerName);
    if (slot.reader.card && !slot.reader.card->exchanges.empty()) {
        const auto& left = slot.reader.card->exchanges;
        Fault("'" + readerName + "': " + std::to_string(left.size()) +
              " scripted exchanges not used before the card was removed, next: " +
              ToHex(left.front().command));
    }
    if (slot.reader.card) {
        ++slot.events;
    }
    slot.reader.card.reset();
    slot.cardId = 0;
    slot.stepsUsed = 0;
}

void Expect(const std::string& readerName, const std::string& commandHex,
            const std::string& responseHex) {
    CardIn(readerName).exchanges.push_back({Hex(commandHex), Hex(responseHex)});
}

void Inject(const std::string& function, LONG code, int nth) {
    S().injections.push_back({function, code, nth});
}

void SetReaderList(std::vector<std::string> answers) {
    S().readerListAnswers = std::move(answers);
    S().readerListCalls = 0;
}

void PnpReaderWithoutCount() {
    S().pnpCountsReaders = false;
}

void StopInjecting() {
    S().injections.clear();
}

const std::vector<Call>& Calls() {
    return S().calls;
}

std::vector<Call> CallsOf(const std::string& function) {
    std::vector<Call> result;
    for (const auto& call : S().calls) {
        if (call.function == function) {
            result.push_back(call);
        }
    }
    return result;
}

std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const auto& call : S().calls) {
        names.push_back(call.function);
    }
    return names;
}

std::vector<Bytes> Transmitted() {
    std::vector<Bytes> sent;
    for (const auto& call : S().calls) {
        if (call.function == "SCardTransmit") {
            sent.push_back(call.sent);
        }
    }
    return sent;
}

size_t OpenContexts() {
    return static_cast<size_t>(std::count_if(S().contexts.begin(), S().contexts.end(),
                                             [](const auto& entry) { return entry.second.open; }));
}

size_t OpenCards() {
    return static_cast<size_t>(std::count_if(S().connections.begin(), S().connections.end(),
                                             [](const auto& entry) { return entry.second.open; }));
}

std::string Verify() {
    std::string report;
    for (const auto& fault : S().faults) {
        report += fault + "\n";
    }
    for (const auto& slot : S().readers) {
        if (slot.reader.card && !slot.reader.card->exchanges.empty()) {
            const auto& left = slot.reader.card->exchanges;
            report += "'" + slot.reader.name + "': " + std::to_string(left.size()) +
                      " scripted exchanges not used, next: " + ToHex(left.front().command) + "\n";
        }
    }
    return report;
}

}  // namespace fake

using fake::Call;
using fake::Card;
using fake::Connection;
using fake::S;

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

#if defined(_WIN32)
// WinSCard exports its records as data: a program reaches them through these import pointers,
// which the linker would otherwise take from the DLL's import library.
extern const SCARD_IO_REQUEST* const __imp_g_rgSCardT0Pci = &g_rgSCardT0Pci;
extern const SCARD_IO_REQUEST* const __imp_g_rgSCardT1Pci = &g_rgSCardT1Pci;
extern const SCARD_IO_REQUEST* const __imp_g_rgSCardRawPci = &g_rgSCardRawPci;
#endif

LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    Call call = fake::NewCall("SCardEstablishContext", 0, 0);
    call.scope = dwScope;
    const fake::Opening opening = fake::Open(call);
    if (opening.early) {
        return *opening.early;
    }
    if (phContext == nullptr) {
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    if (!fake::ScopeValid(dwScope)) {
        return opening.Finish(SCARD_E_INVALID_VALUE);
    }
    SCARDCONTEXT context = S().nextId++;
    S().contexts[context] = {};
    S().calls[opening.index].context = context;
    *phContext = context;
    return opening.Finish(SCARD_S_SUCCESS);
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    const fake::Opening opening =
        fake::OpenOnContext(fake::NewCall("SCardReleaseContext", hContext, 0));
    if (opening.early) {
        return *opening.early;
    }
    S().contexts[hContext].open = false;
    // Like pcscd, releasing a context ends the connections made on it (leaving the cards).
    for (auto& [handle, connection] : S().connections) {
        if (connection.open && connection.context == hContext) {
            connection.open = false;
            connection.closedBy = "SCardReleaseContext of its context";
        }
    }
    return opening.Finish(SCARD_S_SUCCESS);
}

// Asking whether a context is valid is the one call where an invalid context is no fault.
LONG SCardIsValidContext(SCARDCONTEXT hContext) {
    const fake::Opening opening = fake::Open(fake::NewCall("SCardIsValidContext", hContext, 0));
    if (opening.early) {
        return *opening.early;
    }
    auto it = S().contexts.find(hContext);
    bool valid = it != S().contexts.end() && it->second.open;
    return opening.Finish(valid ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE);
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    Call call = fake::NewCall("SCardListReaders", hContext, 0);
    call.bufferLength = pcchReaders != nullptr ? *pcchReaders : 0;
    call.bufferGiven = mszReaders != nullptr;
    const fake::Opening opening = fake::OpenOnContext(call);
    if (opening.early) {
        return *opening.early;
    }
    if (pcchReaders == nullptr) {
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    if (*pcchReaders == SCARD_AUTOALLOCATE) {
        fake::Fault("SCardListReaders: SCARD_AUTOALLOCATE is not supported by the fake");
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    if (!S().readerListAnswers.empty()) {
        const auto& answers = S().readerListAnswers;
        const std::string& list = answers[std::min(S().readerListCalls++, answers.size() - 1)];
        return opening.Finish(fake::GiveBytes(reinterpret_cast<const uint8_t*>(list.data()),
                                              list.size(), reinterpret_cast<uint8_t*>(mszReaders),
                                              pcchReaders));
    }
    std::string list;
    for (const auto& slot : S().readers) {
        list += slot.reader.name;
        list += '\0';
    }
    list += '\0';
    if (S().readers.empty()) {
        // pcsc-lite reports the length of the empty list (its one terminator) even then.
        *pcchReaders = static_cast<DWORD>(list.size());
        return opening.Finish(SCARD_E_NO_READERS_AVAILABLE);
    }
    LONG result = fake::GiveBytes(reinterpret_cast<const uint8_t*>(list.data()), list.size(),
                                  reinterpret_cast<uint8_t*>(mszReaders), pcchReaders);
    return opening.Finish(result);
}

// Nothing the fake hands out is allocated for the caller (no SCARD_AUTOALLOCATE).
LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID) {
    const fake::Opening opening =
        fake::OpenOnContext(fake::NewCall("SCardFreeMemory", hContext, 0));
    if (opening.early) {
        return *opening.early;
    }
    return opening.Finish(SCARD_S_SUCCESS);
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
    Call call = fake::NewCall("SCardConnect", hContext, 0);
    call.reader = szReader != nullptr ? szReader : "";
    call.shareMode = dwShareMode;
    call.protocols = dwPreferredProtocols;
    const fake::Opening opening = fake::OpenOnContext(call);
    if (opening.early) {
        return *opening.early;
    }
    if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr) {
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    if (!fake::ShareModeValid(dwShareMode)) {
        return opening.Finish(SCARD_E_INVALID_VALUE);
    }
    bool direct = dwShareMode == SCARD_SHARE_DIRECT;
    if (!direct && (dwPreferredProtocols &
                    (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW)) == 0) {
        return opening.Finish(SCARD_E_INVALID_VALUE);
    }
    fake::ReaderSlot* slot = fake::FindReader(szReader);
    if (slot == nullptr) {
        return opening.Finish(SCARD_E_UNKNOWN_READER);
    }
    if (!slot->reader.card && !direct) {
        return opening.Finish(SCARD_E_NO_SMARTCARD);
    }
    if (fake::SharingViolated(slot->reader.name, slot->cardId, dwShareMode, nullptr)) {
        return opening.Finish(SCARD_E_SHARING_VIOLATION);
    }
    Connection connection;
    connection.context = hContext;
    connection.reader = slot->reader.name;
    connection.cardId = slot->cardId;
    connection.shareMode = dwShareMode;
    if (!direct) {
        Card& card = *slot->reader.card;
        if ((dwPreferredProtocols & card.protocol) == 0) {
            return opening.Finish(SCARD_E_PROTO_MISMATCH);
        }
        card.powered = true;  // pcscd powers a card up for its first connection
        connection.protocol = card.protocol;
    }
    SCARDHANDLE handle = S().nextId++;
    S().connections[handle] = connection;
    S().calls[opening.index].card = handle;
    *phCard = handle;
    *pdwActiveProtocol = connection.protocol;
    return opening.Finish(SCARD_S_SUCCESS);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                    DWORD dwInitialization, LPDWORD pdwActiveProtocol) {
    Call call = fake::NewCall("SCardReconnect", 0, hCard);
    call.shareMode = dwShareMode;
    call.protocols = dwPreferredProtocols;
    call.disposition = dwInitialization;
    const fake::Opening opening = fake::OpenOnCard(call);
    if (opening.early) {
        return *opening.early;
    }
    Connection* connection = opening.connection;
    // pcsc-lite insists on a place for the protocol even when the caller has no use for it.
    if (pdwActiveProtocol == nullptr) {
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    if (!fake::ShareModeValid(dwShareMode) || !fake::DispositionValid(dwInitialization)) {
        return opening.Finish(SCARD_E_INVALID_VALUE);
    }
    // Unlike the other calls, pcsc-lite answers a reconnection to a removed card this way.
    if (fake::CardOf(*connection) == nullptr) {
        return opening.Finish(SCARD_E_NO_SMARTCARD);
    }
    if (fake::SharingViolated(connection->reader, connection->cardId, dwShareMode, connection)) {
        return opening.Finish(SCARD_E_SHARING_VIOLATION);
    }
    Card& card = *fake::CardOf(*connection);
    if (dwShareMode != SCARD_SHARE_DIRECT && (dwPreferredProtocols & card.protocol) == 0) {
        return opening.Finish(SCARD_E_PROTO_MISMATCH);
    }
    // A warm or cold reset, and even "leave", ends with the card powered and talking.
    card.powered = true;
    if (dwInitialization != SCARD_LEAVE_CARD) {
        fake::TellOthersOfReset(*connection);
    }
    connection->resetByOther = false;
    connection->shareMode = dwShareMode;
    connection->protocol = card.protocol;
    *pdwActiveProtocol = card.protocol;
    return opening.Finish(SCARD_S_SUCCESS);
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    Call call = fake::NewCall("SCardDisconnect", 0, hCard);
    call.disposition = dwDisposition;
    const fake::Opening opening = fake::OpenOnCard(call);
    if (opening.early) {
        return *opening.early;
    }
    Connection* connection = opening.connection;
    if (!fake::DispositionValid(dwDisposition)) {
        return opening.Finish(SCARD_E_INVALID_VALUE);
    }
    connection->open = false;
    connection->closedBy = "SCardDisconnect";
    // With other connections still open pcscd resets the card instead of powering it down.
    Card* card = fake::CardOf(*connection);
    if (card != nullptr && dwDisposition != SCARD_LEAVE_CARD) {
        if (!fake::OpenConnectionsTo(connection->reader, connection->cardId).empty()) {
            fake::TellOthersOfReset(*connection);
        } else if (dwDisposition != SCARD_RESET_CARD) {
            card->powered = false;
        }
    }
    return opening.Finish(SCARD_S_SUCCESS);
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    const fake::Opening opening =
        fake::OpenOnCard(fake::NewCall("SCardBeginTransaction", 0, hCard));
    if (opening.early) {
        return *opening.early;
    }
    Connection* connection = opening.connection;
    if (LONG state = fake::CardState(*connection); state != SCARD_S_SUCCESS) {
        return opening.Finish(state);
    }
    // pcscd would block until the other holder ends its transaction; a single-threaded test
    // would hang there, so the fake answers at once.
    for (Connection* other : fake::OpenConnectionsTo(connection->reader, connection->cardId)) {
        if (other != connection && other->transactions > 0) {
            return opening.Finish(SCARD_E_SHARING_VIOLATION);
        }
    }
    ++connection->transactions;
    return opening.Finish(SCARD_S_SUCCESS);
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
    Call call = fake::NewCall("SCardEndTransaction", 0, hCard);
    call.disposition = dwDisposition;
    const fake::Opening opening = fake::OpenOnCard(call);
    if (opening.early) {
        return *opening.early;
    }
    Connection* connection = opening.connection;
    if (!fake::DispositionValid(dwDisposition)) {
        return opening.Finish(SCARD_E_INVALID_VALUE);
    }
    if (LONG state = fake::CardState(*connection); state != SCARD_S_SUCCESS) {
        return opening.Finish(state);
    }
    if (connection->transactions == 0) {
        return opening.Finish(SCARD_E_NOT_TRANSACTED);
    }
    --connection->transactions;
    return opening.Finish(SCARD_S_SUCCESS);
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
    Call call = fake::NewCall("SCardStatus", 0, hCard);
    call.bufferLength = pcbAtrLen != nullptr ? *pcbAtrLen : 0;
    call.bufferGiven = pbAtr != nullptr;
    const fake::Opening opening = fake::OpenOnCard(call);
    if (opening.early) {
        return *opening.early;
    }
    Connection* connection = opening.connection;
    if (LONG state = fake::CardState(*connection); state != SCARD_S_SUCCESS) {
        return opening.Finish(state);
    }
    if ((pcchReaderLen != nullptr && *pcchReaderLen == SCARD_AUTOALLOCATE) ||
        (pcbAtrLen != nullptr && *pcbAtrLen == SCARD_AUTOALLOCATE)) {
        fake::Fault("SCardStatus: SCARD_AUTOALLOCATE is not supported by the fake");
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    const Card& card = *fake::CardOf(*connection);
    LONG result = SCARD_S_SUCCESS;
    if (pcchReaderLen != nullptr) {
        std::string name = connection->reader;
        LONG given =
            fake::GiveBytes(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1,
                            reinterpret_cast<uint8_t*>(szReaderName), pcchReaderLen);
        result = given != SCARD_S_SUCCESS ? given : result;
    }
    if (pcbAtrLen != nullptr) {
        LONG given = fake::GiveBytes(card.atr.data(), card.atr.size(), pbAtr, pcbAtrLen);
        result = given != SCARD_S_SUCCESS ? given : result;
    }
    if (pdwState != nullptr) {
        *pdwState = card.statusState ? *card.statusState : fake::StatusState(card.powered);
    }
    if (pdwProtocol != nullptr) {
        *pdwProtocol = connection->protocol;
    }
    return opening.Finish(result);
}

constexpr DWORD kMostStatesPerWait = 16;

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
    Call call = fake::NewCall("SCardGetStatusChange", hContext, 0);
    call.timeout = dwTimeout;
    // The recorded reader and state are those of the first record, the only one this
    // project's callers pass.
    if (rgReaderStates != nullptr && cReaders > 0) {
        call.reader = rgReaderStates[0].szReader != nullptr ? rgReaderStates[0].szReader : "";
        call.currentState = rgReaderStates[0].dwCurrentState;
    }
    const fake::Opening opening = fake::OpenOnContext(call);
    if (opening.early) {
        return *opening.early;
    }
    if (cReaders == 0) {
        return opening.Finish(SCARD_S_SUCCESS);
    }
    // pcsc-lite 1.9.9 takes at most PCSCLITE_MAX_READERS_CONTEXTS (16) states at once.
    if (cReaders > kMostStatesPerWait) {
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    if (rgReaderStates == nullptr) {
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    for (DWORD i = 0; i < cReaders; ++i) {
        const SCARD_READERSTATE& record = rgReaderStates[i];
        if (record.szReader == nullptr) {
            return opening.Finish(SCARD_E_INVALID_VALUE);
        }
        // pcsc-lite 1.9.9 refuses the whole call for an unknown reader.
        if (!(record.dwCurrentState & SCARD_STATE_IGNORE) &&
            std::strcmp(record.szReader, fake::kPnpReader) != 0 &&
            fake::FindReader(record.szReader) == nullptr) {
            return opening.Finish(SCARD_E_UNKNOWN_READER);
        }
    }
    bool changed = false;
    for (DWORD i = 0; i < cReaders; ++i) {
        SCARD_READERSTATE& record = rgReaderStates[i];
        if (record.dwCurrentState & SCARD_STATE_IGNORE) {
            continue;
        }
        // The PnP reader: the count of readers in the upper half, changed when it differs
        // from the count that the caller gives there.
        if (std::strcmp(record.szReader, fake::kPnpReader) == 0) {
            const auto count = S().pnpCountsReaders ? static_cast<DWORD>(S().readers.size()) : 0;
            const bool differs = (record.dwCurrentState >> fake::kEventCountShift) != count;
            record.dwEventState =
                (count << fake::kEventCountShift) | (differs ? SCARD_STATE_CHANGED : 0);
            changed = changed || differs;
            continue;
        }
        const fake::ReaderSlot* slot = fake::FindReader(record.szReader);
        DWORD state = fake::ReaderStateBits(*slot);
        bool differs = fake::StateChanged(record.dwCurrentState, state);
        record.dwEventState = state | (differs ? SCARD_STATE_CHANGED : 0);
        record.cbAtr = 0;
        if (slot->reader.card) {
            const fake::Bytes& atr = slot->reader.card->atr;
            record.cbAtr = static_cast<DWORD>(std::min<size_t>(atr.size(), MAX_ATR_SIZE));
            std::copy_n(atr.begin(), record.cbAtr, record.rgbAtr);
        }
        changed = changed || differs;
    }
    if (!changed && dwTimeout == INFINITE) {
        fake::Fault("SCardGetStatusChange: would wait forever for a change on '" +
                    S().calls[opening.index].reader + "'");
    }
    return opening.Finish(changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT);
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
    Call call = fake::NewCall("SCardGetAttrib", 0, hCard);
    call.attribute = dwAttrId;
    call.bufferLength = pcbAttrLen != nullptr ? *pcbAttrLen : 0;
    call.bufferGiven = pbAttr != nullptr;
    const fake::Opening opening = fake::OpenOnCard(call);
    if (opening.early) {
        return *opening.early;
    }
    Connection* connection = opening.connection;
    if (pcbAttrLen == nullptr) {
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    if (*pcbAttrLen == SCARD_AUTOALLOCATE) {
        fake::Fault("SCardGetAttrib: SCARD_AUTOALLOCATE is not supported by the fake");
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    if (LONG state = fake::CardState(*connection); state != SCARD_S_SUCCESS) {
        return opening.Finish(state);
    }
    const Card& card = *fake::CardOf(*connection);
    fake::Bytes value;
    switch (dwAttrId) {
        case SCARD_ATTR_ATR_STRING:
            value = card.atr;
            break;
        case SCARD_ATTR_ICC_INTERFACE_STATUS:
            value = {static_cast<uint8_t>(card.powered ? 1 : 0)};
            break;
        case SCARD_ATTR_ICC_PRESENCE:
            value = {2};  // present (and swallowed, where the reader can tell)
            break;
        default:
            return opening.Finish(SCARD_E_UNSUPPORTED_FEATURE);
    }
    if (!card.attributesSupported) {
        return opening.Finish(card.attributeRefusal);
    }
    return opening.Finish(fake::GiveBytes(value.data(), value.size(), pbAttr, pcbAttrLen));
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                   LPDWORD pcbRecvLength) {
    Call call = fake::NewCall("SCardTransmit", 0, hCard);
    call.sendPci = pioSendPci;
    if (pbSendBuffer != nullptr) {
        call.sent.assign(pbSendBuffer, pbSendBuffer + cbSendLength);
    }
    call.bufferLength = pcbRecvLength != nullptr ? *pcbRecvLength : 0;
    call.bufferGiven = pbRecvBuffer != nullptr;
    fake::Opening opening = fake::Open(call);
    if (opening.early) {
        return *opening.early;
    }
    if (pbSendBuffer == nullptr || cbSendLength == 0 || pbRecvBuffer == nullptr ||
        pcbRecvLength == nullptr || pioSendPci == nullptr) {
        return opening.Finish(SCARD_E_INVALID_PARAMETER);
    }
    // From here pcsc-lite reports the answer length even on failure: 0, or the length the
    // answer would need when it does not fit.
    DWORD capacity = *pcbRecvLength;
    *pcbRecvLength = 0;
    fake::FindConnection(opening);
    if (opening.early) {
        return *opening.early;
    }
    Connection* connection = opening.connection;
    if (cbSendLength > MAX_BUFFER_SIZE_EXTENDED) {
        return opening.Finish(SCARD_E_INSUFFICIENT_BUFFER);
    }
    if (LONG state = fake::CardState(*connection); state != SCARD_S_SUCCESS) {
        return opening.Finish(state);
    }
    if (pioSendPci->dwProtocol != connection->protocol) {
        return opening.Finish(SCARD_E_PROTO_MISMATCH);
    }
    fake::ReaderSlot& slot = *fake::FindReader(connection->reader);
    Card& card = *slot.reader.card;
    const fake::Bytes& sent = S().calls[opening.index].sent;
    // Steps are numbered per card, as the test wrote its script.
    std::string step =
        "SCardTransmit #" + std::to_string(++slot.stepsUsed) + " on '" + slot.reader.name + "': ";
    if (card.exchanges.empty() && !card.anyCommandAnswers.empty()) {
        fake::Bytes answer = std::move(card.anyCommandAnswers.front());
        card.anyCommandAnswers.erase(card.anyCommandAnswers.begin());
        card.exchanges.push_back({sent, std::move(answer)});
    }
    if (card.exchanges.empty()) {
        fake::Fault(step + "no scripted exchange left, got " + fake::ToHex(sent));
        return opening.Finish(SCARD_E_NOT_TRANSACTED);
    }
    fake::Exchange exchange = card.exchanges.front();
    card.exchanges.erase(card.exchanges.begin());
    if (exchange.command != sent) {
        fake::Fault(step + "expected " + fake::ToHex(exchange.command) + ", got " +
                    fake::ToHex(sent));
        return opening.Finish(SCARD_E_NOT_TRANSACTED);
    }
    *pcbRecvLength = static_cast<DWORD>(exchange.response.size());
    if (exchange.response.size() > capacity) {
        return opening.Finish(SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::copy(exchange.response.begin(), exchange.response.end(), pbRecvBuffer);
    if (pioRecvPci != nullptr) {
        pioRecvPci->dwProtocol = connection->protocol;
        pioRecvPci->cbPciLength = sizeof(SCARD_IO_REQUEST);
    }
    return opening.Finish(SCARD_S_SUCCESS);
}

LONG SCardCancel(SCARDCONTEXT hContext) {
    const fake::Opening opening = fake::OpenOnContext(fake::NewCall("SCardCancel", hContext, 0));
    if (opening.early) {
        return *opening.early;
    }
    return opening.Finish(SCARD_S_SUCCESS);
}

#if !defined(_WIN32)
// The texts of pcsc-lite 1.9.9, so that messages built from them read the same in unit tests
// and on the real stack. Codes it has no text for fall through to its "Unknown error" form.
const char* pcsc_stringify_error(const LONG pcscError) {
    struct Text {
        LONG code;
        const char* text;
    };
    static const Text kTexts[] = {
        {SCARD_S_SUCCESS, "Command successful."},
        {SCARD_F_INTERNAL_ERROR, "Internal error."},
        {SCARD_E_CANCELLED, "Command cancelled."},
        {SCARD_E_INVALID_HANDLE, "Invalid handle."},
        {SCARD_E_INVALID_PARAMETER, "Invalid parameter given."},
        {SCARD_E_INVALID_TARGET, "Invalid target given."},
        {SCARD_E_NO_MEMORY, "Not enough memory."},
        {SCARD_F_WAITED_TOO_LONG, "Waited too long."},
        {SCARD_E_INSUFFICIENT_BUFFER, "Insufficient buffer."},
        {SCARD_E_UNKNOWN_READER, "Unknown reader specified."},
        {SCARD_E_TIMEOUT, "Command timeout."},
        {SCARD_E_SHARING_VIOLATION, "Sharing violation."},
        {SCARD_E_NO_SMARTCARD, "No smart card inserted."},
        {SCARD_E_UNKNOWN_CARD, "Unknown card."},
        {SCARD_E_CANT_DISPOSE, "Cannot dispose handle."},
        {SCARD_E_PROTO_MISMATCH, "Card protocol mismatch."},
        {SCARD_E_NOT_READY, "Subsystem not ready."},
        {SCARD_E_INVALID_VALUE, "Invalid value given."},
        {SCARD_E_SYSTEM_CANCELLED, "System cancelled."},
        {SCARD_F_COMM_ERROR, "RPC transport error."},
        {SCARD_F_UNKNOWN_ERROR, "Unknown error."},
        {SCARD_E_INVALID_ATR, "Invalid ATR."},
        {SCARD_E_NOT_TRANSACTED, "Transaction failed."},
        {SCARD_E_READER_UNAVAILABLE, "Reader is unavailable."},
        {SCARD_E_PCI_TOO_SMALL, "PCI struct too small."},
        {SCARD_E_READER_UNSUPPORTED, "Reader is unsupported."},
        {SCARD_E_DUPLICATE_READER, "Reader already exists."},
        {SCARD_E_CARD_UNSUPPORTED, "Card is unsupported."},
        {SCARD_E_NO_SERVICE, "Service not available."},
        {SCARD_E_SERVICE_STOPPED, "Service was stopped."},
        // SCARD_E_UNEXPECTED has the same value in pcsc-lite, and this text.
        {SCARD_E_UNSUPPORTED_FEATURE, "Feature not supported."},
        {SCARD_E_NO_READERS_AVAILABLE, "Cannot find a smart card reader."},
        {SCARD_W_UNSUPPORTED_CARD, "Card is not supported."},
        {SCARD_W_UNRESPONSIVE_CARD, "Card is unresponsive."},
        {SCARD_W_UNPOWERED_CARD, "Card is unpowered."},
        {SCARD_W_RESET_CARD, "Card was reset."},
        {SCARD_W_REMOVED_CARD, "Card was removed."},
        {SCARD_W_SECURITY_VIOLATION, "Access denied."},
    };
    for (const auto& entry : kTexts) {
        if (entry.code == pcscError) {
            return entry.text;
        }
    }
    static char unknown[64];
    std::snprintf(unknown, sizeof unknown, "Unknown error: 0x%08lX",
                  static_cast<unsigned long>(pcscError));
    return unknown;
}

#endif

}  // extern "C"
