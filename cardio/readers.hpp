// The readers that PC/SC knows, as the harness lists and watches them: their names, and waits
// for a change of their state on a context of their own, whose answers come as typed values. No
// PC/SC type, state bit or code name crosses this header; it belongs to the program and is not
// exported from the library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cardio {

// A reader's state as PC/SC last reported it. A wait is handed the state last seen and returns
// once the reader's state differs from it, so the state is kept whole, every bit of it.
class ReaderStatus {
  public:
    // Nothing known yet: the first wait answers at once.
    ReaderStatus() = default;
    // From PC/SC's state word: cardio makes these, and the tests do; the harness only reads them.
    explicit ReaderStatus(uint32_t state) : state_(state) {}
    // The state of the list of readers, as PC/SC's plug-and-play reader gives it while `count`
    // readers are listed.
    static ReaderStatus OfReaderList(uint32_t count);

    // A card that PC/SC can talk to: present, and not mute.
    bool HoldsCard() const;
    bool Empty() const;
    // The reader has gone or cannot be used.
    bool Gone() const;
    // Another program holds the card exclusively.
    bool HeldExclusively() const;
    // PC/SC's count of the cards put in and taken out.
    uint32_t EventCount() const;
    uint32_t State() const { return state_; }

    bool operator==(const ReaderStatus&) const = default;

  private:
    uint32_t state_ = 0;
};

// How a call for the readers ended, in the terms of the watch; `code` is PC/SC's (0 when the call
// worked), for the words of pcsc_codes.hpp.
struct PcscAnswer {
    enum class Kind {
        kDone,
        kTimedOut,
        kCancelled,    // Cancel() ended the wait
        kReaderGone,   // a reader waited on is not known (or there is no plug-and-play reader)
        kServiceLost,  // the service stopped or restarted: the context is worth nothing now
        kTooMany,      // a wait on more readers than the service takes at once (or, elsewhere,
                       // an argument it refuses)
        kFailed,       // any other failure
    };
    Kind kind = Kind::kDone;
    uint32_t code = 0;

    bool Done() const { return kind == Kind::kDone; }
    static PcscAnswer Of(int32_t result);
};

// A read's failure that passes while the card stays in its reader, by PC/SC's code: a card not
// ready yet (just put in, reset by another program, powered down by a service that restarted,
// pulled and put back at once) or held by another program. The one table of these codes; any
// other code is kNone.
enum class PassingFailure { kNone, kNotReady, kHeld };
PassingFailure PassingFailureOf(uint32_t code);

// What a read's failure says of its card, by PC/SC's code, where the failure may pass: the card
// left its reader during the read, another program held it, or the service went away during the
// read (stopped, restarted: what pcsc-lite's client says when its socket breaks too). Any other
// code is kNone; an invalid handle is not the service's: a session without a card gets it.
enum class FailureCause { kNone, kCardRemoved, kCardHeld, kServiceLost };
FailureCause FailureCauseOf(uint32_t code);

// The most readers (the plug-and-play reader counted) one wait of pcsc-lite 1.9 takes; a newer
// service may take more, and one that takes fewer says so (kTooMany).
inline constexpr size_t kMostReadersPerWait = 16;

// The names of a PC/SC reader list (zero-terminated names one after another, ended by an empty
// one), in its order; nothing is read beyond the bytes given, whatever they hold.
std::vector<std::string> ReaderNames(std::span<const char> list);

// One reader of a wait: in, its state last seen; out, its state now.
struct ReaderWait {
    std::string name;
    ReaderStatus status;
};

// A PC/SC context of its own, for waiting on readers. One thread uses it; Cancel() may come from
// any other.
class ReaderWatch {
  public:
    ReaderWatch() = default;
    ~ReaderWatch() { Release(); }
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    // The context; the service may be away, and the answer says so.
    PcscAnswer Establish();
    void Release();
    bool Established() const { return context_.load() != 0; }

    // The readers PC/SC lists now, asked for again while the list grows between its two calls.
    // None listed: an empty list, which is no failure here; a list that could not be had leaves
    // `names` empty and says why.
    PcscAnswer List(std::vector<std::string>& names);

    // Waits until one of the readers differs from the state given (with `readerList`, also
    // until the list of readers differs from that state), until `timeout` has passed (none: no
    // end) or until Cancel(). The states are given back only after a wait that was done.
    PcscAnswer Wait(std::span<ReaderWait> readers, ReaderStatus* readerList,
                    std::optional<std::chrono::milliseconds> timeout);

    // Ends a wait in progress on another thread (kCancelled); without a context, nothing.
    void Cancel();

  private:
    // The PC/SC context, as a number: 0 while there is none.
    std::atomic<std::uintptr_t> context_{0};
};

// The readers PC/SC lists now, on a context of its own, for a listing of the readers: none at
// all is a failure, with PC/SC's code for it.
PcscAnswer ListReaders(std::vector<std::string>& names);

}  // namespace cardio
