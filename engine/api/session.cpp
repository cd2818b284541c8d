/*
 * Runs a session with one chip through a Board, which holds the connection, the chip's details and
 * the flash size state. The constructor connects and prepares the board; the operations then hand
 * its loader, and the flash state where they need it, to the shared flash functions. They do so
 * inside run(), which turns failures into Error with a kind and checks the cancel token that the
 * board's Job also watches. Once the session is closed, anything that needs the loader throws a
 * Port error.
 */
#include "api/engine.h"

#include "api/board.h"
#include "api/flash_operations.h"
#include "base/errors.h"
#include "base/output_file.h"
#include "link/loader.h"
#include "link/serial.h"

#include <algorithm>
#include <type_traits>

namespace romflash::api {

const char* kindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Other:
        return "other";
    case ErrorKind::Port:
        return "port";
    case ErrorKind::Permission:
        return "permission";
    case ErrorKind::NoAnswer:
        return "no answer";
    case ErrorKind::StubDidNotStart:
        return "stub did not start";
    case ErrorKind::LinkLost:
        return "link lost";
    case ErrorKind::VerifyMismatch:
        return "verify mismatch";
    case ErrorKind::FlashProtected:
        return "flash protected";
    case ErrorKind::OutOfRange:
        return "out of range";
    case ErrorKind::FileIO:
        return "file I/O";
    case ErrorKind::Cancelled:
        return "cancelled";
    }
    // Reached only by a value that has no case above.
    return "other";
}

void writeFile(const std::string& path, const QByteArray& data)
{
    try {
        writeOutputFile(path, data);
    } catch (const OSFileError& e) {
        // Gives callers outside a session the same FileIO kind that run() gives to file errors.
        throw Error(ErrorKind::FileIO, e.what());
    }
}

namespace {

constexpr const char* CANCELLED_TEXT = "Cancelled";

} // namespace

// Runs one step of the session and turns whatever it throws into Error. Work that the
// token stopped ends as Cancelled, whether the step returned early or failed on the
// way out (a read cut short no longer matches its digest).
template <typename F> auto Session::run(F&& work, bool cancellable) -> decltype(work())
{
    try {
        // A void step has no result to hold while the token is checked, so it needs its own
        // branch.
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            if (cancellable && cancel_.cancelled())
                throw Error(ErrorKind::Cancelled, CANCELLED_TEXT);
        } else {
            auto result = work();
            // The check comes before the return, so a result cut short by a cancel never reaches
            // the caller.
            if (cancellable && cancel_.cancelled())
                throw Error(ErrorKind::Cancelled, CANCELLED_TEXT);
            return result;
        }
    } catch (const Error&) {
        // Lets the Cancelled thrown above, or a Port error from loader(), through with its kind
        // and text unchanged; the first matching handler wins, so the broad one stands last.
        throw;
    } catch (const FatalError& e) {
        // Only the kind changes on a cancel: the text is kept, so what a stopped write left in the
        // flash still reaches the caller.
        throw Error(cancellable && cancel_.cancelled() ? ErrorKind::Cancelled : e.kind(), e.what());
    } catch (const SerialError& e) {
        throw Error(cancellable && cancel_.cancelled() ? ErrorKind::Cancelled : e.kind(), e.what());
    } catch (const OSFileError& e) {
        throw Error(cancellable && cancel_.cancelled() ? ErrorKind::Cancelled : ErrorKind::FileIO, e.what());
    } catch (const std::exception& e) {
        throw Error(cancellable && cancel_.cancelled() ? ErrorKind::Cancelled : ErrorKind::Other, e.what());
    }
}

// The board's Job is given the addresses of observer and cancel, so both must live as long as the
// session.
Session::Session(const std::string& port, const SessionOptions& options, JobObserver& observer, CancelToken& cancel)
    : portName_(port)
    , cancel_(cancel)
    , board_(std::make_unique<Board>(options, Job(&observer, &cancel)))
{
    try {
        run([this, &options, &observer, &cancel] {
            if (portName_.empty()) {
                std::vector<std::string> ports
                    = options.searchPorts.empty() ? SerialPort::listPorts() : options.searchPorts;
                // Fixes the order in which ports are tried. It compares text, not numbers:
                // /dev/ttyUSB10 comes before /dev/ttyUSB2.
                std::sort(ports.begin(), ports.end());
                Job(&observer, &cancel).printfmt("Found %zu serial ports\n", ports.size());
                board_->connectFirst(ports);
                portName_ = board_->portName();
            } else {
                board_->connect(portName_);
            }
            board_->prepare();
        });
    } catch (...) {
        // ~Session does not run when the constructor throws, so the board is closed here before
        // the error goes on.
        board_->close();
        throw;
    }
}

Session::~Session() = default; // the board releases the port

void Session::close()
{
    board_->close();
}

// Operations call this inside the work given to run(), so on a closed session they fail before a
// command is sent.
ESPLoader& Session::loader()
{
    if (!board_->connected())
        throw Error(ErrorKind::Port, "The session is closed");
    return board_->esp();
}

const ChipInfo& Session::chip() const
{
    return board_->chip();
}

const std::string& Session::flashSizeName() const
{
    return board_->flash().name;
}

bool Session::stubRunning() const
{
    // connected() is asked first, so a closed session answers false instead of reaching for its
    // loader.
    return board_->connected() && board_->esp().IS_STUB();
}

uint32_t Session::flashId()
{
    return run([this] { return loader().flash_id(); });
}

std::optional<uint32_t> Session::flashBytes()
{
    return run([this]() -> std::optional<uint32_t> {
        const FlashExtent extent = detected_flash(loader(), board_->flash());
        // An undetected size is an empty result, not an error; otherwise the extent pairs the
        // size's name with its bytes.
        if (!extent)
            return std::nullopt;
        return extent->second;
    });
}

int Session::baud() const
{
    return board_->baud();
}

WriteResult Session::writeFlash(const WriteFlashRequest& request)
{
    // The qualified name is needed, as the member hides the free function. A cancel that comes
    // after the last block still ends as Cancelled, and the WriteResult is dropped.
    return run([&] { return romflash::writeFlash(loader(), request, board_->flash()); });
}

QByteArray Session::readFlash(const ReadFlashRequest& request)
{
    return run([&] { return romflash::readFlash(loader(), request, board_->flash()); });
}

void Session::eraseFlash()
{
    run([&] { romflash::eraseFlash(loader()); });
}

void Session::eraseRegion(uint32_t address, uint32_t size)
{
    run([&] { romflash::eraseRegion(loader(), address, size, board_->flash()); });
}

void Session::verify(const VerifyRequest& request)
{
    run([&] { romflash::verifyFlash(loader(), request, board_->flash()); });
}

std::string Session::md5(uint32_t address, uint32_t size)
{
    return run([&] { return loader().flash_md5sum(address, size); });
}

uint32_t Session::readRegister(uint32_t address)
{
    return run([&] { return loader().read_reg(address); });
}

void Session::writeRegister(uint32_t address, uint32_t value, uint32_t mask)
{
    run([&] { loader().write_reg(address, value, mask, 0); });
}

// Passing false turns off run()'s cancel checks: with the token still set, a reset that works
// returns normally, and one that fails keeps its own kind.
void Session::reset(ResetMode mode)
{
    // Also after a cancelled job: the chip is put back in order as far as it answers.
    run([&] { after_action(loader(), mode); }, false);
}

} // namespace romflash::api
