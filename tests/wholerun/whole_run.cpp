#include "tests/wholerun/whole_run.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "cardio/cardio.h"
#include "command/command.hpp"
#include "harness/harness.hpp"
#include "harness/testing.hpp"
#include "output/output.hpp"
#include "scripts/script.hpp"
#include "tests/fakepcsc/fake_pcsc.hpp"

// Every session that the run opens passes through these, linked with --wrap: the run leaves
// the listing session of an interactive choice open, and only the process's end releases it.
extern "C" {
int32_t __real_CIOOpenExA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                          uint32_t shareMode, uint32_t* atrLength, CIOSession** place,
                          uint32_t logContext);
int32_t __real_CIOOpenA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                        uint32_t shareMode, uint32_t* atrLength, CIOSession** place);
int32_t __real_CIOClose(CIOSession* session);
}

namespace wholerun {
namespace {

// The sessions the run opened and has not closed, each with whether it was opened without a
// reader (a listing session).
std::map<CIOSession*, bool>& OpenSessions() {
    static std::map<CIOSession*, bool> sessions;
    return sessions;
}

void Track(const char* readerName, CIOSession** place) {
    if (place != nullptr && *place != nullptr) {
        OpenSessions()[*place] = readerName == nullptr || readerName[0] == '\0';
    }
}

bool HeldByTheReaderState(const CIOSession* session) {
    for (const ReaderSlot& slot : ReaderContext.slots) {
        if (slot.session == session) {
            return true;
        }
    }
    return false;
}

// Stands for the console's sink: the run's messages are not what the whole run is checked by.
int32_t ConsoleStandIn(uint32_t /*context*/, const char* /*text*/, uint32_t /*messageType*/,
                       uint32_t /*flags*/) {
    return 0;
}

// An anonymous file that stands in for one of the standard descriptors during a run.
class StandardStream {
  public:
    StandardStream(int descriptor, const char* name)
        : descriptor_(descriptor), file_(memfd_create(name, MFD_CLOEXEC)) {
        if (file_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
    }
    StandardStream(const StandardStream&) = delete;
    StandardStream& operator=(const StandardStream&) = delete;

    void Fill(const std::string& content) const {
        Check(ftruncate(file_, 0) == 0 && pwrite(file_, content.data(), content.size(), 0) ==
                                              static_cast<ssize_t>(content.size()));
    }

    void Attach() {
        saved_ = dup(descriptor_);
        Check(saved_ >= 0 && dup2(file_, descriptor_) == descriptor_ &&
              lseek(file_, 0, SEEK_SET) == 0);
    }

    void Detach() { Check(dup2(saved_, descriptor_) == descriptor_ && close(saved_) == 0); }

    std::string Content() const {
        std::string content;
        char chunk[4096];
        off_t offset = 0;
        ssize_t n = 0;
        while ((n = pread(file_, chunk, sizeof chunk, offset)) > 0) {
            content.append(chunk, static_cast<size_t>(n));
            offset += n;
        }
        return content;
    }

  private:
    static void Check(bool done) {
        if (!done) {
            std::perror("standard stream of the run");
            std::abort();
        }
    }

    int descriptor_;
    int file_;
    int saved_ = -1;
};

// What start-up and the program's load give a run: empty keys and reader state, no last
// exchange, and a sink registered the way start-up registers the console's.
void StartAsLoaded() {
    ResetArgumentsForTests();
    PutBackReadState({ConsoleStandIn, kStartUpLevel});
}

// What the end of the process does for the sessions that are still open. The reader state
// holds on to them, except the listing session of an interactive choice, which the connection
// replaces by design; any other session that nothing holds any more is a leak of the run.
void ReleaseSessions() {
    fake::StopInjecting();
    const std::map<CIOSession*, bool> left = OpenSessions();
    for (const auto& [session, listing] : left) {
        if (!listing && !HeldByTheReaderState(session)) {
            std::fprintf(stderr, "whole run: the run lost a session with a card connection\n");
            std::abort();
        }
        try {
            __real_CIOClose(session);
        } catch (...) {
            std::fprintf(stderr, "whole run: a session left open cannot be closed\n");
            std::abort();
        }
        OpenSessions().erase(session);
    }
    ResetHarnessForTests();
}

// A fresh empty directory for the runs, removed at exit with whatever a run left in it.
const std::string& ScratchDirectory() {
    static const std::string directory = [] {
        char pattern[] = "/tmp/wholerun-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return std::string(pattern);
    }();
    static const bool removedAtExit = [] {
        return std::atexit([] {
                   std::error_code ignored;
                   std::filesystem::remove_all(ScratchDirectory(), ignored);
               }) == 0;
    }();
    (void)removedAtExit;
    return directory;
}

// Enters a directory for as long as it lives.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string& path)
        : previous_(open(".", O_RDONLY | O_CLOEXEC)) {
        if (previous_ < 0 || chdir(path.c_str()) != 0) {
            std::perror("entering the run's directory");
            std::abort();
        }
    }
    ~WorkingDirectory() {
        if (fchdir(previous_) != 0 || close(previous_) != 0) {
            std::perror("leaving the run's directory");
            std::abort();
        }
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  private:
    int previous_;
};

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// An even number of upper-case digits, at most `maxBytes` bytes' worth.
bool IsHexBytes(std::string_view digits, size_t maxBytes) {
    if (digits.size() % 2 != 0 || digits.size() > 2 * maxBytes) {
        return false;
    }
    for (char c : digits) {
        if (!IsUpperHex(c)) {
            return false;
        }
    }
    return true;
}

bool TakePrefix(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

constexpr size_t kChipSerialBytes = 7;
constexpr size_t kCardSerialBytes = 5;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

bool IsWarning(std::string_view output) {
    if (!TakePrefix(output, "Warning! No Serial Number info!\nMCU SN:") || output.empty() ||
        output.back() != '\n') {
        return false;
    }
    return IsHexBytes(output.substr(0, output.size() - 1), kChipSerialBytes);
}

bool IsResult(std::string_view output) {
    if (!TakePrefix(output, "\nSerial Number: ")) {
        return false;
    }
    const size_t cardEnd = output.find('\n');
    if (cardEnd == std::string_view::npos ||
        !IsHexBytes(output.substr(0, cardEnd), kCardSerialBytes)) {
        return false;
    }
    output.remove_prefix(cardEnd);
    if (!TakePrefix(output, "\nNUVAR: ") || output.empty() || output.back() != '\n') {
        return false;
    }
    // Hex digits hold no full stop, so the last one ends the record text.
    const size_t stop = output.rfind('.');
    if (stop == std::string_view::npos ||
        !IsHexBytes(output.substr(stop + 1, output.size() - stop - 2), kChipSerialBytes)) {
        return false;
    }
    // The record text shows no control byte: a card cannot forge a line or drive the terminal.
    for (char c : output.substr(0, stop)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < kFirstPrintable || byte == kDelete) {
            return false;
        }
    }
    return true;
}

}  // namespace

Outcome Run(const std::vector<std::string>& arguments, const std::string& input) {
    static StandardStream in(STDIN_FILENO, "wholerun-stdin");
    static StandardStream out(STDOUT_FILENO, "wholerun-stdout");
    static StandardStream err(STDERR_FILENO, "wholerun-stderr");

    std::vector<const char*> vector;
    for (const std::string& argument : arguments) {
        vector.push_back(argument.c_str());
    }
    vector.push_back(nullptr);

    const WorkingDirectory directory(ScratchDirectory());
    StartAsLoaded();
    in.Fill(input);
    out.Fill("");
    err.Fill("");
    std::fflush(stdout);
    std::fflush(stderr);
    in.Attach();
    out.Attach();
    err.Attach();
    std::rewind(stdin);
    std::clearerr(stdout);

    Outcome outcome;
    outcome.exitCode = RunMain(static_cast<int>(arguments.size()), vector.data(), Script);

    std::fflush(stdout);
    std::fflush(stderr);
    err.Detach();
    out.Detach();
    in.Detach();
    std::clearerr(stdin);
    outcome.output = out.Content();
    outcome.errors = err.Content();
    outcome.pcscCalls = fake::Calls().size();
    outcome.openContexts = fake::OpenContexts();
    outcome.openCards = fake::OpenCards();
    for (const auto& [session, listing] : OpenSessions()) {
        outcome.listingSessions += listing ? 1 : 0;
    }
    ReleaseSessions();
    return outcome;
}

fake::Card SerialCard(DWORD protocol, bool attributesSupported) {
    const bool t0 = protocol == SCARD_PROTOCOL_T0;
    fake::Card card;
    card.protocol = protocol;
    card.attributesSupported = attributesSupported;
    card.atr = fake::Hex("3B 00");
    std::vector<std::pair<std::string, std::string>> script = {
        {"00 A4 00 0C 02 3F 00", "90 00"},
        {"00 A4 04 0C 0B 53 79 73 5F 70 72 6F 66 69 6C 65", "90 00"},
    };
    if (t0) {
        script.insert(script.end(), {
                                        {"80 FE 06 00 00", "6C 08"},
                                        {"80 FE 06 00 08", "11 22 33 44 55 66 77 88 90 00"},
                                        {"00 A4 00 0C 02 52 03", "90 00"},
                                        {"00 B2 08 00 00", "61 05"},
                                        {"00 C0 00 00 05", "02 03 41 42 43 90 00"},
                                        {"00 B2 07 00 00", "61 07"},
                                        {"00 C0 00 00 07", "01 05 12 34 56 78 9A 90 00"},
                                    });
    } else {
        script.insert(script.end(), {
                                        {"80 FE 06 00", "11 22 33 44 55 66 77 88 90 00"},
                                        {"00 A4 00 0C 02 52 03", "90 00"},
                                        {"00 B2 08 00", "02 03 41 42 43 90 00"},
                                        {"00 B2 07 00", "01 05 12 34 56 78 9A 90 00"},
                                    });
    }
    for (const auto& [command, answer] : script) {
        card.exchanges.push_back({fake::Hex(command), fake::Hex(answer)});
    }
    return card;
}

bool IsProgramOutput(std::string_view output) {
    return output.empty() || output == "Error! Can not open reader!\n" ||
           output == "Error! Wrong card inserted!\n" || IsWarning(output) || IsResult(output);
}

std::string ResultLines(std::string_view cardSerial, std::string_view text,
                        std::string_view chipSerial) {
    return "\nSerial Number: " + std::string(cardSerial) + "\nNUVAR: " + std::string(text) + "." +
           std::string(chipSerial) + "\n";
}

}  // namespace wholerun

extern "C" {

int32_t __wrap_CIOOpenExA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                          uint32_t shareMode, uint32_t* atrLength, CIOSession** place,
                          uint32_t logContext) {
    const int32_t result = __real_CIOOpenExA(readerName, atr, preferredProtocols, shareMode,
                                             atrLength, place, logContext);
    wholerun::Track(readerName, place);
    return result;
}

int32_t __wrap_CIOOpenA(const char* readerName, uint8_t* atr, uint32_t preferredProtocols,
                        uint32_t shareMode, uint32_t* atrLength, CIOSession** place) {
    const int32_t result =
        __real_CIOOpenA(readerName, atr, preferredProtocols, shareMode, atrLength, place);
    wholerun::Track(readerName, place);
    return result;
}

int32_t __wrap_CIOClose(CIOSession* session) {
    const int32_t result = __real_CIOClose(session);
    // Only a close that returned has released the session; one that threw keeps it.
    wholerun::OpenSessions().erase(session);
    return result;
}

}  // extern "C"
