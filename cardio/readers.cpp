// The readers as the harness lists and watches them, over the PC/SC layer (platform.hpp).
#include "cardio/readers.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "cardio/platform.hpp"

namespace cardio {

// Translates PC/SC's state words and result codes into typed values, and runs listings and waits
// on a context held in one atomic number. Establish must succeed before List or Wait has a context
// to work with; Release takes the number away, and Cancel reads it from another thread. A wait
// copies the known states into records and copies the new ones back only on success. The two
// failure tables stand apart from the watch and sort the codes of failed reads. The assertion
// ensures that the stored number can hold a whole context.
static_assert(sizeof(platform::Context) <= sizeof(std::uintptr_t));

namespace {

platform::Context ContextOf(std::uintptr_t number) {
    return static_cast<platform::Context>(number);
}

// A wait's time in PC/SC's milliseconds, its endless one for none.
uint32_t WaitTime(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) {
        return platform::kInfinite;
    }
    // One below the endless value, so that a long finite wait cannot turn into an endless one. A
    // timeout of -5 ms becomes 0, and 5000000000 ms becomes kInfinite - 1.
    const auto longest = static_cast<std::chrono::milliseconds::rep>(platform::kInfinite - 1);
    return static_cast<uint32_t>(
        std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, longest));
}

// What a wait reports, without the bit that says only that it differs from what was given.
ReaderStatus Reported(uint32_t eventState) {
    // ReaderStatus compares the whole word, so a leftover changed bit would make two equal states
    // look different.
    return ReaderStatus(eventState & ~platform::kStateChanged);
}

}  // namespace

ReaderStatus ReaderStatus::OfReaderList(uint32_t count) {
    // Puts the count where EventCount reads it, with no state bits set:
    // OfReaderList(3).EventCount() is 3.
    return ReaderStatus(count << platform::kEventCountShift);
}

bool ReaderStatus::HoldsCard() const {
    // A mute card is reported as present too, so the present bit alone does not suffice.
    return (state_ & platform::kStatePresent) != 0 && (state_ & platform::kStateMute) == 0;
}

bool ReaderStatus::Empty() const {
    // Not the opposite of HoldsCard: a mute card, or a status with nothing known yet, gives false
    // for both.
    return (state_ & platform::kStateEmpty) != 0;
}

bool ReaderStatus::Gone() const {
    return (state_ & (platform::kStateUnknown | platform::kStateUnavailable)) != 0;
}

bool ReaderStatus::HeldExclusively() const {
    return (state_ & platform::kStateExclusive) != 0;
}

uint32_t ReaderStatus::EventCount() const {
    // A card taken out and put back between two looks can leave the same state bits; the count
    // still tells the two states apart.
    return state_ >> platform::kEventCountShift;
}

PcscAnswer PcscAnswer::Of(int32_t result) {
    PcscAnswer answer;
    // Kept for each kind, so a timeout or a cancelled wait carries its code as well.
    answer.code = static_cast<uint32_t>(result);
    switch (result) {
        case platform::kSuccess:
            answer.kind = Kind::kDone;
            break;
        case platform::kTimeout:
            answer.kind = Kind::kTimedOut;
            break;
        case platform::kCancelled:
            answer.kind = Kind::kCancelled;
            break;
        case platform::kUnknownReader:
        case platform::kReaderUnavailable:
            answer.kind = Kind::kReaderGone;
            break;
        // An invalid handle is what a context of a service that restarted meets.
        case platform::kInvalidParameter:
        case platform::kInvalidValue:
            answer.kind = Kind::kTooMany;
            break;
        case platform::kNoService:
        case platform::kServiceStopped:
        case platform::kInvalidHandle:
            answer.kind = Kind::kServiceLost;
            break;
        default:
            answer.kind = Kind::kFailed;
            break;
    }
    return answer;
}

PassingFailure PassingFailureOf(uint32_t code) {
    // The code was stored unsigned by PcscAnswer::Of; the cast restores the signed form that the
    // platform constants have.
    switch (static_cast<int32_t>(code)) {
        case platform::kNotReady:
        case platform::kUnresponsiveCard:
        case platform::kUnpoweredCard:
        case platform::kResetCard:
        case platform::kRemovedCard:
            return PassingFailure::kNotReady;
        case platform::kSharingViolation:
            return PassingFailure::kHeld;
        default:
            return PassingFailure::kNone;
    }
}

// Overlaps with PassingFailureOf without matching it: a removed card and a sharing violation
// appear in both, a reset card only there, and a lost service only here.
FailureCause FailureCauseOf(uint32_t code) {
    switch (static_cast<int32_t>(code)) {
        case platform::kRemovedCard:
            return FailureCause::kCardRemoved;
        case platform::kSharingViolation:
            return FailureCause::kCardHeld;
        case platform::kNoService:
        case platform::kServiceStopped:
        case platform::kCommError:
            return FailureCause::kServiceLost;
        default:
            return FailureCause::kNone;
    }
}

std::vector<std::string> ReaderNames(std::span<const char> list) {
    std::vector<std::string> names;
    size_t start = 0;
    // For the bytes A, 0, B, 0, 0 the start moves from 0 to 2 to 4, where the empty name ends the
    // loop. If the last name has no zero, find stops at the end of the list, the name takes the
    // remaining bytes, and start passes the size.
    while (start < list.size() && list[start] != '\0') {
        const auto end =
            std::find(list.begin() + static_cast<std::ptrdiff_t>(start), list.end(), '\0');
        const auto length = static_cast<size_t>(end - list.begin()) - start;
        names.emplace_back(list.data() + start, length);
        start += length + 1;
    }
    return names;
}

PcscAnswer ReaderWatch::Establish() {
    // Gives back an earlier context first, which would otherwise be lost when the number is
    // overwritten. If establishing then fails, the number stays 0.
    Release();
    platform::Context context = 0;
    const int32_t result = platform::EstablishContext(platform::kScopeUser, &context);
    if (result == platform::kSuccess) {
        context_ = static_cast<std::uintptr_t>(context);
    }
    return PcscAnswer::Of(result);
}

void ReaderWatch::Release() {
    // Taking the number and setting 0 is one step, so a second Release, such as the destructor's,
    // finds nothing to give back.
    const std::uintptr_t context = context_.exchange(0);
    if (context != 0) {
        platform::ReleaseContext(ContextOf(context));
    }
}

PcscAnswer ReaderWatch::List(std::vector<std::string>& names) {
    std::vector<char> list;
    uint32_t length = 0;
    const int32_t result =
        platform::FetchReaderList(ContextOf(context_.load()), length, [&list](uint32_t size) {
            // Refilled with zeros for each size asked for, so nothing of an earlier attempt
            // remains in the buffer.
            list.assign(size, '\0');
            return list.data();
        });
    // The names are replaced in both cases. The smaller of reported length and buffer size bounds
    // the reading, should the length exceed the buffer.
    names =
        result == platform::kSuccess
            ? ReaderNames(std::span<const char>(list.data(), std::min<size_t>(length, list.size())))
            : std::vector<std::string>{};
    // No reader is a list, an empty one: only a list that could not be had is a failure.
    return PcscAnswer::Of(result == platform::kNoReadersAvailable ? platform::kSuccess : result);
}

PcscAnswer ReaderWatch::Wait(std::span<ReaderWait> readers, ReaderStatus* readerList,
                             std::optional<std::chrono::milliseconds> timeout) {
    std::vector<platform::ReaderRecord> records;
    records.reserve(readers.size() + 1);
    for (const ReaderWait& reader : readers) {
        // The record only points at the name, so the readers' names must stay unchanged until the
        // wait returns.
        records.push_back({reader.name.c_str(), reader.status.State(), reader.status.State()});
    }
    if (readerList != nullptr) {
        // Comes last, so that index i means the same reader in both lists and back() is the reader
        // list.
        records.push_back({platform::kPnpReader, readerList->State(), readerList->State()});
    }
    const int32_t result =
        platform::GetStatusChanges(ContextOf(context_.load()), WaitTime(timeout), records.data(),
                                   static_cast<uint32_t>(records.size()));
    // After a timeout or a cancel the callers keep the states they passed in, and the next wait
    // compares against those, so no change is lost.
    if (result == platform::kSuccess) {
        for (size_t i = 0; i < readers.size(); ++i) {
            readers[i].status = Reported(records[i].eventState);
        }
        if (readerList != nullptr) {
            *readerList = Reported(records.back().eventState);
        }
    }
    return PcscAnswer::Of(result);
}

void ReaderWatch::Cancel() {
    // The context is only read, not cleared, and stays usable for later waits.
    const std::uintptr_t context = context_.load();
    if (context != 0) {
        platform::Cancel(ContextOf(context));
    }
}

PcscAnswer ListReaders(std::vector<std::string>& names) {
    names.clear();
    // Its destructor releases the context on every way out of this function.
    ReaderWatch watch;
    PcscAnswer answer = watch.Establish();
    if (!answer.Done()) {
        return answer;
    }
    answer = watch.List(names);
    if (answer.Done() && names.empty()) {
        // List reports no readers as done. Here that becomes a failure again: the code has no case
        // of its own in PcscAnswer::Of, so the kind is kFailed and the code is kept.
        answer = PcscAnswer::Of(platform::kNoReadersAvailable);
    }
    return answer;
}

}  // namespace cardio
