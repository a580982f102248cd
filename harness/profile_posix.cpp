// readers.ini in UTF-16 on Linux: the program's texts are Windows-1251 here as on Windows.
#include "harness/platform.hpp"
#include "output/windows1251.hpp"

namespace {

constexpr char16_t kFirstSurrogate = 0xD800;
constexpr char16_t kLastSurrogate = 0xDFFF;

}  // namespace

std::string AnsiFromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= kFirstSurrogate && unit <= kLastSurrogate) {
            // Beyond U+FFFF, or half a pair: no Windows-1251 letter either way. A pair is one
            // character, so one "?".
            const bool pair = unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                              text[i + 1] <= kLastSurrogate;
            i += pair ? 1 : 0;
            out += '?';
            continue;
        }
        out += Windows1251FromCodePoint(unit, '?');
    }
    return out;
}
