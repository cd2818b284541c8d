/*
 * Formats text and renders bytes for messages and traces. strfmt() leaves the work to vstrfmt(),
 * and HexFormatter::str() builds on both strfmt() and hexify().
 */
#include "base/text.h"

#include <cstdio>
#include <vector>

namespace romflash {

std::string vstrfmt(const char* fmt, va_list ap)
{
    // The measuring pass uses up its argument list, so it runs on a copy and `ap` stays fresh for
    // the pass that writes.
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // Zero is an empty result, negative a formatting error; both give an empty string.
    if (n <= 0)
        return std::string();
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string strfmt(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrfmt(fmt, ap);
    va_end(ap);
    return s;
}

std::string hexify(const QByteArray& data, bool uppercase)
{
    static const char upper[] = "0123456789ABCDEF";
    static const char lower[] = "0123456789abcdef";
    const char* digits = uppercase ? upper : lower;
    std::string out;
    out.reserve(static_cast<size_t>(data.size()) * 2);
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

std::string printableBytes(const QByteArray& data)
{
    std::string out;
    for (unsigned char c : data) {
        // Doubled, so a literal backslash in the data can't be taken for the start of a \xNN
        // escape.
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c <= 0x7E)
            out.push_back(static_cast<char>(c));
        else
            out += strfmt("\\x%02x", c);
    }
    return "b'" + out + "'";
}

std::string HexFormatter::str() const
{
    if (!autoSplit_ || data_.size() <= 16)
        return hexify(data_, false);
    std::string out;
    // 20 bytes give two lines; the second holds 4 bytes, its hex columns padded to keep the bar
    // aligned.
    for (int pos = 0; pos < data_.size(); pos += 16) {
        const QByteArray line = data_.mid(pos, 16);
        std::string ascii;
        for (unsigned char c : line)
            ascii.push_back((c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.');
        out += strfmt("\n    %-16s %-16s | %s", hexify(line.left(8), false).c_str(), hexify(line.mid(8), false).c_str(),
            ascii.c_str());
    }
    return out;
}

} // namespace romflash
