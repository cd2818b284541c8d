#pragma once
// Protected flash parts as boards ship them, for the tests that write and erase
// through every loader: which part, which protection, where an operation lands
// inside the protected range, and what an unlock must leave behind.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <string>
#include <vector>

struct PartCase {
    const char* name;
    const char* part; // devsim --flash-part
    const char* size; // the part's size
    uint16_t status; // SR1 | SR2 << 8 at power-on
    bool locked; // SRP0 set and /WP held low: the status cannot change
    uint32_t addr; // inside the protected range
    uint16_t statusAfter; // after an unlock (or as it was, with nothing protected)
    int statusBytes; // status registers the part has (0x35 is no status read on ISSI)
    const char* writes; // the status writes an unlock sends, as devsim's --flash-trace logs them
};

// BP = SR1 bits 2-4 (Macronix, ISSI: 2-5), TB bit 5, SEC bit 6, CMP = SR2 bit 6;
// quad enable SR2 bit 1 (Macronix, ISSI: SR1 bit 6).
inline const std::vector<PartCase>& partCases()
{
    static const std::vector<PartCase> cases {
        { "W25Q32_AllBlocks", "w25q32", "4MB", 0x021C, false, 0x10000, 0x0200, 2, "01 00 02\n" },
        { "W25Q32_TopBlock", "w25q32", "4MB", 0x0204, false, 0x3F0000, 0x0200, 2, "01 00 02\n" },
        { "W25Q32_BottomSector", "w25q32", "4MB", 0x0264, false, 0x0, 0x0240, 2, "01 40 02\n" },
        { "W25Q32_CmpAlone", "w25q32", "4MB", 0x4200, false, 0x10000, 0x0200, 2, "01 00 02\n" },
        { "W25Q32_CmpAllButTopBlock", "w25q32", "4MB", 0x4204, false, 0x10000, 0x0200, 2, "01 00 02\n" },
        { "W25Q32_CmpCancelsAllBlocks", "w25q32", "4MB", 0x421C, false, 0x10000, 0x421C, 2, "" },
        { "W25Q32_Locked", "w25q32", "4MB", 0x029C, true, 0x10000, 0x029C, 2, "01 80 02\n" },
        { "GD25Q32_AllBlocks", "gd25q32", "4MB", 0x021C, false, 0x10000, 0x0200, 2, "01 00\n" },
        { "GD25Q32_CmpAllButTopBlock", "gd25q32", "4MB", 0x4204, false, 0x10000, 0x0200, 2, "01 00\n31 02\n" },
        { "GD25Q32_Locked", "gd25q32", "4MB", 0x029C, true, 0x10000, 0x029C, 2, "01 80\n" },
        { "GD25Q16_AllBlocks", "gd25q16", "2MB", 0x021C, false, 0x10000, 0x0200, 2, "01 00 02\n" },
        { "GD25Q16_CmpAlone", "gd25q16", "2MB", 0x4200, false, 0x10000, 0x0200, 2, "01 00 02\n" },
        { "MX25L3206E_AllBlocks", "mx25l3206e", "4MB", 0x007C, false, 0x10000, 0x0040, 1, "01 40\n" },
        { "MX25L3206E_TopBlock", "mx25l3206e", "4MB", 0x0044, false, 0x3F0000, 0x0040, 1, "01 40\n" },
        { "IS25LP032_AllBlocks", "is25lp032", "4MB", 0x007C, false, 0x10000, 0x0040, 1, "01 40\n" },
        { "IS25LP032_Locked", "is25lp032", "4MB", 0x00FC, true, 0x10000, 0x00FC, 1, "01 C0\n" },
        { "XM25QH32B_AllBlocks", "xm25qh32b", "4MB", 0x021C, false, 0x10000, 0x0200, 2, "01 00 02\n" },
        { "XM25QH32B_CmpAlone", "xm25qh32b", "4MB", 0x4200, false, 0x10000, 0x0200, 2, "01 00 02\n" },
    };
    return cases;
}

// Short names in test listings instead of the bytes of the case.
inline void PrintTo(const PartCase& c, std::ostream* os)
{
    *os << c.name;
}

inline std::string partCaseName(const ::testing::TestParamInfo<PartCase>& i)
{
    return i.param.name;
}

inline int flashBytes(const PartCase& c)
{
    return (std::string(c.size) == "2MB" ? 2 : 4) << 20;
}

// A devsim playing the case's part with its protection, on flash holding a pattern
// (so that an erase or a write shows), logging its status writes.
struct ProtectedPart {
    const PartCase& c;
    QTemporaryDir traceDir;
    DevSim sim;

    ProtectedPart(const PartCase& pc, const QStringList& extra)
        : c(pc)
        , sim(DevSim::Options {
              args(pc, traceDir.path() + "/trace.txt") + extra, patternFlash(flashBytes(pc)), pc.size })
    {
    }

    static QStringList args(const PartCase& pc, const QString& trace)
    {
        QStringList a { "--flash-part", pc.part, "--flash-status", QString::number(pc.status), "--flash-trace", trace };
        if (pc.locked)
            a << "--flash-protect-locked";
        return a;
    }

    std::string trace() const
    {
        QFile f(traceDir.path() + "/trace.txt");
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
};

enum class PartOp { Write, EraseRegion, EraseFlash };

inline void PrintTo(PartOp op, std::ostream* os)
{
    *os << (op == PartOp::Write ? "Write" : op == PartOp::EraseRegion ? "EraseRegion" : "EraseFlash");
}

// Appends the operation's romflash arguments (writing `image` beside the simulator's
// flash first) and returns the flash it must leave when it succeeds.
inline QByteArray addPartOp(PartOp op, const PartCase& c, const DevSim& sim, const QByteArray& image,
    const QByteArray& before, QStringList& args)
{
    QByteArray expected = before;
    switch (op) {
    case PartOp::Write:
        writeFile(sim.path("image.bin"), image);
        args << "write_flash" << QString::number(c.addr) << sim.path("image.bin");
        expected.replace(int(c.addr), image.size(), image);
        break;
    case PartOp::EraseRegion:
        args << "erase_region" << QString::number(c.addr) << "0x2000";
        expected.replace(int(c.addr), 0x2000, QByteArray(0x2000, '\xFF'));
        break;
    case PartOp::EraseFlash:
        args << "erase_flash";
        expected.fill('\xFF');
        break;
    }
    return expected;
}
