// The writers as both systems have them; what differs (how a device opens, how bytes and
// colours reach it, and why a write failed) comes from output/platform.hpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output/writer.hpp"

namespace {

constexpr char kDumbTerminal[] = "dumb";

}  // namespace

bool ColoursWanted() {
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && noColour[0] != '\0') {
        return false;
    }
    const char* terminal = std::getenv("TERM");
    return terminal == nullptr || std::strcmp(terminal, kDumbTerminal) != 0;
}

std::string AsciiOnly(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        shown += IsAscii(c) ? c : '?';
    }
    return shown;
}

std::FILE* OpenRegularFileAsStream(const std::string& name) {
    const int handle = OpenRegularFileForWriting(name);
    std::FILE* stream = handle < 0 ? nullptr : fdopen(handle, "wb");
    if (stream == nullptr && handle >= 0) {
        CloseDescriptor(handle);
    }
    return stream;
}

OutputWriter* OutputWriter::OpenFile(const std::string& name) {
    std::string reason;
    const int handle = OpenRegularFileForWriting(name, &reason);
    return new OutputWriter(handle, false, reason);
}

OutputWriter* OutputWriter::OpenConsole() {
    ReloadTerminalCharset();
    OutputWriter* console = new OutputWriter(OpenConsoleDescriptor(), true);
    console->colours_ = ColoursWanted();
    return console;
}

OutputWriter* OutputWriter::OpenChannel(ChannelStream stream) {
    if (stream != ChannelStream::kConsole) {
        SendChannelFrame(ChannelStream::kFileOpened, std::string(1, static_cast<char>(stream)));
    }
    return new OutputWriter(stream);
}

OutputWriter::~OutputWriter() {
    if (handle_ >= 0) {
        CloseDescriptor(handle_);
    }
}

void OutputWriter::WriteBytes(std::string_view bytes) {
    while (handle_ >= 0 && !bytes.empty()) {
        std::string failure;
        const std::optional<size_t> written = WriteSome(handle_, bytes, &failure);
        if (!written) {
            Fail(failure);
            return;
        }
        bytes.remove_prefix(*written);
    }
}

void OutputWriter::Write(std::string_view text) {
    if (channel_) {
        // Unconverted: the watching process converts for its own console.
        SendChannelFrame(*channel_, text);
        return;
    }
    if (handle_ < 0) {
        if (!text.empty()) {
            Fail(openFailure_);
        }
        return;
    }
    if (isConsole_) {
        WriteConsoleText(text);
    } else {
        WriteBytes(text);
    }
}

void OutputWriter::SetAttribute(uint16_t attribute) {
    // On the channel whatever the colours: the watching process's console decides.
    if (isConsole_ && channel_) {
        SendChannelFrame(ChannelStream::kConsoleAttribute, AttributeText(attribute));
    } else if (isConsole_ && colours_ && handle_ >= 0) {
        ShowAttribute(attribute);
    }
}

void OutputWriter::Close() {
    if (isConsole_ && !channel_) {
        SetAttribute(kAttributeNormal);
        Write(" \n");
    }
    // A file system may report a lost write only here (NFS, for one).
    if (handle_ >= 0) {
        if (const std::optional<std::string> failure = CloseDescriptor(handle_)) {
            Fail(*failure);
        }
        handle_ = -1;
    }
}
