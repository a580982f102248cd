// The readable block that every traced exchange leaves in the log.
#include <cstdio>
#include <string>

#include "cardio/iso7816.hpp"
#include "command/command.hpp"
#include "output/output.hpp"

namespace {

// The longest location text; a longer one would crowd the trace title off its line.
constexpr size_t kCallSiteLimit = 63;

// Sixteen entries of three characters plus the line feed that ends them.
constexpr size_t kDumpLineLength = 49;

// Breaks a dump after every sixteenth entry; the last line keeps no line feed of its own. Built
// by appending, so that the dump of a long answer takes time in proportion to its length.
std::string BreakIntoLines(const std::string& block) {
    constexpr size_t kEntriesLength = kDumpLineLength - 1;
    std::string lines;
    lines.reserve(block.size() + block.size() / kEntriesLength);
    for (size_t start = 0; start < block.size(); start += kEntriesLength) {
        if (start != 0) {
            lines += '\n';
        }
        lines.append(block, start, kEntriesLength);
    }
    return lines;
}

// A PIN or other reference data sent in the clear is never shown. The rule is the library's, so
// that its dumps and the trace agree: nothing after the four header bytes, lengths included.
bool HidesReferenceData(const Apdu& apdu) {
    return cardio::MasksCommandData(apdu.cla, apdu.ins);
}

std::string CommandDataBlock(const Apdu& apdu) {
    if (HidesReferenceData(apdu)) {
        std::string masked;
        for (size_t i = 0; i < apdu.dataIn.size(); ++i) {
            masked += "XX ";
        }
        return BreakIntoLines(masked);
    }
    return BreakIntoLines(HexDump(apdu.dataIn));
}

}  // namespace

std::string FormatCallSite(const CallSite& site) {
    const size_t slash = site.file.find_last_of('\\');
    const std::string fileName =
        slash == std::string::npos ? site.file : site.file.substr(slash + 1);

    char location[kCallSiteLimit + 1];
    const int placeLength = std::snprintf(location, sizeof location, "[at %s(%d)", fileName.c_str(),
                                          static_cast<int>(site.line));
    if (placeLength < 0 || static_cast<size_t>(placeLength) > kCallSiteLimit) {
        return "";
    }
    std::string text(location, static_cast<size_t>(placeLength));
    if (site.function.empty()) {
        return text;
    }
    const size_t room = sizeof location - static_cast<size_t>(placeLength);
    const int functionLength =
        std::snprintf(location + placeLength, room, ": %s()]", site.function.c_str());
    if (functionLength < 0 || static_cast<size_t>(functionLength) >= room) {
        return text;
    }
    return std::string(location);
}

void TraceExchange(const CallSite& site, const Apdu& apdu, const char* name, uint16_t expected) {
    if (MessagesDiscarded()) {
        return;  // nobody would see it
    }
    PrintMessage(kDefaultMessageType, kInfo, "================================\n");
    if (expected == SW_OK) {
        PrintMessage(kDefaultMessageType, kInfo, "%s; SW=OK?", name);
    } else if (expected == SW_ANY) {
        PrintMessage(kDefaultMessageType, kInfo, "%s; SW=ANY?", name);
    } else {
        PrintMessage(kDefaultMessageType, kInfo, "%s; SW=%04X?", name,
                     static_cast<unsigned>(expected));
    }
    PrintMessage(kDefaultMessageType, kInfo, "%s\n", FormatCallSite(site).c_str());
    PrintMessage(kDefaultMessageType, kInfo, "CLA=%02X;  INS=%02X;  P1=%02X;  P2=%02X\n",
                 static_cast<unsigned>(apdu.cla), static_cast<unsigned>(apdu.ins),
                 static_cast<unsigned>(apdu.p1), static_cast<unsigned>(apdu.p2));
    const int lc = apdu.lc;
    const bool hidden = HidesReferenceData(apdu);
    if (hidden) {
        PrintMessage(kDefaultMessageType, kInfo, "Lc=XX\n");
    } else if (lc < 256) {
        PrintMessage(kDefaultMessageType, kInfo, "Lc=%d (0x%02X)\n", lc, static_cast<unsigned>(lc));
    } else {
        PrintMessage(kDefaultMessageType, kInfo, "Lc=%d (0x%04X)\n", lc, static_cast<unsigned>(lc));
    }
    if (!apdu.dataIn.empty()) {
        PrintMessage(kDefaultMessageType, kInfo, "Data In:\n");
        PrintMessage(kDefaultMessageType, kInfo, "%s\n", CommandDataBlock(apdu).c_str());
    }
    if (apdu.la != 0) {
        PrintMessage(kDefaultMessageType, kInfo, "Data Out:\n");
        PrintMessage(kDefaultMessageType, kInfo, "%s\n",
                     BreakIntoLines(HexDump(apdu.dataOut)).c_str());
    }
    if (hidden) {
        PrintMessage(kDefaultMessageType, kInfo, "Le=XX  La=%d (0x%x)\n", static_cast<int>(apdu.la),
                     static_cast<unsigned>(apdu.la));
    } else {
        PrintMessage(kDefaultMessageType, kInfo, "Le=%d (0x%x)  La=%d (0x%x)\n",
                     static_cast<int>(apdu.le), static_cast<unsigned>(apdu.le),
                     static_cast<int>(apdu.la), static_cast<unsigned>(apdu.la));
    }
    PrintMessage(kDefaultMessageType, kInfo, "SW1=%02x; SW2=%02x ", static_cast<unsigned>(apdu.sw1),
                 static_cast<unsigned>(apdu.sw2));
    PrintMessage(kDefaultMessageType, kInfo, "(%s)\n",
                 StatusWordText(static_cast<uint16_t>(apdu.sw1 * 256 + apdu.sw2)).c_str());
    PrintMessage(kDefaultMessageType, kInfo, "\n>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n");
}
