/*
 * Keeps a fixed table of flash parts and looks entries up in it. The table is built on first use
 * and lives until the program ends, so references and pointers into it stay valid, and callers
 * share it read-only. Lookup by name walks the rows in order, and the default is whichever row
 * comes first. Times and source texts shared by several rows are constants, so a change to one
 * reaches each row that uses it.
 */
#include "flashparts.h"

#include <strings.h>

namespace devsim {

namespace {

// Winbond W25Q32 class (F3 in docs/chip-facts.md). Maxima: block erase 2 s,
// sector erase 400 ms, page program 3 ms, chip erase 50 s.
constexpr FlashTiming kW25qTypical { 0.045, 0.150, 0.0007, 10.0, 0.010 };
// Seconds, in FlashTiming's field order: sector, block, page program, chip erase per 4 MB, status
// write.
constexpr FlashTiming kW25qMaximum { 0.400, 2.0, 0.003, 50.0, 0.015 };

constexpr const char* kW25qTimes = "W25Q32JV datasheet, AC electrical characteristics (F3)";
// For rows that borrow the W25Q32 figures, so the borrowing shows wherever the source is quoted.
constexpr const char* kInferredTimes = "inferred: W25Q32-class figures; the part's own table not at hand";

} // namespace

const std::vector<FlashPart>& flashParts()
{
    // Values go by position in FlashPart's field order, and swapping two of the four adjacent
    // bools would still compile. The JEDEC ID has the manufacturer in its low byte: 0x1640EF is
    // EF, 40, 16, and capacity 0x16 means 2^22 bytes, the 4u << 20 beside it. The QE mask covers
    // SR1 | SR2 << 8, so 0x0200 is bit 1 of SR2 and 0x0040 is bit 6 of SR1.
    static const std::vector<FlashPart> parts {
        { "w25q", 0, 0, Wrsr16::WritesBoth, true, true, false, false, 0x0200, ProtectScheme::BpTbSecCmp, kW25qTypical,
            kW25qMaximum, "inferred: Winbond manufacturer 0xEF, type 0x40, capacity from the array size",
            "W25Q32JV datasheet, status registers and Write Status Register (F3)",
            "CMP: W25Q32JV datasheet, Complement Protect (F3); the table rows as the W25Q family lays them out, "
            "not checked against the datasheet here (inferred)",
            kW25qTimes },
        { "w25q32", 0x1640EF, 4u << 20, Wrsr16::WritesBoth, true, true, false, false, 0x0200, ProtectScheme::BpTbSecCmp,
            kW25qTypical, kW25qMaximum, "W25Q32JV datasheet, Read JEDEC ID (F3)",
            "W25Q32JV datasheet, status registers and Write Status Register (F3)",
            "CMP: W25Q32JV datasheet, Complement Protect (F3); the table rows as the W25Q family lays them out, "
            "not checked against the datasheet here (inferred)",
            kW25qTimes },
        { "gd25q32", 0x1640C8, 4u << 20, Wrsr16::NotExecuted, true, true, false, false, 0x0200,
            ProtectScheme::BpTbSecCmp, kW25qTypical, kW25qMaximum,
            "GD25Q32C datasheet, contents (F2); vendor driver (F1)",
            "vendor driver: SR1 with 8-bit 0x01, SR2 with 0x31 above 16 Mbit (F1); one-byte commands, a longer "
            "0x01 is not executed (GD25Q21B/41B datasheets 7.5-7.6, F2; assumed the same on the 32C)",
            "inferred: BP4/BP3 (SEC/TB) and CMP as on the W25Q32 (F3); the GD25Q32C table not at hand",
            kInferredTimes },
        { "gd25q16", 0x1540C8, 2u << 20, Wrsr16::WritesBoth, true, false, false, true, 0x0200,
            ProtectScheme::BpTbSecCmp, kW25qTypical, kW25qMaximum,
            "inferred: GigaDevice 0xC8, type 0x40, capacity 0x15",
            "vendor driver: 16-bit 0x01 for 16 Mbit and less (F1); whether 0x31 exists: inferred (not modelled); "
            "a one-byte 0x01 clears QE and SRP1 (recalled from the GD25Q16 WRSR text, not checked here: inferred)",
            "inferred: as the W25Q family at 2 MB (F3); the GD25Q16 table not at hand", kInferredTimes },
        { "mx25l3206e", 0x1620C2, 4u << 20, Wrsr16::SecondByteIgnored, false, false, false, false, 0x0040,
            ProtectScheme::Bp4Top, kW25qTypical, kW25qMaximum, "inferred: Macronix 0xC2, type 0x20, capacity 0x16",
            "inferred: one status register, QE (on quad parts) in bit 6, a second 0x01 byte ignored; the "
            "MX25L3206E datasheet not at hand",
            "inferred: BP0-BP3 protect the top 1, 2, 4 ... blocks, 0111 and up the whole array", kInferredTimes },
        { "is25lp032", 0x16609D, 4u << 20, Wrsr16::SecondByteIgnored, false, false, true, false, 0x0040,
            ProtectScheme::Bp4Top, kW25qTypical, kW25qMaximum, "inferred: ISSI 0x9D, type 0x60, capacity 0x16",
            "QE in SR1 bit 6, one byte (vendor ISSI driver, F4); 0x35 enters QPI mode: recalled from the IS25LP "
            "command table, not checked here (inferred)",
            "inferred: BP0-BP3, top as shipped (TBS is one-time programmable); the IS25LP032 table not at hand",
            kInferredTimes },
        { "xm25qh32b", 0x164020, 4u << 20, Wrsr16::WritesBoth, true, true, false, false, 0x0200,
            ProtectScheme::BpTbSecCmp, kW25qTypical, kW25qMaximum, "inferred: XMC 0x20, type 0x40, capacity 0x16",
            "inferred: Winbond-compatible status registers; the XMC datasheet not at hand",
            "inferred: as the W25Q32 (F3)", kInferredTimes },
    };
    return parts;
}

const FlashPart* findFlashPart(const std::string& name)
{
    // The whole name has to match: "W25Q32" finds "w25q32" but not the shorter "w25q". With
    // duplicate names the earlier row would win.
    for (const FlashPart& p : flashParts())
        if (strcasecmp(p.name, name.c_str()) == 0)
            return &p;
    return nullptr;
}

const FlashPart& defaultFlashPart()
{
    // Depends on row order: the "w25q" row, with ID 0 and size 0 for any array size, has to stay
    // first.
    return flashParts().front();
}

} // namespace devsim
