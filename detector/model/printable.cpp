// Escaping of control characters in text that a file supplies.
//
// The exported declaration comes first so that the definition is visible
// outside the library.
#include "drovan/detector.hpp"

#include "model/printable.h"

#include <cstdint>
#include <cstdio>

namespace drovan {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// ensures: the length of the well-formed UTF-8 sequence that starts at
//          text[k] (no overlong forms, surrogates or code points above
//          U+10FFFF), and its code point; 0 when there is none.
size_t utf8Sequence(const std::string& text, size_t k, uint32_t* codePoint) {
    const unsigned char lead = static_cast<unsigned char>(text[k]);
    size_t length = 0;
    uint32_t min = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
        *codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
        *codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
        *codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (k + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[k + i]);
        if (!isContinuation(c)) {
            return 0;
        }
        *codePoint = (*codePoint << 6) | (c & 0x3F);
    }
    if (*codePoint < min || *codePoint > 0x10FFFF || (*codePoint >= 0xD800 && *codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// C0 controls, DEL and the C1 controls, which terminals also obey.
bool isControl(uint32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

void appendEscaped(std::string& out, const char* format, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof(buffer), format, value);
    out += buffer;
}

void appendControl(std::string& out, uint32_t codePoint) {
    switch (codePoint) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    appendEscaped(out, codePoint < 0x80 ? "\\x%02x" : "\\u%04x", codePoint);
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t k = 0;
    while (k < text.size()) {
        uint32_t codePoint = 0;
        const size_t length = utf8Sequence(text, k, &codePoint);
        if (length == 0) {
            // A byte outside any UTF-8 sequence; alone, 0x80-0x9F are C1
            // controls to a terminal that reads 8-bit text.
            appendEscaped(out, "\\x%02x", static_cast<unsigned char>(text[k]));
            ++k;
        } else if (isControl(codePoint)) {
            appendControl(out, codePoint);
            k += length;
        } else {
            out.append(text, k, length);
            k += length;
        }
    }
    return out;
}

}  // namespace drovan
