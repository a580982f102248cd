#include <cstdio>
#include <cstring>
#include <string>

#include "cardio/failures.hpp"
#include "output/output.hpp"
#include "output/sink.hpp"
#include "output/writer.hpp"

namespace {

// Plain pointers, not owning objects: the exit clean-up runs from atexit, and the writers must
// not be destroyed by static destructors before it.
OutputWriter* consoleWriter = nullptr;
OutputWriter* planWriter = nullptr;
OutputWriter* reportWriter = nullptr;
uint8_t lastFlags = 0;
bool titlePending = false;
bool cleanedUp = false;

FILE* fallbackLog = nullptr;

constexpr uint16_t kColourAttributes[4] = {kAttributeNormal, kAttributeGreen, kAttributeYellow,
                                           kAttributeRed};

constexpr char kPlanSuffix[] = ".plan.txt";
constexpr char kReportSuffix[] = ".rep.txt";

// Closes a writer and releases it. A file that lost text (a failed write or close, or it could
// not be opened) is reported once on standard error, so that nobody takes it for complete; the
// result and the exit code stay as they are.
void CloseWriter(OutputWriter*& writer, const char* role = nullptr, const char* suffix = nullptr) {
    if (writer == nullptr) {
        return;
    }
    writer->Close();
    if (role != nullptr && !writer->Failure().empty()) {
        std::fprintf(stderr, "nuvar-read-num: the %s %s could not be written: %s\n", role,
                     (ProgramBaseName() + suffix).c_str(), writer->Failure().c_str());
    }
    delete writer;
    writer = nullptr;
}

void ToConsoleAndReport(std::string_view text) {
    if (consoleWriter != nullptr) {
        consoleWriter->Write(text);
    }
    reportWriter->Write(text);
}

// An exchange trace's title, "NAME; SW=...?", shows as its name; text after a "[" is shown too.
void WriteTraceTitle(const char* title) {
    const char* stop = strpbrk(title, ";|[");
    if (stop != nullptr && *stop == ';') {
        ToConsoleAndReport(std::string_view(title, static_cast<size_t>(stop - title)));
    }
    const char* bracket = strchr(title, '[');
    if (bracket != nullptr) {
        ToConsoleAndReport(bracket + 1);
    }
}

}  // namespace

std::string BaseNameOfPath(std::string_view path) {
    size_t slash = path.find_last_of(kPathSeparators);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    size_t end = dot != std::string_view::npos && dot > start ? dot : path.size();
    return std::string(path.substr(start, end - start));
}

std::string ProgramBaseName() {
    return BaseNameOfPath(ProgramFilePath());
}

int32_t OutputSink(uint32_t /*context*/, const char* text, uint32_t messageType, uint32_t flags) {
    if (cleanedUp) {
        return 0;
    }
    // One at a time: when memory runs out between the two, the next message (the fixed error
    // text) opens the other.
    if (planWriter == nullptr) {
        planWriter = OutputWriter::OpenFile(ProgramBaseName() + kPlanSuffix);
    }
    if (reportWriter == nullptr) {
        reportWriter = OutputWriter::OpenFile(ProgramBaseName() + kReportSuffix);
    }
    if ((flags & kColourMask) != (lastFlags & kColourMask)) {
        if (consoleWriter != nullptr) {
            consoleWriter->SetAttribute(kColourAttributes[flags & kColourMask]);
        }
        lastFlags = static_cast<uint8_t>(flags);
    }
    switch (messageType & kMessageTypeMask) {
        case kRoutedMessage:
            if (flags & kToPlanFile) {
                planWriter->Write(text);
            }
            if (flags & kToConsoleAndReport) {
                ToConsoleAndReport(text);
            }
            break;
        case kHarnessMessage:
            if (titlePending) {
                WriteTraceTitle(text);
                titlePending = false;
            } else {
                if (text[0] == '=') {
                    titlePending = true;
                }
                ToConsoleAndReport(text);
            }
            break;
        default:
            break;
    }
    return 0;
}

int32_t FallbackSink(uint32_t /*context*/, const char* text, uint32_t /*messageType*/,
                     uint32_t /*flags*/) {
    std::printf("%s", IsAscii(text) ? text : TerminalConverter().Convert(text).c_str());
    if (fallbackLog == nullptr) {
        fallbackLog = OpenRegularFileAsStream(ProgramBaseName() + ".log");
        if (fallbackLog == nullptr) {
            throw failure::kNoFallbackLog;
        }
    }
    return std::fprintf(fallbackLog, "%s", text);
}

void OpenConsoleWriter() {
    delete consoleWriter;
    consoleWriter = OutputWriter::OpenConsole();
}

void OutputCleanUpAtExit() {
    if (cleanedUp) {
        return;
    }
    cleanedUp = true;
    CloseWriter(consoleWriter);
    CloseWriter(planWriter, "plan file", kPlanSuffix);
    CloseWriter(reportWriter, "report file", kReportSuffix);
    if (fallbackLog != nullptr) {
        std::fclose(fallbackLog);
        fallbackLog = nullptr;
    }
}
