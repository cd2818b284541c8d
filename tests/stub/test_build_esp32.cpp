// The ESP32 stub as shipped: the committed record, and (with the ESP8266 cross
// compiler, which builds it) a fresh build checked for reproducibility,
// placement, the instructions it is made of, and the ways it leaves itself:
// windowed calls into listed ROM functions, through one hand-encoded call.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cross_build.h"
#include "stub_record.h"

namespace {

using stubcheck::hex8;
using stubcheck::readFile;
using stubcheck::run;

// IRAM above the vector area, DRAM below the ROM's data (0x3FFE0000..).
constexpr uint32_t IRAM_START = 0x40080400, IRAM_END = 0x40090000;
constexpr uint32_t DRAM_START = 0x3FFC0000, DRAM_END = 0x3FFE0000;
constexpr uint32_t ROM_START = 0x40000000, ROM_END = 0x40070000;
constexpr uint32_t ROM_DATA_START = 0x3FFAE000, ROM_DATA_END = 0x3FFAE6E0;
constexpr uint32_t STACK_MIN = 0x2000;

struct RomEntry {
    uint32_t addr;
    const char* factKey; // how the chip fact sheet names it on the address's line
};

// ROM entry points (and the one ROM data object) the stub may use, as the
// chip fact sheet lists them.
const std::map<std::string, RomEntry> kRom = {
    { "esp_rom_spiflash_read", { 0x40062ed8, "esp_rom_spiflash_read" } },
    { "esp_rom_spiflash_write", { 0x40062d50, "esp_rom_spiflash_write" } },
    { "esp_rom_spiflash_erase_sector", { 0x40062ccc, "esp_rom_spiflash_erase_sector" } },
    { "esp_rom_spiflash_erase_block", { 0x40062c4c, "_block" } },
    { "esp_rom_spiflash_erase_chip", { 0x40062c14, "_chip" } },
    { "esp_rom_spiflash_attach", { 0x40062a6c, "esp_rom_spiflash_attach" } },
    { "esp_rom_spiflash_config_param", { 0x40063238, "esp_rom_spiflash_config_param" } },
    { "ets_efuse_get_spiconfig", { 0x40008658, "ets_efuse_get_spiconfig" } },
    { "ets_delay_us", { 0x40008534, "ets_delay_us" } },
    { "software_reset", { 0x4000824c, "software_reset" } },
};

// Instructions of the Xtensa base set and of the options both the ESP8266's
// LX106 and the ESP32's LX6 have (code density, 16- and 32-bit multiply).
// Anything else the compiler emitted would need checking against the ESP32.
const std::set<std::string> kSharedInstructions = { "abs", "add", "add.n", "addi", "addi.n", "addmi", "addx2", "addx4",
    "addx8", "and", "ball", "bany", "bbc", "bbci", "bbs", "bbsi", "beq", "beqi", "beqz", "beqz.n", "bge", "bgei",
    "bgeu", "bgeui", "bgez", "blt", "blti", "bltu", "bltui", "bltz", "bnall", "bne", "bnei", "bnez", "bnez.n", "bnone",
    "call0", "callx0", "dsync", "esync", "extui", "extw", "isync", "j", "jx", "l16si", "l16ui", "l32i", "l32i.n",
    "l32r", "l8ui", "memw", "mov", "mov.n", "moveqz", "movgez", "movi", "movi.n", "movltz", "movnez", "mul16s",
    "mul16u", "mull", "neg", "nop", "nop.n", "or", "ret", "ret.n", "rsil", "rsr", "rsync", "s16i", "s32i", "s32i.n",
    "s8i", "sll", "slli", "sra", "srai", "src", "srl", "srli", "ssa8b", "ssa8l", "ssai", "ssl", "ssr", "sub", "subx2",
    "subx4", "subx8", "wsr", "xor", "xsr" };

TEST(StubEsp32Record, LiesInTheSafeRangesAndFits)
{
    const stub_record& r = lumorizer_stub_esp32;
    ASSERT_NE(r.text, nullptr);
    EXPECT_EQ(r.text_start, IRAM_START);
    EXPECT_EQ(r.text_len % 4, 0u) << "IRAM takes whole words";
    EXPECT_LE(r.text_start + r.text_len, IRAM_END);
    EXPECT_GE(r.entry, r.text_start);
    EXPECT_LT(r.entry, r.text_start + r.text_len);
    ASSERT_NE(r.data, nullptr) << "tables the code reads bytewise must be in DRAM";
    EXPECT_GE(r.data_start, DRAM_START);
    EXPECT_LE(r.data_start + r.data_len, DRAM_END);
}

struct Esp32Stub {
    static constexpr const char* kName = "esp32";
    static constexpr const char* kWorkDir = STUB_TEST_WORK_DIR_ESP32;
};

class StubEsp32Build : public stubcheck::CrossBuild<Esp32Stub> {
protected:
    // The freshly linked code bytes (not the committed record).
    static std::string text()
    {
        const std::string bin = work_ + "/text.bin";
        run("xtensa-lx106-elf-objcopy -O binary -j .text '" + elf() + "' '" + bin + "'");
        return readFile(bin);
    }

    // Bytes of an instruction as the cross assembler encodes it.
    static std::string assemble(const std::string& insn)
    {
        const std::string src = work_ + "/probe.S", obj = work_ + "/probe.o", bin = work_ + "/probe.bin";
        std::ofstream(src) << "\t.text\n\t" << insn << "\n";
        run("xtensa-lx106-elf-gcc -c '" + src + "' -o '" + obj + "' && xtensa-lx106-elf-objcopy -O binary -j .text '"
            + obj + "' '" + bin + "'");
        return readFile(bin);
    }
};

TEST_F(StubEsp32Build, CommittedRecordIsWhatTheSourcesBuild)
{
    std::string fresh = readFile(record_);
    std::string committed = readFile(std::string(LUMORIZER_SOURCE_DIR) + "/resources/stub_esp32.c");
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(fresh == committed) << "resources/stub_esp32.c is stale: rebuild it (stub/README.md)";
}

TEST_F(StubEsp32Build, SectionsLieInIramAndUnusedDramWithRoomForTheStack)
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
        } else if (name == ".data" || name == ".bss") {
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
    EXPECT_EQ(syms["stub_entry"].first, lumorizer_stub_esp32.entry);
}

// What the compiler emitted (its assembler output, kept by the build) uses
// only instructions the ESP32 has too, and no indirect calls: the only way out
// of the stub is entry.S's windowed call.
TEST_F(StubEsp32Build, CodeUsesSharedInstructionsAndNoIndirectCalls)
{
    std::istringstream ls(run("ls '" + work_ + "'"));
    std::string name;
    std::regex insn(R"(^\s+([a-z][a-z0-9.]*)\s)");
    int units = 0, instructions = 0;
    std::map<std::string, int> callx0ByUnit;
    while (std::getline(ls, name)) {
        if (name.size() < 3 || name.compare(name.size() - 2, 2, ".s") != 0)
            continue;
        ++units;
        std::istringstream src(readFile(work_ + "/" + name));
        std::string line;
        std::smatch m;
        while (std::getline(src, line)) {
            if (!std::regex_search(line, m, insn))
                continue;
            std::string op = m[1];
            ++instructions;
            EXPECT_TRUE(kSharedInstructions.count(op)) << op << " in " << name << ": " << line;
            if (op == "callx0")
                callx0ByUnit[name]++;
        }
    }
    EXPECT_GE(units, 8) << "assembler output of every unit";
    EXPECT_GT(instructions, 2000);
    ASSERT_EQ(callx0ByUnit.size(), 1u);
    EXPECT_NE(callx0ByUnit.begin()->first.find("entry"), std::string::npos);
    EXPECT_EQ(callx0ByUnit.begin()->second, 1) << "only the jump to stub_main";
}

// The register-window instructions the LX106 assembler does not know are
// emitted as bytes: they must be the assembler's own encodings of the known
// forms with only the documented fields changed.
TEST_F(StubEsp32Build, HandEncodedWindowInstructionsMatchTheAssembler)
{
    std::string callx0 = assemble("callx0 a2"), wsrSar = assemble("wsr a0, sar");
    ASSERT_EQ(callx0.size(), 3u);
    ASSERT_EQ(wsrSar.size(), 3u);
    std::string callx4 = callx0;
    callx4[0] = char(uint8_t(callx4[0]) | 0x10); // n field (bits 5:4): 1 = CALLX4
    std::string wsrWindowBase = wsrSar, wsrWindowStart = wsrSar;
    wsrWindowBase[1] = char(72); // special register number in bits 15:8
    wsrWindowStart[1] = char(73);

    const std::string code = text();
    auto syms = symbols();
    ASSERT_TRUE(syms.count("rom_call_site") && syms.count("stub_entry") && syms.count("rom_call"));
    const uint32_t base = IRAM_START;
    EXPECT_EQ(code.substr(syms["rom_call_site"].first - base, 3), callx4);
    std::string entry = code.substr(syms["stub_entry"].first - base, 48);
    size_t wb = entry.find(wsrWindowBase), ws = entry.find(wsrWindowStart);
    ASSERT_NE(wb, std::string::npos);
    ASSERT_NE(ws, std::string::npos);
    EXPECT_LT(wb, ws) << "WINDOWSTART is set in the new window";
}

TEST_F(StubEsp32Build, RomIsReachedOnlyAtListedAddresses)
{
    EXPECT_EQ(run("xtensa-lx106-elf-nm -u '" + elf() + "'"), "") << "undefined symbols";

    std::map<uint32_t, std::string> romByAddr;
    for (auto& [name, e] : kRom)
        romByAddr[e.addr] = name;
    auto syms = symbols();
    for (auto& [name, s] : syms) {
        bool inRom
            = (s.first >= ROM_START && s.first < ROM_END) || (s.first >= ROM_DATA_START && s.first < ROM_DATA_END);
        if (!inRom)
            continue;
        auto it = kRom.find(name);
        ASSERT_NE(it, kRom.end()) << name << " is not a listed ROM entry";
        EXPECT_EQ(it->second.addr, s.first) << name;
    }

    // Every code address in the literal pool is ours or a listed ROM entry;
    // direct calls stay inside the stub; register addresses are loaded only
    // by hw_ functions. Relocations mark the real call0 and l32r instructions.
    const std::string bytes = text();
    ASSERT_FALSE(bytes.empty());
    const uint32_t textStart = IRAM_START, textEnd = textStart + uint32_t(bytes.size());
    ASSERT_TRUE(syms.count("_code_start"));
    const uint32_t codeStart = syms["_code_start"].first;
    auto word = [&](uint32_t addr) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + (addr - textStart);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    std::set<std::string> romUsed;
    for (uint32_t a = textStart; a < codeStart; a += 4) {
        uint32_t v = word(a);
        if ((v >= ROM_START && v < 0x40400000) || (v >= ROM_DATA_START && v < ROM_DATA_END)) {
            bool ours = v >= codeStart && v < textEnd;
            auto rom = romByAddr.find(v);
            EXPECT_TRUE(ours || rom != romByAddr.end()) << "literal " << hex8(v) << " at " << hex8(a);
            if (rom != romByAddr.end())
                romUsed.insert(rom->second);
        }
    }
    EXPECT_EQ(romUsed.size(), kRom.size()) << "every listed entry is used (else drop it from the list)";

    std::map<uint32_t, std::string> funcs;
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
        uint32_t pc = textStart + uint32_t(std::stoul(m[1], nullptr, 16));
        ASSERT_LT(pc + 3, textEnd);
        uint32_t insn = word(pc) & 0xFFFFFF;
        if ((insn & 0x3F) == 0x05) { // call0
            int32_t off = int32_t(insn << 8) >> 14;
            uint32_t target = (pc & ~3u) + uint32_t(off * 4) + 4;
            EXPECT_TRUE(target >= codeStart && target < textEnd)
                << "call0 at " << hex8(pc) << " in " << funcAt(pc) << " to " << hex8(target);
            ++calls;
        } else if ((insn & 0x0F) == 0x01) { // l32r
            uint32_t lit = ((pc + 3) & ~3u) + ((0xFFFF0000u | (insn >> 8)) << 2);
            ASSERT_TRUE(lit >= textStart && lit < codeStart) << "l32r at " << hex8(pc) << " outside the pool";
            uint32_t v = word(lit);
            std::string f = funcAt(pc);
            bool reg = (v >= 0x3FF00000 && v < 0x3FF80000) || (v >= 0x60000000 && v < 0x60040000);
            EXPECT_TRUE(!reg || f.rfind("hw_", 0) == 0) << "register " << hex8(v) << " used in " << f;
            ++loads;
        }
    }
    EXPECT_GT(calls, 10);
    EXPECT_GT(loads, 10);

    std::string facts = readFile(std::string(LUMORIZER_SOURCE_DIR) + "/docs/chip-facts.md");
    ASSERT_FALSE(facts.empty()) << "docs/chip-facts.md is missing";
    std::istringstream fl(facts);
    std::vector<std::string> lines;
    while (std::getline(fl, line))
        lines.push_back(line);
    for (auto& [name, e] : kRom) {
        bool found = false;
        for (auto& l : lines)
            if (l.find(e.factKey) != std::string::npos && l.find(hex8(e.addr)) != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << name << " at " << hex8(e.addr) << " is not in chip-facts.md";
    }
}

} // namespace
