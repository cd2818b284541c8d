#pragma once
// Robustness checks over untrusted bytes, shared by the libFuzzer targets (fuzz/targets)
// and by the regression test that replays saved inputs in the normal build
// (tests/fuzz_regressions).
//
// Each check feeds the bytes to one input path of the program and asserts what must
// hold for any input: which errors may leave it, and properties of a result (round
// trips, agreement with an independent model). A broken property throws
// InvariantViolation; any exception other than the ones the check allows also escapes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzzcheck {

class InvariantViolation : public std::logic_error {
public:
    explicit InvariantViolation(const std::string& what)
        : std::logic_error(what)
    {
    }
};

// Silences the engine's console and error stream (call once per process).
void quiet_console();

// The serial link: SLIP frames from a scripted port answering commands.
void check_slip_command(const uint8_t* data, size_t size);
// LoadFirmwareImage on all three formats, with a save/reload round trip.
void check_firmware_image(const uint8_t* data, size_t size);
// The ELF reader on bytes in memory.
void check_elf_reader(const uint8_t* data, size_t size);
// elf2image on a fuzzed ELF file, writing into a temporary directory.
void check_elf2image(const uint8_t* data, size_t size);
// The shell-like word splitter of @file arguments.
void check_shell_words(const uint8_t* data, size_t size);
// Numeric syntax and the option value conversions.
void check_conversions(const uint8_t* data, size_t size);
// The whole command-line parser on fuzzed argument lists.
void check_parse_args(const uint8_t* data, size_t size);
// The flasher stub's core (host build) under a fuzzed script of host actions.
void check_stub_core(const uint8_t* data, size_t size);
// The desktop program's firmware feed parser.
void check_feed(const uint8_t* data, size_t size);

struct CheckEntry {
    const char* name; // the directory name under fuzz/corpus and fuzz/regressions
    void (*fn)(const uint8_t*, size_t);
};
// The engine's checks (the feed check lives with the desktop program's code).
const std::vector<CheckEntry>& engine_checks();

} // namespace fuzzcheck

#define FUZZ_REQUIRE(cond, ...)                                                                                        \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            throw ::fuzzcheck::InvariantViolation(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": "          \
                + ::fuzzcheck::detail::describe(#cond, ##__VA_ARGS__));                                                \
    } while (0)

namespace fuzzcheck::detail {
inline std::string describe(const char* cond)
{
    return std::string("failed: ") + cond;
}
inline std::string describe(const char* cond, const std::string& extra)
{
    return std::string("failed: ") + cond + " (" + extra + ")";
}
} // namespace fuzzcheck::detail
