// Compares deflate encoders for the compressed flash write: bytes on the line and
// compression time, against zlib level 9. The stub inflates any zlib-format stream, so
// any of them would do; one pays only if it saves more line time than it costs.
//
//   build/bin/bench_compression [--baud 921600] [FILE...]
//
// Without files it measures the benchmarks' firmware-like images (600 KB and 1 MB) and
// two of the tests' images.
#include "firmware_like.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <functional>
#include <libdeflate.h>
#include <zlib.h>
#include <zopfli/zopfli.h>

namespace {

// Returns only the length of the zlib stream; the stream itself is dropped when the buffer goes
// out of scope. n has two roles: it goes into compress2 as the buffer's capacity, the worst case
// for this input, and comes back as the bytes written.
size_t zlibSize(const QByteArray& in, int level)
{
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::vector<Bytef> out(n);
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(in.constData()), static_cast<uLong>(in.size()), level);
    return n;
}

// The worst-case bound is asked of the same compressor that then does the work, so the compressor
// must exist before the buffer is sized and is freed only after the call.
size_t libdeflateSize(const QByteArray& in, int level)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::vector<char> out(libdeflate_zlib_compress_bound(c, static_cast<size_t>(in.size())));
    const size_t n
        = libdeflate_zlib_compress(c, in.constData(), static_cast<size_t>(in.size()), out.data(), out.size());
    libdeflate_free_compressor(c);
    return n;
}

size_t zopfliSize(const QByteArray& in, int iterations)
{
    ZopfliOptions o;
    ZopfliInitOptions(&o);
    o.numiterations = iterations;
    // ZopfliCompress appends to the buffer it is given and grows it with malloc and realloc, so it
    // must start as null with size 0, and the caller releases it with free.
    unsigned char* out = nullptr;
    size_t n = 0;
    ZopfliCompress(&o, ZOPFLI_FORMAT_ZLIB, reinterpret_cast<const unsigned char*>(in.constData()),
        static_cast<size_t>(in.size()), &out, &n);
    free(out);
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double baud = 921600;
    std::vector<std::pair<QString, QByteArray>> images;
    const QStringList a = app.arguments();
    for (int i = 1; i < a.size(); ++i) {
        // A --baud that comes last, with no value after it, fails this test and is taken as a file
        // name.
        if (a[i] == "--baud" && i + 1 < a.size()) {
            baud = a[++i].toDouble();
        } else {
            QFile f(a[i]);
            if (!f.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(a[i]));
                return 1;
            }
            images.emplace_back(QFileInfo(a[i]).fileName(), f.readAll());
        }
    }
    if (images.empty()) {
        images.emplace_back("firmware-like 600 KB", firmwareLike(600 * 1024, 600));
        images.emplace_back("firmware-like 1 MB", firmwareLike(1024 * 1024));
        images.emplace_back("test image 600 KB", testFirmwareLike(600 * 1024, 9));
        images.emplace_back("test image 300 KB", testFirmwareLike(300 * 1024, 12));
    }
    // zlib 9 must stay first: the loop below takes the first encoder's size as the baseline for
    // the others.
    const std::vector<std::pair<QString, std::function<size_t(const QByteArray&)>>> encoders {
        { "zlib 9", [](const QByteArray& d) { return zlibSize(d, 9); } },
        { "libdeflate 9", [](const QByteArray& d) { return libdeflateSize(d, 9); } },
        { "libdeflate 10", [](const QByteArray& d) { return libdeflateSize(d, 10); } },
        { "libdeflate 12", [](const QByteArray& d) { return libdeflateSize(d, 12); } },
        { "zopfli 5", [](const QByteArray& d) { return zopfliSize(d, 5); } },
    };
    std::printf("line time at %.0f baud, 10 bits a byte; saved = zlib 9's line time less this encoder's\n", baud);
    std::printf("%-22s %-14s %9s %9s %7s %9s %9s\n", "image", "encoder", "bytes", "vs zlib", "ms", "line s", "saved s");
    for (const auto& [name, data] : images) {
        size_t zlib9 = 0;
        for (const auto& [encoder, fn] : encoders) {
            // The time covers the whole call, so buffer and compressor allocation count too.
            QElapsedTimer t;
            t.start();
            const size_t n = fn(data);
            const qint64 ms = t.elapsed();
            // Zero means no baseline yet for this image; a zlib stream has at least a header and
            // checksum, so a real size is not zero.
            if (!zlib9)
                zlib9 = n;
            // The sizes become doubles before subtracting because size_t would wrap when an
            // encoder beats zlib. At 921600 baud, 460800 bytes from zlib and 451584 from another
            // encoder print -2.00%, 4.900 s of line time and 0.100 s saved. The saving leaves out
            // compression time, so compare it with the ms column.
            std::printf("%-22s %-14s %9zu %+8.2f%% %7lld %9.3f %9.3f\n", qPrintable(name), qPrintable(encoder), n,
                100.0 * (double(n) - double(zlib9)) / double(zlib9), static_cast<long long>(ms), n * 10 / baud,
                (double(zlib9) - double(n)) * 10 / baud);
        }
    }
    return 0;
}
