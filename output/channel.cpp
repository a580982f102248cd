#include "output/channel.hpp"

#include <cstdlib>

#include "output/output.hpp"
#include "output/platform.hpp"

namespace {

constexpr unsigned kBitsPerByte = 8;
constexpr uint32_t kByteMask = 0xFF;
constexpr size_t kLengthBytes = kFrameHeaderLength - 1;

// The channel's writing end in a read's process; -1 in every other process.
int channel = -1;

bool IsChannelStream(uint8_t value) {
    return value >= static_cast<uint8_t>(ChannelStream::kStandardOutput) &&
           value <= static_cast<uint8_t>(kLastChannelStream);
}

uint32_t TextLength(std::string_view header) {
    uint32_t length = 0;
    for (size_t i = kLengthBytes; i > 0; --i) {
        length = (length << kBitsPerByte) | static_cast<uint8_t>(header[i]);
    }
    return length;
}

}  // namespace

std::string ChannelFrameBytes(ChannelStream stream, std::string_view text) {
    std::string bytes;
    bytes.reserve(kFrameHeaderLength + text.size());
    bytes.push_back(static_cast<char>(stream));
    auto length = static_cast<uint32_t>(text.size());
    for (size_t i = 0; i < kLengthBytes; ++i) {
        bytes.push_back(static_cast<char>(length & kByteMask));
        length >>= kBitsPerByte;
    }
    bytes.append(text);
    return bytes;
}

std::string AttributeText(uint16_t attribute) {
    return {static_cast<char>(attribute & kByteMask), static_cast<char>(attribute >> kBitsPerByte)};
}

std::optional<uint16_t> AttributeOfText(std::string_view text) {
    if (text.size() != sizeof(uint16_t)) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(static_cast<uint8_t>(text[0]) | static_cast<uint8_t>(text[1])
                                                                     << kBitsPerByte);
}

bool ChannelDecoder::Feed(std::string_view bytes) {
    if (refused_) {
        return false;
    }
    total_ += bytes.size();
    if (total_ > kLongestReadOutput) {
        refused_ = true;
        return false;
    }
    pending_.append(bytes);
    size_t start = 0;
    while (pending_.size() - start >= kFrameHeaderLength) {
        const std::string_view header(pending_.data() + start, kFrameHeaderLength);
        const auto stream = static_cast<uint8_t>(header[0]);
        const uint32_t length = TextLength(header);
        if (!IsChannelStream(stream) || length > kLongestFrameText) {
            refused_ = true;
            break;
        }
        if (pending_.size() - start - kFrameHeaderLength < length) {
            break;
        }
        frames_.push_back({static_cast<ChannelStream>(stream),
                           pending_.substr(start + kFrameHeaderLength, length)});
        start += kFrameHeaderLength + length;
    }
    pending_.erase(0, start);
    if (refused_) {
        pending_.clear();
    }
    return !refused_;
}

std::string ReadChannelValue(uintptr_t number, std::string_view token) {
    std::string value = std::to_string(number);
    value += kReadChannelSeparator;
    value.append(token);
    return value;
}

bool ConnectReadChannel() {
    const char* value = std::getenv(kReadChannelVariable);
    if (value == nullptr) {
        return false;
    }
    const std::string_view text(value);
    const size_t separator = text.find(kReadChannelSeparator);
    if (separator != std::string_view::npos) {
        const std::string number(text.substr(0, separator));
        channel = ChannelDescriptor(number.c_str(), text.substr(separator + 1));
    }
    if (channel < 0) {
        SayOnStandardError(std::string(kReadChannelVariable) +
                           " names no read channel of this program's: ignored");
    }
    return channel >= 0;
}

bool ReadChannelConnected() {
    return channel >= 0;
}

bool SendChannelFrame(ChannelStream stream, std::string_view text) {
    if (channel < 0) {
        return false;
    }
    // A text longer than a frame takes goes in pieces, which write the same bytes.
    do {
        const std::string_view piece = text.substr(0, kLongestFrameText);
        text.remove_prefix(piece.size());
        const std::string frame = ChannelFrameBytes(stream, piece);
        std::string_view rest = frame;
        while (!rest.empty()) {
            std::string failure;
            const std::optional<size_t> written = WriteSome(channel, rest, &failure);
            if (!written || *written == 0) {
                return false;
            }
            rest.remove_prefix(*written);
        }
    } while (!text.empty());
    return true;
}
