#include <cstdio>
#include <cstring>
#include <optional>

#include "cardio/failures.hpp"
#include "command/command.hpp"
#include "harness/harness.hpp"
#include "harness/profile.hpp"
#include "harness/stop.hpp"
#include "harness/testing.hpp"
#include "output/current_read.hpp"
#include "output/output.hpp"

namespace {

constexpr const char* kSettingsFile = "./readers.ini";

// The listing session of a numbered choice, which the run keeps open by design.
CIOSession* listingSession = nullptr;

void StoreName(ReaderSlot& slot, const char* name) {
    if (name == nullptr) {
        return;
    }
    const size_t length = strnlen(name, sizeof slot.name - 1);
    std::memcpy(slot.name, name, length);
    slot.name[length] = '\0';
}

// atoi on what fgets(buffer, 3, stdin) leaves: the numbered list has no prompt of its own, and
// only the first two characters of the answer count; the rest of the line stays unread.
int ReadChoice() {
    char answer[3] = {};
    const UserWait answering;
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
        return 0;
    }
    const char* p = answer;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
        ++p;
    }
    int sign = 1;
    if (*p == '+' || *p == '-') {
        sign = *p == '-' ? -1 : 1;
        ++p;
    }
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        ++p;
    }
    return sign * value;
}

}  // namespace

void SelectFirstReader(const char* name) {
    StoreName(ReaderContext.slots[0], name);
    ReaderContext.current = &ReaderContext.slots[0];
}

void SelectSecondReader(const char* name) {
    StoreName(ReaderContext.slots[1], name);
    ReaderContext.current = &ReaderContext.slots[1];
}

int ReadReaderSettings() {
    int count = 0;
    char value[256];
    ReadProfileString(kSettingsFile, "Readers", "#First", "", value, sizeof value);
    if (value[0] != '\0') {
        SelectFirstReader(value);
        ++count;
    }
    ReadProfileString(kSettingsFile, "Readers", "#Second", "", value, sizeof value);
    if (value[0] != '\0') {
        SelectSecondReader(value);
        ++count;
    }
    return count;
}

void ChooseReader() {
    ReaderSlot& first = ReaderContext.slots[0];
    // The listing session stays in the first slot; the connection later puts its own there.
    try {
        CIOOpenA(nullptr, nullptr, CIO_PROTOCOL_T0, CIO_SHARE_SHARED, nullptr, &first.session);
    } catch (int code) {
        NoteFailure("cannot list the readers", static_cast<uint32_t>(code));
        throw;
    }
    listingSession = first.session;

    const char* name = CIOEnumReadersA(first.session, 1);
    if (name == nullptr) {
        NoteFailure("no readers found");
        PrintMessage(kDefaultMessageType, kError, "No readers found!\n");
        throw failure::kFailed;
    }
    int count = 0;
    while (name != nullptr) {
        ++count;
        PrintMessage(kDefaultMessageType, kInfo, "%d. Found reader: %s.\n", count, name);
        name = CIOEnumReadersA(first.session, 0);
    }

    const int choice = count == 1 ? 1 : ReadChoice();
    if (choice < 1 || choice > count) {
        NoteFailure("no reader of that number");
        PrintMessage(kDefaultMessageType, kError, "Incorrect choise!\n");
        throw failure::kFailed;
    }

    // Readers may have come or gone while the user was reading the list: the number applies to
    // the list as it is now.
    name = CIOEnumReadersA(first.session, 1);
    for (int i = 1; i < choice; ++i) {
        name = CIOEnumReadersA(first.session, 0);
    }
    // When the list has become shorter than the choice, the slot keeps its name, and that is
    // the reader the run will use.
    PrintMessage(kDefaultMessageType, kInfo, "Using %s.\n", name != nullptr ? name : first.name);
    StoreName(first, name);
    ReaderContext.current = &first;
}

bool IsCardActive() {
    ReaderSlot* slot = ReaderContext.current;
    if (slot == nullptr || slot->session == nullptr) {
        return false;
    }
    uint8_t status = 0;
    uint32_t length = 1;
    const int32_t result =
        CIOGetAttrib(slot->session, CIO_ATTR_ICC_INTERFACE_STATUS, &status, &length);
    if (result == 0) {
        return status != 0;
    }
    const auto code = static_cast<uint32_t>(result);
    if (code == CIO_W_REMOVED_CARD) {
        NoteCardLeft();
        return false;
    }
    if (code == CIO_W_UNPOWERED_CARD) {
        return false;
    }
    // The library's -1 is a session without a card, no PC/SC code.
    NoteFailure("cannot get the card status",
                result != failure::kFailed ? std::optional<uint32_t>(code) : std::nullopt);
    PrintMessage(kDefaultMessageType, kError, "Can not get card status");
    throw failure::kFailed;
}

void CloseReader() {
    ReaderSlot* slot = ReaderContext.current;
    if (slot == nullptr) {
        return;
    }
    try {
        CIOClose(slot->session);
    } catch (int code) {
        NoteFailure("cannot close the reader", static_cast<uint32_t>(code));
        throw;
    }
    slot->session = nullptr;
}

void ReleaseReaders() {
    for (ReaderSlot& slot : ReaderContext.slots) {
        if (slot.session == nullptr || slot.session == listingSession) {
            continue;
        }
        try {
            CIOClose(slot.session);
            slot.session = nullptr;
        } catch (...) {
            // The library has logged why; the run has ended already and keeps its outcome.
        }
    }
}

void PutBackReadState(SinkRegistration sink) {
    ReaderContext = ReaderState{};
    listingSession = nullptr;
    LastApdu = Apdu{};
    CurrentRead = ReadResult{};
    SetMessageSink(sink.sink, sink.level);
}

void ResetHarnessForTests() {
    ResetArgumentsForTests();
    PutBackReadState(CurrentSinkRegistration());
}
