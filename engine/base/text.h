#pragma once
// Small text helpers shared by every layer of the engine.
#include <QByteArray>
#include <cstdarg>
#include <string>

namespace romflash {

// printf-style formatting into a std::string.
std::string strfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrfmt(const char* fmt, va_list ap);

// Two hex digits per byte, no separators.
std::string hexify(const QByteArray& data, bool uppercase = true);

// Printable rendering of raw bytes: printable ASCII as is, others as \xNN.
std::string printableBytes(const QByteArray& data);

// Bytes rendered as hex only when turned into text, so disabled tracing costs nothing.
class HexFormatter {
public:
    explicit HexFormatter(QByteArray data, bool autoSplit = true)
        : data_(std::move(data))
        , autoSplit_(autoSplit)
    {
    }
    std::string str() const;

private:
    QByteArray data_;
    bool autoSplit_;
};

} // namespace romflash
