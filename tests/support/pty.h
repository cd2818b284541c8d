#pragma once
// A pseudo-terminal pair for tests: the test keeps the master side and plays the
// device (or the terminal), the code under test opens the slave by its path, as it
// would open a USB serial adapter.
#include <QByteArray>
#include <cstddef>
#include <string>

namespace testsupport {

class Pty {
public:
    struct Options {
        // Sets the line raw (no echo, no line editing, no CR/NL mapping) before the code
        // under test opens it, for peers that read the bytes before the port's own
        // settings are applied.
        bool raw = false;
        // Holds the slave open for the pair's whole life, so the master never sees a
        // hang-up while the code under test has the port closed (between two opens).
        bool keepSlaveOpen = false;
    };
    Pty()
        : Pty(Options {})
    {
    }
    explicit Pty(Options options);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slavePath() const { return slave_; }
    int master() const { return master_; }
    // Writes all of `data`; throws when the pty refuses it.
    void write(const QByteArray& data);
    // The same, but says false instead of throwing (for peers on their own thread,
    // where the other side may be gone).
    bool tryWrite(const QByteArray& data);
    // Reads until `n` bytes came or `ms` passed.
    QByteArray read(size_t n, int ms = 10000);
    void closeMaster();

private:
    int master_ = -1;
    int slaveKeeper_ = -1;
    std::string slave_;
};

} // namespace testsupport
