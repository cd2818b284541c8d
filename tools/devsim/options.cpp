/*
 * Turns the command line of devsim into one Options value, or into an error text and no value. A
 * first pass looks only for a help request; a second walks the arguments from left to right, with
 * small parsers that check one value each and store it. Checks that involve more than one option
 * wait until the walk is over, so options may come in any order. Some of those late steps also
 * change the result: they fill in the crystal, take the size from the flash part and add the
 * part's QE bit, so their order matters. Parsing stops at the first error.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace devsim {

// The adjacent literals join into one string. Square brackets mark what may be left out, and "..."
// marks --efuse and --reg, which add an entry each time they are given.
const char* const kUsage
    = "usage: devsim [--chip esp8266|esp8285|esp32] --flash FILE [--flash-size 4MB] "
      "[--mac AA:BB:CC:DD:EE:FF] [--crystal 26|40] [--efuse N=VALUE]... [--reg ADDR=VALUE]... "
      "[--pty] [--rfc2217 PORT] [--pace] [--ip A.B.C.D] [--console-log FILE]\n"
      "       [--fault-seed N] [--drop-rate R] [--corrupt-rate R] [--fault-after N] "
      "[--stall-after N --stall-ms T] [--close-after N] [--reset-during-write K] "
      "[--flash-id 0xXXXXXX] [--fail-command OP[:N[+|*K]]] [--stub-lacks OP] [--max-baud N]\n"
      "       [--flash-part NAME] [--flash-status 0xSR2SR1] [--flash-protect | --flash-protect-locked] "
      "[--flash-qe] [--flash-trace FILE] [--flash-array-size SIZE]\n"
      "       [--flash-timing typical|max]\n"
      "       [--mem-end-delay MS] [--greeting-delay MS] [--sync-drop N] [--strap-latch-ms MS] "
      "[--control-latency-ms MS] [--stub-fails] [--flash-read-fail ADDR] [--stats FILE]\n"
      "       [--emulate [--emu-dir DIR] [--qemu PATH] [--emu-counts FILE]]\n"
      "       devsim -h | --help\n";

// Names match exactly, including case, so "4mb" or "4M" gives 0. No entry has size 0, which lets
// callers use 0 as the sign of an unknown name.
uint32_t flashSizeFromName(const std::string& name)
{
    static const struct {
        const char* name;
        uint32_t size;
    } sizes[] = { { "256KB", 256u << 10 }, { "512KB", 512u << 10 }, { "1MB", 1u << 20 }, { "2MB", 2u << 20 },
        { "4MB", 4u << 20 }, { "8MB", 8u << 20 }, { "16MB", 16u << 20 } };
    for (const auto& s : sizes)
        if (name == s.name)
            return s.size;
    return 0;
}

namespace {

bool parseMac(const std::string& text, std::array<uint8_t, 6>& mac)
{
    // The final %c converts only if text is left after the sixth byte, which makes the count 7 and
    // fails the test. The length test demands two characters per byte, so "1:2:3:4:5:6" is refused
    // although sscanf could read it.
    unsigned v[6];
    char tail;
    if (text.size() != 17
        || std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = uint8_t(v[i]);
    return true;
}

// Accepts text that is a number from end to end and fits 32 bits; `out` keeps its old value on
// failure. Base 0 lets the prefix choose the radix: "0x10" is 16, "10" is 10 and "010" is octal 8.
bool parseNumber(const std::string& text, uint32_t& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so an older
    // error would otherwise be taken for one of this call.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // `*end` catches trailing text such as "12k". The sign needs its own test because strtoull
    // accepts a minus and wraps the result: "-18446744073709551615" would come out as 1.
    if (*end || errno || v > 0xFFFFFFFFull || text[0] == '-')
        return false;
    out = uint32_t(v);
    return true;
}

// "KEY=VALUE", both numbers (decimal or 0x-prefixed hex).
bool parseAssignment(const std::string& text, uint32_t& key, uint32_t& value)
{
    // The split is at the first '='. In "3=0x10" the key is 3 and the value 16; a second '=' would
    // stay in the value part and fail there. When only the value is bad, `key` has already been
    // written.
    size_t eq = text.find('=');
    return eq != std::string::npos && parseNumber(text.substr(0, eq), key) && parseNumber(text.substr(eq + 1), value);
}

bool parseRate(const std::string& text, double& out)
{
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // An empty text leaves `end` on the terminator just as a full parse does, so it is tested
    // separately. The range is written as a negated "inside" test so that NaN, for which both
    // comparisons are false, is refused too.
    if (text.empty() || *end || !(v >= 0.0 && v <= 1.0))
        return false;
    out = v;
    return true;
}

bool parseIp(const std::string& text)
{
    unsigned a, b, c, d;
    char tail;
    // The count must be exactly 4: fewer means a missing part, 5 means trailing text. It is tested
    // first, so a to d are compared only once all of them have been assigned.
    return std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256
        && d < 256;
}

} // namespace

std::optional<Options> parseOptions(int argc, char** argv, std::string& error)
{
    Options o;
    // Help wins over errors elsewhere on the line, and also when it stands where another option
    // expects its value, as in "--flash -h". The result then holds defaults that passed none of
    // the checks below, so the caller must look at `help` first.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
            return o;
        }
    }
    // These flags record what the user typed where the stored value cannot tell: a flash size of
    // 4MB may be the default or a request. They are evaluated after the loop, when the chip and
    // the flash part are final.
    bool crystalGiven = false;
    bool stallMsGiven = false;
    bool sizeGiven = false;
    bool qe = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like, even one that starts with "--", and
        // moves `i` past it so the loop does not see it as an option. On failure it has already
        // filled `error`, so callers just return.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--pty") {
            o.pty = true;
        } else if (a == "--pace") {
            o.chip.pace = true;
        } else if (a == "--stub-fails") {
            o.chip.stubFails = true;
        } else if (a == "--flash-read-fail") {
            if (!value(v))
                return std::nullopt;
            uint32_t n = 0;
            if (!parseNumber(v, n)) {
                error = "bad --flash-read-fail address '" + v + "'";
                return std::nullopt;
            }
            o.chip.flashReadFail = n;
        } else if (a == "--chip") {
            if (!value(v))
                return std::nullopt;
            if (v == "esp8266")
                o.chip.variant = Variant::ESP8266;
            else if (v == "esp8285")
                o.chip.variant = Variant::ESP8285;
            else if (v == "esp32")
                o.chip.variant = Variant::ESP32;
            else {
                error = "unknown chip '" + v + "' (esp8266, esp8285 or esp32)";
                return std::nullopt;
            }
        } else if (a == "--flash") {
            if (!value(o.flashPath))
                return std::nullopt;
        } else if (a == "--flash-part") {
            if (!value(v))
                return std::nullopt;
            // A null result must not survive this branch, since the code after the loop
            // dereferences the pointer without a test.
            o.flashPart = findFlashPart(v);
            if (!o.flashPart) {
                error = "unknown flash part '" + v + "' (";
                // Comparing addresses with the first entry puts a space before each name except
                // the first.
                for (const FlashPart& p : flashParts())
                    error += std::string(&p == &flashParts().front() ? "" : " ") + p.name;
                error += ")";
                return std::nullopt;
            }
        } else if (a == "--flash-trace") {
            if (!value(o.flashTrace))
                return std::nullopt;
        } else if (a == "--flash-status") {
            if (!value(v))
                return std::nullopt;
            uint32_t n = 0;
            if (!parseNumber(v, n) || n > 0xFFFF) {
                error = "bad --flash-status '" + v + "' (SR1 | SR2 << 8, up to 0xFFFF)";
                return std::nullopt;
            }
            // OR-ed rather than assigned, so this option and the protect options add up in any
            // order: 0x0200 together with --flash-protect gives 0x021C.
            o.chip.flashStatus |= uint16_t(n);
        } else if (a == "--flash-size") {
            if (!value(v))
                return std::nullopt;
            sizeGiven = true;
            o.flashSize = flashSizeFromName(v);
            if (!o.flashSize) {
                error = "unknown flash size '" + v + "' (256KB 512KB 1MB 2MB 4MB 8MB 16MB)";
                return std::nullopt;
            }
        } else if (a == "--flash-array-size") {
            if (!value(v))
                return std::nullopt;
            o.flashArraySize = flashSizeFromName(v);
            if (!o.flashArraySize) {
                error = "unknown flash array size '" + v + "' (256KB 512KB 1MB 2MB 4MB 8MB 16MB)";
                return std::nullopt;
            }
        } else if (a == "--flash-timing") {
            if (!value(v))
                return std::nullopt;
            if (v != "typical" && v != "max") {
                error = "unknown flash timing '" + v + "' (typical or max)";
                return std::nullopt;
            }
            o.flashTimingMax = v == "max";
        } else if (a == "--mac") {
            if (!value(v))
                return std::nullopt;
            if (!parseMac(v, o.chip.mac)) {
                error = "bad MAC address '" + v + "'";
                return std::nullopt;
            }
            if (o.chip.mac[0] == 0 && o.chip.mac[1] == 0 && o.chip.mac[2] == 0) {
                // The efuse OUI word cannot hold zero: it means "legacy OUI".
                error = "MAC addresses with the OUI 00:00:00 cannot be stored in the efuses";
                return std::nullopt;
            }
        } else if (a == "--crystal") {
            if (!value(v))
                return std::nullopt;
            if (v != "26" && v != "40") {
                error = "crystal must be 26 or 40";
                return std::nullopt;
            }
            // The text is "26" or "40" by now, so atoi needs no error handling.
            o.chip.crystalMHz = std::atoi(v.c_str());
            crystalGiven = true;
        } else if (a == "--efuse" || a == "--reg") {
            if (!value(v))
                return std::nullopt;
            uint32_t key = 0, val = 0;
            if (!parseAssignment(v, key, val)) {
                error = "bad " + a + " '" + v + "' (expected N=VALUE)";
                return std::nullopt;
            }
            if (a == "--efuse") {
                // The bound keeps the map to words that exist; initEfuses later lays these values
                // over the ones it derives from the MAC.
                if (key >= kEsp32EfuseWords) {
                    error = "efuse word " + std::to_string(key) + " out of range (0-"
                        + std::to_string(kEsp32EfuseWords - 1) + ")";
                    return std::nullopt;
                }
                o.chip.efuse[key] = val;
            } else {
                // Rounded down to a word address because readRegister looks presets up that way: a
                // preset for 0x1003 is stored under 0x1000. It holds until something writes that
                // word.
                o.chip.presetRegs[key & ~3u] = val;
            }
        } else if (a == "--rfc2217") {
            if (!value(v))
                return std::nullopt;
            char* end = nullptr;
            long port = std::strtol(v.c_str(), &end, 10);
            // strtol clamps a number that is too large to the limit of long, which the upper bound
            // refuses. Port 0 passes and counts as given, because the optional then holds a value.
            if (v.empty() || *end || port < 0 || port > 65535) {
                error = "bad port '" + v + "'";
                return std::nullopt;
            }
            o.rfc2217Port = uint16_t(port);
        } else if (a == "--flash-protect") {
            o.chip.flashStatus |= 0x1C; // BP0-BP2: the whole array
        } else if (a == "--flash-protect-locked") {
            o.chip.flashStatus |= 0x9C; // BP0-BP2 and SRP0, with /WP held low
            o.chip.flashWpLow = true;
        } else if (a == "--flash-qe") {
            qe = true; // where the part keeps it
        } else if (a == "--ip") {
            if (!value(v))
                return std::nullopt;
            if (!parseIp(v)) {
                error = "bad IP address '" + v + "'";
                return std::nullopt;
            }
            o.chip.ip = v;
        } else if (a == "--fault-direction") {
            if (!value(v))
                return std::nullopt;
            if (v != "to-host" && v != "to-chip" && v != "both") {
                error = "bad --fault-direction '" + v + "' (to-host, to-chip or both)";
                return std::nullopt;
            }
            // Each flag excludes only the opposite direction, so "both" sets the two of them.
            o.faultsToHost = v != "to-chip";
            o.faultsToChip = v != "to-host";
        } else if (a == "--drop-rate" || a == "--corrupt-rate") {
            if (!value(v))
                return std::nullopt;
            // The conditional selects the field itself, and parseRate writes straight into it.
            if (!parseRate(v, a == "--drop-rate" ? o.line.dropRate : o.line.corruptRate)) {
                error = "bad " + a + " '" + v + "' (a probability from 0 to 1)";
                return std::nullopt;
            }
        } else if (a == "--fault-seed" || a == "--fault-after" || a == "--stall-after" || a == "--stall-ms"
            || a == "--close-after" || a == "--reset-during-write" || a == "--flash-id" || a == "--max-baud") {
            if (!value(v))
                return std::nullopt;
            uint32_t n = 0;
            if (!parseNumber(v, n)) {
                error = "bad " + a + " '" + v + "' (expected a number)";
                return std::nullopt;
            }
            if (a == "--fault-seed") {
                o.line.seed = n;
            } else if (a == "--fault-after") {
                o.line.after = n;
            } else if (a == "--stall-after") {
                o.line.stallAfter = n;
            } else if (a == "--stall-ms") {
                // Dividing by 1000.0 keeps the fraction: 250 ms becomes 0.25 s, where an integer
                // division would give 0.
                o.line.stallSeconds = n / 1000.0;
                stallMsGiven = true;
            } else if (a == "--close-after") {
                o.line.closeAfter = n;
            } else if (a == "--max-baud") {
                // This also refuses 0, which in Options stands for no limit; leaving the option
                // out is the way to get that.
                if (n < 300) {
                    error = "--max-baud takes a line rate of at least 300";
                    return std::nullopt;
                }
                o.maxBaud = n;
            } else if (a == "--reset-during-write") {
                // Zero in this field means no reset was requested, as the --emulate check below
                // relies on.
                if (n == 0) {
                    error = "--reset-during-write counts flash data blocks from 1";
                    return std::nullopt;
                }
                o.chip.resetDuringWrite = n;
            } else {
                // The last branch takes whatever name is left, here --flash-id. A name added to
                // the outer condition needs its own branch above, or its number would be stored as
                // the flash ID.
                if (n > 0xFFFFFF) {
                    error = "--flash-id takes a 24-bit JEDEC ID";
                    return std::nullopt;
                }
                o.chip.flashId = n;
            }
        } else if (a == "--mem-end-delay" || a == "--greeting-delay" || a == "--sync-drop" || a == "--strap-latch-ms"
            || a == "--control-latency-ms") {
            if (!value(v))
                return std::nullopt;
            uint32_t n = 0;
            if (!parseNumber(v, n) || n > 60000) {
                error = "bad " + a + " '" + v + "' (expected a number up to 60000)";
                return std::nullopt;
            }
            // --sync-drop comes last because its range test is itself a link of the chain; a new
            // delay option must go before it.
            if (a == "--mem-end-delay")
                o.chip.memEndDelay = n / 1000.0;
            else if (a == "--greeting-delay")
                o.chip.greetingDelay = n / 1000.0;
            else if (a == "--strap-latch-ms")
                o.chip.strapLatch = n / 1000.0;
            else if (a == "--control-latency-ms")
                o.chip.controlLatency = n / 1000.0;
            else if (n < 1 || n > 8) {
                error = "--sync-drop names one of the eight answers (1 to 8)";
                return std::nullopt;
            } else
                o.chip.syncDrop = n;
        } else if (a == "--fail-command") {
            if (!value(v))
                return std::nullopt;
            // The suffixes are cut off `v` step by step, so the error message needs this copy of
            // the whole text.
            const std::string given = v;
            const bool onward = v.size() > 1 && v.back() == '+';
            if (onward)
                v.pop_back();
            // Without suffixes the first matching command fails, once. "0x03:2*3" is taken apart
            // from the right: times 3, then nth 2, then op 3. "0x03:5+" gives nth 5 with onward
            // set.
            uint32_t op = 0, nth = 1, times = 1;
            const size_t star = v.find('*');
            const bool counted = star != std::string::npos;
            if (counted) {
                // parseNumber leaves `times` at 1 on failure, which would pass as valid. Forcing
                // it to 0 lets the combined test below refuse "3:1*x" as well as "3:1*0".
                if (!parseNumber(v.substr(star + 1), times) || times == 0)
                    times = 0;
                v = v.substr(0, star);
            }
            size_t colon = v.find(':');
            // Without a colon, substr takes the whole text as the opcode. Both suffixes need an
            // explicit N, so "3+" and "3*2" are refused, and they exclude each other, so "3:1*2+"
            // is too.
            if (!parseNumber(v.substr(0, colon), op) || op > 0xFF || ((onward || counted) && colon == std::string::npos)
                || (onward && counted) || times == 0
                || (colon != std::string::npos && (!parseNumber(v.substr(colon + 1), nth) || nth == 0))) {
                error = "bad --fail-command '" + given + "' (expected OP, OP:N, OP:N+ or OP:N*K, N and K from 1)";
                return std::nullopt;
            }
            // Stored as a signed int because a negative value means no command was chosen; opcode
            // 0 is a valid choice.
            o.chip.failOp = int(op);
            o.chip.failNth = nth;
            o.chip.failOnward = onward;
            o.chip.failTimes = times;
        } else if (a == "--stub-lacks") {
            uint32_t op = 0;
            if (!value(v))
                return std::nullopt;
            if (!parseNumber(v, op) || op > 0xFF) {
                error = "bad --stub-lacks '" + v + "' (expected an opcode)";
                return std::nullopt;
            }
            o.chip.stubLacksOp = int(op);
        } else if (a == "--console-log") {
            if (!value(o.consoleLog))
                return std::nullopt;
        } else if (a == "--emulate") {
            o.chip.emulator.enabled = true;
        } else if (a == "--emu-dir") {
            if (!value(o.chip.emulator.dir))
                return std::nullopt;
        } else if (a == "--qemu") {
            if (!value(o.chip.emulator.qemu))
                return std::nullopt;
        } else if (a == "--stats") {
            if (!value(o.chip.statsFile))
                return std::nullopt;
        } else if (a == "--emu-counts") {
            if (!value(o.chip.emulator.countsFile))
                return std::nullopt;
        } else {
            error = "unknown argument '" + a + "'";
            return std::nullopt;
        }
    }
    if (o.chip.variant == Variant::ESP32 && !crystalGiven)
        o.chip.crystalMHz = 40; // the usual ESP32 module crystal
    if (!o.chip.efuse.empty() && o.chip.variant != Variant::ESP32) {
        error = "--efuse applies to --chip esp32 only";
        return std::nullopt;
    }
    // Both or neither: --stall-ms 500 alone would give a length with no point to start from.
    if (bool(o.line.stallAfter) != stallMsGiven) {
        error = "--stall-after and --stall-ms go together";
        return std::nullopt;
    }
    if (o.chip.emulator.enabled && o.chip.variant == Variant::ESP32) {
        error = "--emulate runs the ESP8266 stub only";
        return std::nullopt;
    }
    if (o.chip.emulator.enabled && (o.chip.failOp >= 0 || o.chip.resetDuringWrite || o.chip.stubLacksOp >= 0)) {
        error = "--emulate does not combine with --fail-command, --reset-during-write or --stub-lacks";
        return std::nullopt;
    }
    if (o.flashPath.empty()) {
        error = "--flash FILE is required";
        return std::nullopt;
    }
    if (!o.pty && !o.rfc2217Port) {
        error = "nothing to serve: give --pty and/or --rfc2217 PORT";
        return std::nullopt;
    }
    // A part with size 0 fixes no capacity, so --flash-size or its 4MB default stands. Otherwise
    // the part decides, and an explicit size is accepted only if it is equal.
    if (o.flashPart->size) {
        if (sizeGiven && o.flashSize != o.flashPart->size) {
            error = std::string("flash part ") + o.flashPart->name + " holds " + std::to_string(o.flashPart->size >> 20)
                + "MB, not what --flash-size says";
            return std::nullopt;
        }
        o.flashSize = o.flashPart->size;
    }
    // Must follow the step above, which may have changed the size: a 2MB part refuses a 4MB array
    // even though the default size is 4MB. An array equal to the size is allowed.
    if (o.flashArraySize && o.flashArraySize > o.flashSize) {
        error = "--flash-array-size is larger than the flash size";
        return std::nullopt;
    }
    if (o.flashArraySize && o.chip.emulator.enabled) {
        // The emulated stub writes the flash file itself, past devsim's address wrap.
        error = "--emulate does not combine with --flash-array-size";
        return std::nullopt;
    }
    // The bit's position depends on the part, and --flash-part may come after --flash-qe, so it
    // can be added only now. The OR keeps status bits set by other options.
    if (qe)
        o.chip.flashStatus |= o.flashPart->qeBit;
    return o;
}

} // namespace devsim
