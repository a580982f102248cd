#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cardio/failures.hpp"
#include "output/channel.hpp"
#include "output/output.hpp"
#include "output/platform.hpp"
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

bool lossesSaidAtOnce = false;
bool planLossSaid = false;
bool reportLossSaid = false;

void SayLoss(const OutputWriter& writer, const char* role, const char* suffix) {
    SayOnStandardError(std::string("the ") + role + " " + ProgramBaseName() + suffix +
                       " could not be written: " + writer.Failure());
}

// A file that has just lost text, said at once when the run asks for it (a watch, whose end
// may be far off), once per file.
void SayNewLosses() {
    if (!lossesSaidAtOnce) {
        return;
    }
    if (planWriter != nullptr && !planLossSaid && !planWriter->Failure().empty()) {
        planLossSaid = true;
        SayLoss(*planWriter, "plan file", ".plan.txt");
    }
    if (reportWriter != nullptr && !reportLossSaid && !reportWriter->Failure().empty()) {
        reportLossSaid = true;
        SayLoss(*reportWriter, "report file", ".rep.txt");
    }
}

// Closes a writer and releases it. A file that lost text (a failed write or close, or it could
// not be opened) is reported once on standard error, so that nobody takes it for complete; the
// result and the exit code stay as they are.
void CloseWriter(OutputWriter*& writer, const char* role = nullptr, const char* suffix = nullptr) {
    if (writer == nullptr) {
        return;
    }
    writer->Close();
    if (role != nullptr && !writer->Failure().empty()) {
        SayLoss(*writer, role, suffix);
    }
    delete writer;
    writer = nullptr;
}

// A file of the run; in a read's process, its stream of the read channel.
OutputWriter* OpenRunFile(const char* suffix, ChannelStream stream) {
    if (ReadChannelConnected()) {
        return OutputWriter::OpenChannel(stream);
    }
    return OutputWriter::OpenFile(ProgramBaseName() + suffix);
}

void OpenPlanWriter() {
    if (planWriter == nullptr) {
        planWriter = OpenRunFile(kPlanSuffix, ChannelStream::kPlan);
    }
}

void OpenReportWriter() {
    if (reportWriter == nullptr) {
        reportWriter = OpenRunFile(kReportSuffix, ChannelStream::kReport);
    }
}

void SetColour(uint32_t flags) {
    if ((flags & kColourMask) != (lastFlags & kColourMask)) {
        if (consoleWriter != nullptr) {
            consoleWriter->SetAttribute(kColourAttributes[flags & kColourMask]);
        }
        lastFlags = static_cast<uint8_t>(flags);
    }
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

std::string ProgramFilePath() {
    // Taken once, at start-up: a program file deleted or renamed later gives the report file
    // no other name.
    static const std::string path = SystemProgramFilePath();
    return path;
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
    OpenPlanWriter();
    OpenReportWriter();
    SetColour(flags);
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
    SayNewLosses();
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
    consoleWriter = ReadChannelConnected() ? OutputWriter::OpenChannel(ChannelStream::kConsole)
                                           : OutputWriter::OpenConsole();
}

bool WriteReadOutput(const std::vector<ChannelFrame>& frames, std::string_view resultLines) {
    if (cleanedUp) {
        return false;
    }
    bool written = true;
    for (const ChannelFrame& frame : frames) {
        switch (frame.stream) {
            case ChannelStream::kStandardOutput:
                written = WriteStandardOutput(frame.text) && written;
                break;
            case ChannelStream::kStandardError:
                std::fwrite(frame.text.data(), 1, frame.text.size(), stderr);
                std::fflush(stderr);
                break;
            case ChannelStream::kResultLines:
                written = WriteStandardOutput(resultLines) && written;
                break;
            case ChannelStream::kResult:
                // What follows the read takes its result (harness/after_read.hpp).
                break;
            case ChannelStream::kConsole:
                if (consoleWriter != nullptr) {
                    consoleWriter->Write(frame.text);
                }
                break;
            case ChannelStream::kConsoleAttribute:
                // Through the colour it stands for, so that lastFlags follows it.
                if (const std::optional<uint16_t> attribute = AttributeOfText(frame.text)) {
                    const uint16_t* colour = std::find(std::begin(kColourAttributes),
                                                       std::end(kColourAttributes), *attribute);
                    if (colour != std::end(kColourAttributes)) {
                        SetColour(static_cast<uint32_t>(colour - std::begin(kColourAttributes)));
                    }
                }
                break;
            case ChannelStream::kReport:
                OpenReportWriter();
                reportWriter->Write(frame.text);
                break;
            case ChannelStream::kPlan:
                OpenPlanWriter();
                planWriter->Write(frame.text);
                break;
            case ChannelStream::kFileOpened:
                if (frame.text == std::string(1, static_cast<char>(ChannelStream::kPlan))) {
                    OpenPlanWriter();
                } else if (frame.text ==
                           std::string(1, static_cast<char>(ChannelStream::kReport))) {
                    OpenReportWriter();
                }
                break;
        }
    }
    SetColour(kInfo);
    SayNewLosses();
    return written;
}

void SayFileLossesAtOnce() {
    lossesSaidAtOnce = true;
}

void RingBell(bool readSucceeded) {
    if (!cleanedUp && consoleWriter != nullptr && consoleWriter->IsUsable()) {
        consoleWriter->Write(readSucceeded ? "\a" : "\a\a");
    }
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
