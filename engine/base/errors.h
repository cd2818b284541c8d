#pragma once
// Error types of the engine. FatalError is the engine's own failure; SerialError
// comes from the serial facility and is deliberately a separate type so callers can
// tell a broken adapter from a chip that answered badly.
#include <QByteArray>
#include <stdexcept>
#include <string>

namespace romflash {

// What went wrong, for callers that choose their advice or their next step by the kind
// of failure rather than by the words of its message.
enum class ErrorKind {
    Other, // the chip answered badly, or an engine failure of no other kind
    Port, // the port cannot be opened or configured, or is not there
    Permission, // the system refused access to the port
    NoAnswer, // nothing on the port answered as a chip's loader does
    StubDidNotStart, // the flasher stub was uploaded but never greeted
    LinkLost, // the line broke or the chip stopped answering during the work
    VerifyMismatch, // what the flash holds differs from what was written
    FlashProtected, // the flash chip stays write-protected
    OutOfRange, // an address or length outside the flash or the chip's memory
    FileIO, // an input or output file could not be read or written
    Cancelled, // the caller cancelled the work
};

class FatalError : public std::runtime_error {
public:
    explicit FatalError(const std::string& message, ErrorKind kind = ErrorKind::Other)
        : std::runtime_error(message)
        , kind_(kind)
    {
    }
    ErrorKind kind() const { return kind_; }
    // Message followed by " (result was XXXX)" with the loader's status bytes in hex.
    static FatalError WithResult(
        const std::string& message, const QByteArray& result, ErrorKind kind = ErrorKind::Other);

private:
    ErrorKind kind_;
};

// An operation that the current loader (ROM without stub) lacks.
class NotImplementedInROMError : public FatalError {
public:
    NotImplementedInROMError(const std::string& chipName, const std::string& function);
    // Ready message text, used where the chip family itself refuses an operation.
    explicit NotImplementedInROMError(const std::string& message)
        : FatalError(message)
    {
    }
};

// An operation that the chip family lacks.
class NotSupportedError : public FatalError {
public:
    NotSupportedError(const std::string& chipName, const std::string& function);
};

// The flasher stub was uploaded but never greeted (no answer, another packet, or bytes
// that are no packet at all): the ROM loader may still be able to do the work.
class StubStartError : public FatalError {
public:
    explicit StubStartError(const std::string& message)
        : FatalError(message, ErrorKind::StubDidNotStart)
    {
    }
};

// Bytes on the line that are no loader packet: noise, or a chip that reset and prints
// its boot text.
class InvalidPacketError : public FatalError {
public:
    explicit InvalidPacketError(const std::string& message)
        : FatalError(message)
    {
    }
};

// A write stopped by its cancel token (the desktop's Abort, a signal) before it was
// complete; the message says what the flash now holds, range by range.
class InterruptedWriteError : public FatalError {
public:
    explicit InterruptedWriteError(const std::string& message)
        : FatalError(message, ErrorKind::Cancelled)
    {
    }
};

// Errors of the serial facility: opening, configuring, reading or writing a port.
class SerialError : public std::runtime_error {
public:
    explicit SerialError(const std::string& message, ErrorKind kind = ErrorKind::Port)
        : std::runtime_error(message)
        , kind_(kind)
    {
    }
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

} // namespace romflash
