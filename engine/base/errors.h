#pragma once
// Error types of the engine. FatalError is the engine's own failure; SerialError
// comes from the serial facility and is deliberately a separate type so callers can
// tell a broken adapter from a chip that answered badly.
#include <QByteArray>
#include <stdexcept>
#include <string>

namespace romflash {

class FatalError : public std::runtime_error {
public:
    explicit FatalError(const std::string& message)
        : std::runtime_error(message)
    {
    }
    // Message followed by " (result was XXXX)" with the loader's status bytes in hex.
    static FatalError WithResult(const std::string& message, const QByteArray& result);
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
        : FatalError(message)
    {
    }
};

// Errors of the serial facility: opening, configuring, reading or writing a port.
class SerialError : public std::runtime_error {
public:
    explicit SerialError(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

} // namespace romflash
