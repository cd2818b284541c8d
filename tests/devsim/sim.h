// A simulated chip on a test clock, with the host-side helpers the model
// tests share.
#pragma once
#include "chip.h"
#include "host.h"
#include "stub_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devsimtest {

using devsim::Chip;
using devsim::ChipConfig;
using devsim::kSpiCmd;
using devsim::kSpiCmdUsr;
using devsim::kSpiUsr;
using devsim::kSpiUsr1;
using devsim::kSpiUsr2;
using devsim::kSpiW0;
using devsim::SpiFlash;

struct Sim {
    std::vector<uint8_t> mem;
    SpiFlash flash;
    Chip chip;
    double t = 10.0;
    std::vector<std::string> console;

    explicit Sim(ChipConfig cfg = {}, uint32_t size = 1u << 20)
        : mem(size, 0xFF)
        , flash(mem.data(), size)
        , chip(withLog(cfg), flash)
    {
    }
    ChipConfig withLog(ChipConfig cfg)
    {
        cfg.consoleLine = [this](const std::string& l) { console.push_back(l); };
        return cfg;
    }

    // Moves the clock forward and returns what reached the host meanwhile.
    Bytes run(double dt = 0.001)
    {
        t += dt;
        return chip.hostRead(t);
    }
    void send(const Bytes& b) { chip.hostWrite(b, t); }

    std::vector<Response> exchange(const Bytes& request, double dt = 0.001)
    {
        send(request);
        Reader r;
        r.feed(run(dt));
        EXPECT_FALSE(r.garbage);
        return r.responses();
    }
    Response one(uint8_t op, const Bytes& data, uint32_t chk = 0)
    {
        auto rs = exchange(command(op, data, chk));
        EXPECT_EQ(rs.size(), 1u) << "opcode " << int(op);
        return rs.empty() ? Response {} : rs[0];
    }
    uint32_t readReg(uint32_t addr)
    {
        Response r = one(ESP_READ_REG, words({ addr }));
        EXPECT_TRUE(r.ok());
        return r.value;
    }
    void writeReg(uint32_t addr, uint32_t value, uint32_t mask = 0xFFFFFFFF)
    {
        EXPECT_TRUE(one(ESP_WRITE_REG, words({ addr, value, mask, 0 })).ok());
    }
    // A user-mode SPI flash command driven through the registers the way a
    // host does it on a chip without separate length registers.
    uint32_t spiCommand(uint8_t cmd, const Bytes& data = {}, int readBits = 0)
    {
        uint32_t flags = 0x80000000u;
        if (readBits)
            flags |= 0x10000000u;
        if (!data.empty())
            flags |= 0x08000000u;
        uint32_t outBits = uint32_t(data.size()) * 8;
        writeReg(kSpiUsr1, (readBits ? uint32_t(readBits - 1) : 0) << 8 | (outBits ? outBits - 1 : 0) << 17);
        writeReg(kSpiUsr, flags);
        writeReg(kSpiUsr2, 7u << 28 | cmd);
        if (data.empty()) {
            writeReg(kSpiW0, 0);
        } else {
            Bytes padded = data;
            padded.resize((data.size() + 3) / 4 * 4, 0);
            for (size_t i = 0; i < padded.size(); i += 4)
                writeReg(kSpiW0 + uint32_t(i),
                    padded[i] | padded[i + 1] << 8 | padded[i + 2] << 16 | uint32_t(padded[i + 3]) << 24);
        }
        writeReg(kSpiCmd, kSpiCmdUsr);
        EXPECT_EQ(readReg(kSpiCmd) & kSpiCmdUsr, 0u);
        return readReg(kSpiW0);
    }
    // Syncs as a host does after a reset: the ROM's baud detection takes the
    // first SYNC, the next one is answered.
    std::vector<Response> syncAfterReset()
    {
        EXPECT_TRUE(exchange(command(ESP_SYNC, syncPayload())).empty()) << "first SYNC after a reset answered";
        return exchange(command(ESP_SYNC, syncPayload()));
    }
    // Sets DTR/RTS, then lets `hold` seconds pass.
    void lines(bool dtr, bool rts, double hold)
    {
        chip.setLines(dtr, rts, t);
        t += hold;
        chip.advance(t);
    }
    // The classic reset into the loader: EN low, then EN high with GPIO0 low
    // (DTR and RTS written one after the other), GPIO0 released after 50 ms.
    Bytes resetIntoLoader()
    {
        lines(false, true, 0.1);
        lines(true, true, 0.0005);
        lines(true, false, 0.05);
        lines(false, false, 0.0);
        return run(0.1);
    }
    Bytes hardReset()
    {
        lines(false, true, 0.1);
        lines(false, false, 0.0);
        return run(0.5);
    }
};

inline std::string text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

} // namespace devsimtest
