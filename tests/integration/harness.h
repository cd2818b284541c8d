#pragma once
// Runs the real programs: the device simulator as a peer, romflash as a user would.
#include "devsim_process.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <string>

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Whether `text` holds `part`; EXPECT_HAS shows the whole text when it does not.
inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
#define EXPECT_HAS(text, part) EXPECT_TRUE(contains(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

// Runs romflash with the arguments; waits up to `timeoutMs`.
RunResult runRomflash(const QStringList& args, int timeoutMs = 120000, const QStringList& extraEnv = {});

// The shared launcher (tests/support); the integration tests call it DevSim.
using DevSim = testsupport::DevsimProcess;

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);
// Asks the firmware console on the simulator's pty for its address, again until it
// answers (the firmware may still be booting); returns all it said.
std::string askConsole(const QString& pty);
// Firmware-like bytes: code-ish repetition mixed with noise, so compression does work.
QByteArray firmwareLike(int size, quint32 seed);
// Flash contents that are neither erased nor zero, and differ from sector to sector:
// a write that skips its erase or spills over shows against them. Nor do they repeat at
// any power-of-two stride, which would read as a flash smaller than its ID claims.
QByteArray patternFlash(int size);
// A version 1 ESP8266 image with the given segments (address, data) and entry point.
QByteArray makeEsp8266Image(const std::vector<std::pair<uint32_t, QByteArray>>& segments, uint32_t entry,
    uint8_t flashMode = 0, uint8_t sizeFreq = 0);

// What a stopped write says the flash holds ("Interrupted: ..." or "... The flash now
// holds: ..."), checked against the flash itself: "written" ranges hold the new bytes,
// "erased" ones 0xFF, "erased or partly written" ones a mix of old, new and 0xFF bytes,
// and everything else is as it was.
struct FlashClaims {
    struct Range {
        uint32_t from, to; // inclusive
        std::string state;
    };
    std::vector<Range> ranges;
    bool parsed = false;
};
// The claims of the line part after `lead`.
FlashClaims claimsOf(const std::string& out, const std::string& lead);
// Checks every byte of `after` against the claims; `wanted` is the flash a completed
// write would have left.
void expectFlashAsClaimed(
    const FlashClaims& claims, const QByteArray& before, const QByteArray& wanted, const QByteArray& after);
QByteArray overlaid(QByteArray flash, uint32_t address, const QByteArray& data);
