// The reader list as the library splits it: CIOEnumReadersA over the fake PC/SC, which answers
// arbitrary bytes as the multi-string (also one that changes between the length query and the
// copy) and fails chosen calls. Every name handed out must be the model's, read inside the
// list, and the walk must end where the model's does.
#include <PCSC/pcsclite.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cardio/cardio.h"
#include "tests/fakepcsc/fake_pcsc.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

const LONG kFailures[] = {SCARD_S_SUCCESS,
                          SCARD_E_NO_SERVICE,
                          SCARD_F_COMM_ERROR,
                          SCARD_E_INSUFFICIENT_BUFFER,
                          SCARD_E_NO_READERS_AVAILABLE,
                          SCARD_E_INVALID_HANDLE};

// The listing as the library documents it: a restart asks for the length, then for the list
// into a buffer of that length; when the copy answers "insufficient buffer" (the list grew in
// between), both are asked again, three times in all at most. A failure otherwise leaves the
// position where it was (and, when the copy failed, a list of the last length that holds
// nothing). The next name starts after the current one's terminator; a name runs to its
// terminator or to the end of the list.
class ModelList {
  public:
    ModelList(std::vector<std::string> answers, std::vector<std::optional<LONG>> injected)
        : answers_(std::move(answers)), injected_(std::move(injected)) {}

    std::optional<std::string> Enumerate(bool restart) {
        if (restart) {
            Fetch fetch = Fetch::kGrew;
            for (int attempt = 0; attempt < kAttempts && fetch == Fetch::kGrew; ++attempt) {
                fetch = FetchOnce();
            }
            if (fetch != Fetch::kDone) {
                return std::nullopt;
            }
            position_ = 0;
        } else {
            while (position_ < list_.size() && list_[position_] != '\0') {
                ++position_;
            }
            ++position_;
        }
        if (position_ < list_.size() && list_[position_] != '\0') {
            const size_t end = list_.find('\0', position_);
            return list_.substr(position_, end == std::string::npos ? end : end - position_);
        }
        return std::nullopt;
    }

  private:
    static constexpr int kAttempts = 3;

    enum class Fetch { kDone, kGrew, kFailed };

    // One length query and one copy. Only a copy that answers "insufficient buffer" is asked
    // for again; a length query that does is a failure like any other.
    Fetch FetchOnce() {
        const std::optional<LONG> lengthFailure = Injection();
        const std::string& sized = Answer();
        if (lengthFailure && *lengthFailure != SCARD_S_SUCCESS) {
            return Fetch::kFailed;
        }
        const size_t length = lengthFailure ? 0 : sized.size();
        list_.assign(length, '\0');
        const std::optional<LONG> copyFailure = Injection();
        const std::string& copied = Answer();
        if (copyFailure) {
            return *copyFailure == SCARD_S_SUCCESS               ? Fetch::kDone
                   : *copyFailure == SCARD_E_INSUFFICIENT_BUFFER ? Fetch::kGrew
                                                                 : Fetch::kFailed;
        }
        if (copied.size() > length) {
            return Fetch::kGrew;
        }
        list_.replace(0, copied.size(), copied);
        return Fetch::kDone;
    }

    // The fake's result for the next SCardListReaders call, if one was injected.
    std::optional<LONG> Injection() {
        return calls_ < injected_.size() ? injected_[calls_] : std::nullopt;
    }
    // The multi-string the fake answers that call with; counts the call.
    const std::string& Answer() {
        const std::string& answer = answers_[std::min(answered_, answers_.size() - 1)];
        if (!(calls_ < injected_.size() && injected_[calls_])) {
            ++answered_;  // an injected result does not reach the answers
        }
        ++calls_;
        return answer;
    }

    std::vector<std::string> answers_;
    std::vector<std::optional<LONG>> injected_;
    size_t calls_ = 0;
    size_t answered_ = 0;
    std::string list_;
    size_t position_ = 0;
};

int32_t QuietSink(uint32_t, const char*, uint32_t, uint32_t) {
    return 0;
}

void Fail(const char* what, size_t step) {
    std::fprintf(stderr, "fuzz_readers: %s at step %zu\n", what, step);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The listing failures' lines are not what this target checks.
    CIOSetLogA(QuietSink, 3);
    return 0;
}

// Input: the number of multi-strings (1 to 4), each as a length byte and its bytes; a byte of
// failing calls, then for each a call number and a failure; then one byte per enumeration call:
// bit 0 set for a restart.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMostLists = 4;
    constexpr size_t kMostFailures = 4;
    constexpr size_t kMostCalls = 64;
    FuzzInput input(data, size);

    std::vector<std::string> answers(1 + input.Byte() % kMostLists);
    for (std::string& answer : answers) {
        answer = input.Text(input.Byte());
    }
    std::vector<std::optional<LONG>> injected;
    fake::Reset();
    fake::SetReaderList(answers);
    for (size_t i = input.Byte() % (kMostFailures + 1); i > 0; --i) {
        const size_t call = input.Byte() % (2 * kMostCalls);
        const LONG code = kFailures[input.Byte() % std::size(kFailures)];
        if (injected.size() <= call) {
            injected.resize(call + 1);
        }
        if (!injected[call]) {
            injected[call] = code;
        }
        fake::Inject("SCardListReaders", code, static_cast<int>(call + 1));
    }

    CIOSession* session = nullptr;
    CIOOpenA(nullptr, nullptr, 1, 2, nullptr, &session);
    ModelList model(answers, injected);
    for (size_t step = 0; step < kMostCalls && !input.Empty(); ++step) {
        const bool restart = (input.Byte() & 1) != 0;
        const char* name = CIOEnumReadersA(session, restart ? 1 : 0);
        const std::optional<std::string> expected = model.Enumerate(restart);
        if ((name != nullptr) != expected.has_value()) {
            Fail(name != nullptr ? "a name where the list has ended" : "no name", step);
        }
        if (name != nullptr && std::string(name) != *expected) {
            Fail("a name that is not the list's", step);
        }
    }
    fake::StopInjecting();
    CIOClose(session);
    return 0;
}
