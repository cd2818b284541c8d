// The flash parts devsim can play: identification, status register write rules,
// protection scheme and times, each with where the fact comes from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

// Datasheet-style operation times (seconds). Every operation returns its cost
// so the caller decides whether time is simulated.
struct FlashTiming {
    double sectorErase = 0.045;
    double blockErase = 0.150;
    double pageProgram = 0.0007;
    double chipErasePer4MB = 10.0;
    double statusWrite = 0.010;
};

// What a 0x01 (WRSR) with two data bytes does.
enum class Wrsr16 {
    WritesBoth, // SR1 and SR2 (Winbond, small GigaDevice parts)
    NotExecuted, // nothing: CS# must rise after the eighth bit (GigaDevice >= 32 Mbit)
    SecondByteIgnored, // SR1 only; the part has no second status byte there
};

// Which status bits choose the protected range.
enum class ProtectScheme {
    BpTbSecCmp, // SR1 BP0-BP2, TB (bit 5), SEC (bit 6); SR2 CMP (bit 6)
    Bp4Top, // SR1 BP0-BP3 (bits 2-5), top of the array only; no SR2
};

struct FlashPart {
    const char* name;
    uint32_t jedecId; // capacity byte included; 0: Winbond-like, capacity from the array size
    uint32_t size; // bytes; 0: any size
    Wrsr16 wrsr16;
    bool hasSr2; // a second status register (0x35 reads it)
    bool has31; // 0x31 writes SR2
    bool qpiOn35; // 0x35 is "enter QPI mode" instead: the part then ignores single-line commands
    bool wrsr8ClearsQe; // a one-byte 0x01 clears QE and SRP1 in SR2 (parts without 0x31)
    uint16_t qeBit; // quad enable in the status word (SR1 | SR2 << 8)
    ProtectScheme protect;
    FlashTiming typical, maximum;
    // Where each fact comes from: datasheet and section, a vendor driver, or "inferred".
    const char* idSource;
    const char* statusSource;
    const char* protectSource;
    const char* timingSource;
};

const std::vector<FlashPart>& flashParts();
// nullptr for an unknown name (names compare without case).
const FlashPart* findFlashPart(const std::string& name);
// The part devsim played before parts could be chosen: a Winbond W25Q-like part of any size.
const FlashPart& defaultFlashPart();

} // namespace devsim
