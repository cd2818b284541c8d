// The flash sub-commands: their arguments become requests of the shared operations.
#include "commands/operations.h"

#include "base/errors.h"
#include "base/output_file.h"
#include "base/text.h"
#include "link/loader.h"

#include <QFile>

namespace romflash {

// Hands on the size setting together with its detected flag, so that the shared operations get
// both from one place.
FlashSizeState flashSizeOf(const Args& args)
{
    return FlashSizeState { args.flash_size, args.flash_size_detected };
}

// Uses the bytes loaded while the arguments were parsed, so the files are not read again, and
// keeps command-line order.
std::vector<api::FlashImage> imagesOf(const Args& args)
{
    std::vector<api::FlashImage> images;
    for (const AddrFilename& pair : args.addr_filename)
        images.push_back({ pair.address, pair.data, pair.filename });
    return images;
}

namespace {

api::FlashHeader headerOf(const Args& args)
{
    return api::FlashHeader { args.flash_mode, args.flash_freq };
}

} // namespace

void write_flash(ESPLoader& esp, Args& args)
{
    api::WriteFlashRequest request;
    request.images = imagesOf(args);
    // Erasing everything wins if both flags are set.
    request.erase = args.erase_all ? api::EraseMode::All
        : args.erase_used          ? api::EraseMode::Used
                                   : api::EraseMode::None;
    // args.compress has three states, and !args.compress asks whether it is unset, not whether it
    // is false. Left unset, it means compression with the stub and none without it; an explicit
    // true compresses even with no_stub, unless no_compress is set.
    if (args.no_compress || (!args.compress && args.no_stub) || (args.compress && !*args.compress))
        request.compression = api::Compression::None;
    else
        request.compression = args.compressor == "libdeflate" ? api::Compression::Libdeflate : api::Compression::Zlib;
    request.skipUnchanged = args.skip_unchanged;
    request.verify = args.verify;
    request.encrypt = args.encrypt;
    request.ignoreEncryptionEfuse = args.ignore_flash_encryption_efuse_setting;
    request.consoleProgress = !args.no_progress;
    request.header = headerOf(args);
    writeFlash(esp, request, flashSizeOf(args));
}

void read_flash(ESPLoader& esp, Args& args)
{
    api::ReadFlashRequest request;
    request.address = args.address;
    request.size = args.size;
    request.toEnd = args.size_all;
    request.skipBlank = args.skip_blank;
    // Unset means off here, unlike in write_flash.
    request.compress = args.compress.value_or(false);
    // Each file is loaded whole before the read starts.
    for (const std::shared_ptr<QFile>& file : args.reuse_files)
        request.reuse.push_back(file->readAll());
    request.consoleProgress = !args.no_progress;
    // The data reach the file only once they arrived whole and matched their digest.
    std::shared_ptr<OutputFile> out = args.output_file ? args.output_file : std::make_shared<OutputFile>(args.filename);
    // The callback holds `out` by reference, so readFlash has to call it before it returns. If it
    // is not called, nothing is committed.
    readFlash(esp, request, flashSizeOf(args), nullptr, [&](const QByteArray& data) {
        out->write(data);
        out->commit();
    });
}

void erase_flash(ESPLoader& esp, Args&)
{
    eraseFlash(esp);
}

void erase_region(ESPLoader& esp, Args& args)
{
    eraseRegion(esp, args.address, args.size, flashSizeOf(args));
}

void verify_flash(ESPLoader& esp, Args& args)
{
    api::VerifyRequest request;
    request.images = imagesOf(args);
    // Only the exact word "yes" turns the list of differences on.
    request.showDifferences = args.diff == "yes";
    request.header = headerOf(args);
    verifyFlash(esp, request, flashSizeOf(args));
}

} // namespace romflash
