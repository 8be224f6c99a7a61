/*
 * Walks a name one UTF-8 code point at a time and returns the reason for the first unfit one, or
 * "" once the end is reached. The decoder moves the index itself, so the loop has no step of its
 * own. An empty name passes.
 */
#include "topic_level.h"

#include <cstdint>

namespace qztd {

namespace {

// Decodes one UTF-8 sequence at `i` (advancing it); false for a malformed,
// overlong or surrogate sequence.
bool nextCodePoint(const std::string& text, size_t& i, uint32_t& cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    int extra = 0;
    uint32_t lowest = 0;
    if (lead < 0x80) {
        cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        cp = lead & 0x1F;
        extra = 1;
        lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        cp = lead & 0x0F;
        extra = 2;
        lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        cp = lead & 0x07;
        extra = 3;
        lowest = 0x10000;
    } else {
        return false;
    }
    // The bytes left include the lead, so they must outnumber the continuation bytes: a two-byte
    // lead at the very end has 1 >= 1 and fails.
    if (static_cast<size_t>(extra) >= text.size() - i && extra > 0) {
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char c = byte(i + static_cast<size_t>(k));
        if ((c & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += static_cast<size_t>(extra) + 1;
    // Overlong forms fail against `lowest`: C0 AF decodes to 0x2F, below 0x80, so it is malformed
    // rather than a '/'.
    return cp >= lowest && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

bool isNoncharacter(uint32_t cp) {
    // The mask ignores bit 0 and the plane, so 0xFFFE, 0xFFFF and 0x1FFFF all match.
    return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string topicLevelProblem(const std::string& name) {
    for (size_t i = 0; i < name.size();) {
        uint32_t cp = 0;
        if (!nextCodePoint(name, i, cp)) {
            return "is not valid UTF-8";
        }
        if (cp == '#' || cp == '+') {
            return "holds the MQTT wildcard '" + std::string(1, static_cast<char>(cp)) + "'";
        }
        if (cp == '/') {
            return "holds '/', which separates MQTT topic levels";
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            return "holds a control character";
        }
        if (isNoncharacter(cp)) {
            return "holds a Unicode noncharacter";
        }
    }
    return "";
}

}  // namespace qztd
