// The ESP8266 stub as shipped: the committed record, and (with the cross
// compiler present) a fresh build of it checked for reproducibility,
// placement, size and the calls it makes out of itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <vector>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cross_build.h"
#include "stub_record.h"

namespace {

using stubcheck::hex8;
using stubcheck::readFile;
using stubcheck::run;

constexpr uint32_t IRAM_START = 0x40100000, IRAM_END = 0x40108000;
// User DRAM below the boot ROM's own data and stack.
constexpr uint32_t DRAM_START = 0x3FFE8000, DRAM_END = 0x3FFFC000;
// The ROM receives each RAM download block here: nothing downloaded may land in it.
constexpr uint32_t ROM_DOWNLOAD_BUF = 0x3FFFA000;
constexpr uint32_t ROM_START = 0x40000000, ROM_END = 0x40010000;
constexpr uint32_t STACK_MIN = 0x1000;

// Boot ROM functions the stub may call, as the chip fact sheet lists them.
const std::map<std::string, uint32_t> kRomFunctions = { { "SPIRead", 0x40004b1c }, { "SPIWrite", 0x40004a4c },
    { "SPIEraseSector", 0x40004a00 }, { "SPIEraseBlock", 0x400049b4 }, { "SPIEraseChip", 0x40004984 },
    { "SPIUnlock", 0x40004878 }, { "SPIParamCfg", 0x40004c2c }, { "spi_flash_attach", 0x40004644 },
    { "MD5Init", 0x40009818 }, { "MD5Update", 0x40009834 }, { "MD5Final", 0x40009900 }, { "ets_delay_us", 0x40002ecc },
    { "ets_isr_attach", 0x40000f88 }, { "ets_isr_mask", 0x40000f98 }, { "ets_isr_unmask", 0x40000fa8 },
    { "ets_wdt_disable", 0x400030f0 }, { "software_reset", 0x4000264c }, { "memcpy", 0x4000df48 },
    { "memset", 0x4000e190 }, { "memmove", 0x4000e04c }, { "memcmp", 0x4000dea8 }, { "__udivsi3", 0x4000e21c },
    { "__umodsi3", 0x4000e268 }, { "__divsi3", 0x4000dc88 }, { "__udivdi3", 0x4000d310 }, { "__umoddi3", 0x4000d770 },
    { "__divdi3", 0x4000ce60 }, { "__muldi3", 0x40000650 }, { "__umulsidi3", 0x4000dcf0 } };

TEST(StubEsp8266Record, LiesInTheSafeRangesAndFits)
{
    const stub_record& r = lumorizer_stub_esp8266;
    ASSERT_NE(r.text, nullptr);
    EXPECT_EQ(r.text_start, IRAM_START);
    EXPECT_EQ(r.text_len % 4, 0u) << "IRAM takes whole words";
    EXPECT_LE(r.text_start + r.text_len, IRAM_END);
    EXPECT_GE(r.entry, r.text_start);
    EXPECT_LT(r.entry, r.text_start + r.text_len);
    if (r.data_len) {
        EXPECT_GE(r.data_start, DRAM_START);
        EXPECT_LE(r.data_start + r.data_len, ROM_DOWNLOAD_BUF) << "downloaded data in the ROM's receive buffer";
    }
}

struct Esp8266Stub {
    static constexpr const char* kName = "esp8266";
    static constexpr const char* kWorkDir = STUB_TEST_WORK_DIR;
};

class StubEsp8266Build : public stubcheck::CrossBuild<Esp8266Stub> { };

TEST_F(StubEsp8266Build, CommittedRecordIsWhatTheSourcesBuild)
{
    std::string fresh = readFile(record_);
    std::string committed = readFile(std::string(LUMORIZER_SOURCE_DIR) + "/resources/stub_esp8266.c");
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(fresh == committed) << "resources/stub_esp8266.c is stale: rebuild it (stub/README.md)";
}

TEST_F(StubEsp8266Build, SectionsLieInIramAndUnusedDramWithRoomForTheStack)
{
    std::istringstream in(run("xtensa-lx106-elf-objdump -h '" + elf() + "'"));
    std::regex row(R"(^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+))");
    std::string line;
    std::set<std::string> seen;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, row))
            continue;
        std::string name = m[1];
        uint32_t size = uint32_t(std::stoul(m[2], nullptr, 16)), vma = uint32_t(std::stoul(m[3], nullptr, 16));
        seen.insert(name);
        if (name == ".text") {
            EXPECT_GE(vma, IRAM_START);
            EXPECT_LE(vma + size, IRAM_END);
        } else if (name == ".data") {
            // Downloaded: below the ROM's receive buffer.
            EXPECT_GE(vma, DRAM_START) << name;
            EXPECT_LE(vma + size, ROM_DOWNLOAD_BUF) << name;
        } else if (name == ".bss") {
            EXPECT_GE(vma, DRAM_START) << name;
            EXPECT_LE(vma + size, DRAM_END) << name;
        } else {
            ADD_FAILURE() << "unexpected section " << name;
        }
    }
    EXPECT_EQ(seen, (std::set<std::string> { ".text", ".data", ".bss" }));
    auto syms = symbols();
    ASSERT_TRUE(syms.count("_stack_top") && syms.count("_bss_end") && syms.count("stub_entry"));
    EXPECT_LE(syms["_stack_top"].first, DRAM_END);
    EXPECT_GE(syms["_stack_top"].first - syms["_bss_end"].first, STACK_MIN);
    EXPECT_EQ(syms["_stack_top"].first % 16, 0u);
    EXPECT_EQ(syms["stub_entry"].first, lumorizer_stub_esp8266.entry);
}

TEST_F(StubEsp8266Build, CallsOutGoOnlyToListedRomFunctions)
{
    EXPECT_EQ(run("xtensa-lx106-elf-nm -u '" + elf() + "'"), "") << "undefined symbols";

    // Every ROM-range symbol is one of the listed functions at its listed address.
    std::map<uint32_t, std::string> romByAddr;
    for (auto& [name, addr] : kRomFunctions)
        romByAddr[addr] = name;
    for (auto& [name, s] : symbols()) {
        if (s.first >= ROM_START && s.first < ROM_END) {
            auto it = kRomFunctions.find(name);
            ASSERT_NE(it, kRomFunctions.end()) << name << " is not a listed ROM function";
            EXPECT_EQ(it->second, s.first) << name;
        }
    }

    // Walk the code through its relocations, which mark exactly the real
    // call0 and l32r instructions (a linear disassembly can lose step after
    // jumps). Direct calls stay inside the stub. Every word of the literal
    // pool (what callx0 jumps through) that is a code address is ours or a
    // listed ROM function. Register addresses are loaded only in hw_regs.
    // The freshly built code (not the committed record), so that this check
    // stands on its own.
    const std::string bin = work_ + "/text.bin";
    run("xtensa-lx106-elf-objcopy -O binary -j .text '" + elf() + "' '" + bin + "'");
    const std::string textBytes = readFile(bin);
    ASSERT_FALSE(textBytes.empty());
    stub_record r {};
    r.text = reinterpret_cast<const unsigned char*>(textBytes.data());
    r.text_len = unsigned(textBytes.size());
    r.text_start = IRAM_START;
    auto syms = symbols();
    ASSERT_TRUE(syms.count("_code_start"));
    const uint32_t codeStart = syms["_code_start"].first, textEnd = r.text_start + r.text_len;
    auto word = [&](uint32_t addr) {
        const unsigned char* p = r.text + (addr - r.text_start);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    int romTargets = 0;
    for (uint32_t a = r.text_start; a < codeStart; a += 4) {
        uint32_t v = word(a);
        if (v >= ROM_START && v < 0x40400000) {
            bool ours = v >= codeStart && v < textEnd;
            bool rom = romByAddr.count(v) != 0;
            EXPECT_TRUE(ours || rom) << "literal " << hex8(v) << " at " << hex8(a)
                                     << " points to code outside the stub";
            romTargets += rom;
        }
    }
    EXPECT_GT(romTargets, 0);

    std::map<uint32_t, std::string> funcs; // start address -> name
    for (auto& [name, s] : syms)
        if ((s.second == 'T' || s.second == 't') && s.first >= codeStart && s.first < textEnd)
            funcs[s.first] = name;
    auto funcAt = [&](uint32_t pc) {
        auto it = funcs.upper_bound(pc);
        return it == funcs.begin() ? std::string("?") : std::prev(it)->second;
    };

    std::istringstream in(run("xtensa-lx106-elf-objdump -r '" + elf() + "'"));
    std::regex rel(R"(^([0-9a-f]{8})\s+R_XTENSA_SLOT0_OP\s)");
    std::string line;
    std::smatch m;
    int calls = 0, loads = 0;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, rel))
            continue;
        uint32_t pc = r.text_start + uint32_t(std::stoul(m[1], nullptr, 16));
        ASSERT_LT(pc + 3, textEnd);
        const unsigned char* p = r.text + (pc - r.text_start);
        uint32_t insn = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        if ((insn & 0x3F) == 0x05) { // call0
            int32_t off = int32_t(insn << 8) >> 14; // 18-bit signed word offset
            uint32_t target = (pc & ~3u) + uint32_t(off * 4) + 4;
            EXPECT_TRUE(target >= codeStart && target < textEnd)
                << "call0 at " << hex8(pc) << " in " << funcAt(pc) << " to " << hex8(target);
            ++calls;
        } else if ((insn & 0x0F) == 0x01) { // l32r
            uint32_t imm = insn >> 8;
            uint32_t lit = ((pc + 3) & ~3u) + ((0xFFFF0000u | imm) << 2);
            ASSERT_TRUE(lit >= r.text_start && lit < codeStart) << "l32r at " << hex8(pc) << " outside the pool";
            uint32_t v = word(lit);
            std::string f = funcAt(pc);
            bool reg = (v >= 0x60000000 && v < 0x60002000) || (v >= 0x3FF00000 && v < 0x3FF40000);
            EXPECT_TRUE(!reg || f.rfind("hw_", 0) == 0) << "register " << hex8(v) << " used in " << f;
            ++loads;
        }
    }
    EXPECT_GT(calls, 10);
    EXPECT_GT(loads, 10);

    // Cross-check the list with the fact sheet.
    std::string facts = readFile(std::string(LUMORIZER_SOURCE_DIR) + "/docs/chip-facts.md");
    ASSERT_FALSE(facts.empty()) << "docs/chip-facts.md is missing";
    std::istringstream fl(facts);
    std::vector<std::string> lines;
    while (std::getline(fl, line))
        lines.push_back(line);
    for (auto& [name, addr] : kRomFunctions) {
        bool found = false;
        for (auto& l : lines)
            if (l.find(name) != std::string::npos && l.find(hex8(addr)) != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << name << " at " << hex8(addr) << " is not in chip-facts.md";
    }
}

} // namespace
