/*
 * Runs the uploaded ESP8266 stub in a QEMU child process and connects it to the chip model through
 * pipes. start() checks the upload against the stub's ELF file, patches its register accessors to
 * jump into the fake ROM, and launches the child. After that the caller queues serial input with
 * send(), waits on waitFds() and calls pump(), which moves bytes both ways and serves the child's
 * register and divider requests through the hooks. When the control pipe closes, finish() collects
 * the child and turns its exit status into end_ and reason_; from then on send() and pump() do
 * nothing.
 */
#include "emulator.h"

#include "chip.h"
#include "emu_protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace devsim {

namespace {

// One symbol table entry. func is set for entries of type STT_FUNC, the low four bits of the info
// byte being 2; start() patches only those.
struct ElfSymbol {
    uint32_t value = 0, size = 0;
    bool func = false;
};

// Contents of one loaded section, compared byte for byte with the uploaded segments in start().
struct ElfSection {
    uint32_t addr = 0;
    Bytes data;
};

// The parts of a 32-bit little-endian ELF file the emulator needs: its
// allocated sections with contents and its symbol table.
struct Elf {
    std::vector<ElfSection> sections;
    std::map<std::string, ElfSymbol> symbols;

    // Fails with error set for a bad header or section table. A file that cannot be opened reads
    // as empty and is caught by the size check.
    bool load(const std::string& path, std::string& error)
    {
        std::ifstream in(path, std::ios::binary);
        Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Both readers return 0 past the end of the file, so a damaged offset cannot read outside
        // the buffer.
        auto u16 = [&](size_t o) { return o + 2 <= f.size() ? uint32_t(f[o] | f[o + 1] << 8) : 0u; };
        auto u32 = [&](size_t o) {
            return o + 4 <= f.size()
                ? uint32_t(f[o]) | uint32_t(f[o + 1]) << 8 | uint32_t(f[o + 2]) << 16 | uint32_t(f[o + 3]) << 24
                : 0u;
        };
        // 52 bytes is the size of a 32-bit ELF header. The bytes after the magic are class 1
        // (32-bit) and data 1 (little-endian). The literal is split after \x7f because the E that
        // follows would otherwise be read as another hex digit.
        if (f.size() < 52
            || std::memcmp(f.data(),
                   "\x7f"
                   "ELF\x01\x01",
                   6)
                != 0) {
            error = "cannot read " + path + " as a 32-bit little-endian ELF file";
            return false;
        }
        const uint32_t shoff = u32(0x20), shentsize = u16(0x2E), shnum = u16(0x30);
        // A 32-bit section header has 40 bytes. The sum is taken in 64 bits, so a huge offset
        // cannot wrap round and pass the check.
        if (shentsize < 40 || uint64_t(shoff) + uint64_t(shnum) * shentsize > f.size()) {
            error = path + ": bad section table";
            return false;
        }
        auto sh = [&](uint32_t i, uint32_t field) { return u32(shoff + i * shentsize + field); };
        for (uint32_t i = 0; i < shnum; ++i) {
            const uint32_t type = sh(i, 4), flags = sh(i, 8), off = sh(i, 16), size = sh(i, 20);
            // Sections without file contents, such as .bss, are of another type and are left out.
            if (type == 1 /* PROGBITS */ && (flags & 2 /* ALLOC */) && uint64_t(off) + size <= f.size())
                sections.push_back({ sh(i, 12), Bytes(f.begin() + off, f.begin() + off + size) });
            if (type == 2 /* SYMTAB */) {
                // Field 24 of a symbol table's header is the index of the section holding its
                // names; fields 16 and 20 there give that section's offset and size.
                const uint32_t strOff = sh(sh(i, 24), 16), strSize = sh(sh(i, 24), 20);
                for (uint32_t s = off; s + 16 <= off + size && s + 16 <= f.size(); s += 16) {
                    const uint32_t name = u32(s);
                    if (name >= strSize || uint64_t(strOff) + strSize > f.size())
                        continue;
                    const char* p = reinterpret_cast<const char*>(f.data() + strOff + name);
                    // strnlen stops at the end of the string table, so a name without a terminator
                    // does not run on into other data.
                    std::string n(p, strnlen(p, strSize - name));
                    // A later symbol with the same name replaces the earlier one.
                    if (!n.empty())
                        symbols[n] = { u32(s + 4), u32(s + 8), (f[s + 12] & 0xF) == 2 };
                }
            }
        }
        return true;
    }
};

// Xtensa `j`: an 18-bit signed offset from the jump's address plus 4.
bool encodeJump(uint32_t from, uint32_t to, uint8_t out[3])
{
    // Worked in 64 bits so the difference cannot wrap; the reach is -131072 to 131071 bytes. A
    // jump from 0x40100000 to 0x40100010 has offset 12, so w is 0x6 | 12 << 6 = 0x306 and the
    // bytes are 06 03 00.
    const int64_t off = int64_t(to) - int64_t(from) - 4;
    if (off < -(1 << 17) || off >= (1 << 17))
        return false;
    const uint32_t w = 0x6u | (uint32_t(off) & 0x3FFFFu) << 6;
    out[0] = uint8_t(w);
    out[1] = uint8_t(w >> 8);
    out[2] = uint8_t(w >> 16);
    return true;
}

bool writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

std::string hex32(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

} // namespace

// Returns nullptr with error set when a step fails. The checks and the patching come before the
// temporary files and the fork, so an unsuitable upload leaves nothing behind.
std::unique_ptr<Emulator> Emulator::start(const EmulatorConfig& cfg, const RamUpload& upload,
    const EmulatedEraseTimes& erase, Hooks hooks, std::string& error)
{
    Elf stub, rom;
    const std::string stubPath = cfg.dir + "/stub_esp8266.elf", romPath = cfg.dir + "/lx106_fakerom.elf";
    if (!stub.load(stubPath, error) || !rom.load(romPath, error))
        return nullptr;
    if (cfg.flashFd < 0) {
        error = "the emulator needs the flash file";
        return nullptr;
    }

    // The ELF must be the binary that was uploaded, or its symbols say nothing.
    std::vector<RamSegment> segments = upload.segments;
    // Address and contents must both match a section. This has to run before the patching below,
    // which changes the copied segments and would make them differ.
    for (const RamSegment& seg : segments) {
        bool same = false;
        for (const ElfSection& s : stub.sections)
            same = same || (s.addr == seg.addr && s.data == seg.data);
        if (!same) {
            error = stubPath + " is not the stub that was uploaded (segment at " + hex32(seg.addr) + " differs)";
            return nullptr;
        }
    }

    // Redirect every register accessor of the stub to the emulator's.
    int patched = 0;
    // Each function named hw_* needs a twin in the fake ROM with emu_ in front, so hw_x is sent to
    // emu_hw_x. One missing twin fails the whole start, as that accessor would otherwise run
    // unredirected.
    for (const auto& [name, sym] : stub.symbols) {
        if (name.rfind("hw_", 0) != 0 || !sym.func)
            continue;
        auto impl = rom.symbols.find("emu_" + name);
        if (impl == rom.symbols.end()) {
            error = "the stub's " + name + " has no emulator counterpart emu_" + name + " in " + romPath;
            return nullptr;
        }
        RamSegment* seg = nullptr;
        // The segment must hold all three bytes of the jump, not just the first.
        for (RamSegment& s : segments)
            if (sym.value >= s.addr && sym.value + 3 <= s.addr + s.data.size())
                seg = &s;
        uint8_t j[3];
        // A function shorter than the 3-byte jump is refused, because the patch would spill into
        // the code after it.
        if (!seg || sym.size < 3 || !encodeJump(sym.value, impl->second.value, j)) {
            error = "cannot redirect the stub's " + name + " at " + hex32(sym.value);
            return nullptr;
        }
        std::memcpy(seg->data.data() + (sym.value - seg->addr), j, 3);
        ++patched;
    }
    // A stub ELF without its symbol table ends up here, since no accessor can then be found by
    // name.
    if (!patched) {
        error = stubPath + " has no register accessors (hw_*) to redirect";
        return nullptr;
    }
    // Overlap test for two half-open ranges, the window being 0x8000 bytes long: a segment that
    // ends exactly at EMU_HW_BASE passes, one byte more fails.
    for (const RamSegment& s : segments)
        if (s.addr < EMU_HW_BASE + 0x8000 && s.addr + s.data.size() > EMU_HW_BASE) {
            error = "the uploaded code overlaps the emulator's register accessors";
            return nullptr;
        }

    std::unique_ptr<Emulator> e(new Emulator());
    e->hooks_ = std::move(hooks);
    e->countsFile_ = cfg.countsFile;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/devsim-emu-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error = std::string("cannot make a temporary directory: ") + std::strerror(errno);
        return nullptr;
    }
    e->tmpDir_ = tmpl;

    // With -icount the CPU's clock (CCOUNT, and the timer the fake ROM raises
    // the UART interrupt with) counts executed instructions, kept near host
    // time: interrupts then land in proportion to the code that runs, as on a
    // chip, and not mostly in the semihosting calls that cost host time.
    std::vector<std::string> args = { cfg.qemu, "-M", "sim", "-cpu", "lx106", "-display", "none", "-monitor", "none",
        "-serial", "none", "-semihosting", "-nodefaults", "-icount", "shift=auto" };
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string file = e->tmpDir_ + "/seg" + std::to_string(i) + ".bin";
        if (!writeFile(file, segments[i].data)) {
            error = "cannot write " + file;
            return nullptr;
        }
        // force-raw makes QEMU copy the file to the address as it is, without trying to recognise
        // an image format in it.
        args.push_back("-device");
        args.push_back("loader,file=" + file + ",addr=" + hex32(segments[i].addr) + ",force-raw=on");
    }
    uint32_t params[EMU_PARAM_WORDS] = {};
    params[0] = upload.entry;
    params[EMU_PARAM_SECTOR_ERASE_US] = erase.sectorUs;
    params[EMU_PARAM_BLOCK_ERASE_US] = erase.blockUs;
    params[EMU_PARAM_CHIP_ERASE_US] = erase.chipUs;
    // The flag is separate because 0 is also a possible failing address, and value_or(0) gives 0
    // when none is set.
    params[EMU_PARAM_READ_FAIL_ON] = erase.readFailAddr ? 1 : 0;
    params[EMU_PARAM_READ_FAIL_ADDR] = erase.readFailAddr.value_or(0);
    // Each word becomes a loader device of its own that stores 4 bytes, so params[2] lands at
    // EMU_PARAM_ADDR + 8. Unset words are written as 0.
    for (uint32_t i = 0; i < EMU_PARAM_WORDS; ++i) {
        args.push_back("-device");
        args.push_back("loader,addr=" + hex32(EMU_PARAM_ADDR + 4 * i) + ",data=" + hex32(params[i]) + ",data-len=4");
    }
    // With cpu-num given, QEMU starts that CPU at the entry point of this ELF file, so the fake
    // ROM runs first and finds the stub's entry in params[0].
    args.push_back("-device");
    args.push_back("loader,file=" + romPath + ",cpu-num=0");

    // in carries serial bytes to the child and out brings them back; ctl brings its requests and
    // reply carries the answers. Close-on-exec keeps the original descriptors out of QEMU, so it
    // does not hold our ends of the pipes open.
    int in[2], out[2], ctl[2], reply[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(ctl, O_CLOEXEC) || pipe2(reply, O_CLOEXEC)) {
        error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        // Above every target first, so no dup2 overwrites a source.
        const int src[] = { in[0], out[1], ctl[1], reply[0], cfg.flashFd };
        const int dst[] = { 0, 1, EMU_FD_CONTROL, EMU_FD_REPLY, EMU_FD_FLASH };
        int high[5];
        for (int i = 0; i < 5; ++i)
            high[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 16);
        // The copies dup2 makes do not have close-on-exec set, so these five stay open in QEMU.
        for (int i = 0; i < 5; ++i)
            dup2(high[i], dst[i]);
        // A blocked signal mask survives exec; clearing it keeps the parent's mask from reaching
        // QEMU.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // execvp returns only when it failed. _exit then ends the child without running the
        // parent's exit handlers or flushing its copied stdio buffers.
        std::fprintf(stderr, "devsim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(ctl[1]);
    ::close(reply[0]);
    // Our copies of the child's ends are closed above. That matters most for ctl[1]: while it
    // stayed open here, reading ctl_ would never report the end of the pipe that pump() waits for.
    e->pid_ = pid;
    e->in_ = in[1];
    e->out_ = out[0];
    e->ctl_ = ctl[0];
    e->reply_ = reply[1];
    // pump() must come back when a pipe is empty or full, so these three do not block. reply_
    // stays blocking, and an answer of 4 bytes is written to a pipe in one piece.
    for (int fd : { e->in_, e->out_, e->ctl_ })
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return e;
}

Emulator::~Emulator()
{
    // After finish() the child has already been collected, so there is nothing to kill. Otherwise
    // waitpid after the kill keeps it from staying behind as a zombie.
    if (pid_ > 0 && end_ == End::Running) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : { in_, out_, ctl_, reply_ })
        if (fd >= 0)
            ::close(fd);
    if (!tmpDir_.empty()) {
        for (int i = 0; i < 4; ++i)
            ::unlink((tmpDir_ + "/seg" + std::to_string(i) + ".bin").c_str());
        ::rmdir(tmpDir_.c_str());
    }
}

// Only queues the bytes; pump() writes them. Input for an emulator that has ended is dropped.
void Emulator::send(const uint8_t* data, size_t len)
{
    if (end_ == End::Running)
        pendingIn_.insert(pendingIn_.end(), data, data + len);
}

std::vector<Emulator::Wait> Emulator::waitFds() const
{
    if (end_ != End::Running)
        return {};
    std::vector<Wait> w { { out_, false }, { ctl_, false } };
    // in_ is listed only while bytes are pending. A pipe with room is always writable and would
    // wake the caller again and again for nothing.
    if (!pendingIn_.empty())
        w.push_back({ in_, true });
    return w;
}

// Reads until the pipe is empty or closed and hands each piece to the output hook in order.
void Emulator::drainOutput()
{
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n > 0) {
            hooks_.output(Bytes(buf, buf + n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

void Emulator::pump()
{
    if (end_ != End::Running)
        return;
    while (!pendingIn_.empty()) {
        const ssize_t n = ::write(in_, pendingIn_.data(), pendingIn_.size());
        if (n > 0) {
            // A write may take only part of the queue: with 5000 bytes pending and 4096 accepted,
            // 904 stay in front for the next round.
            pendingIn_.erase(pendingIn_.begin(), pendingIn_.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // full: the chip reads slower than the host writes
    }

    // Requests are served in the order the chip made them, each after the
    // output it sent before it (a new divider applies to what follows only).
    bool closed = false, countsChanged = false;
    for (;;) {
        uint8_t buf[256];
        const ssize_t n = ::read(ctl_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means that every write end is closed. A negative result other than EINTR usually just
        // means that no request is waiting.
        if (n == 0)
            closed = true;
        if (n <= 0)
            break;
        ctlBuf_.insert(ctlBuf_.end(), buf, buf + n);
        // Requests are records of four 32-bit words, and a read can end inside one. With 40 bytes
        // buffered, two are served and 8 bytes wait in ctlBuf_ for the rest.
        while (ctlBuf_.size() >= 16) {
            uint32_t w[4];
            std::memcpy(w, ctlBuf_.data(), 16);
            ctlBuf_.erase(ctlBuf_.begin(), ctlBuf_.begin() + 16);
            drainOutput();
            // Writes are answered too, with value 0. Requests that expect no answer must clear
            // this, or the extra word would stay in the pipe and be taken for the answer to a
            // later request.
            bool answer = true;
            uint32_t value = 0;
            switch (w[0]) {
            case EMU_CTL_READ_REG:
                value = hooks_.readReg(w[1]);
                break;
            case EMU_CTL_WRITE_REG:
                hooks_.writeReg(w[1], w[2]);
                break;
            case EMU_CTL_GET_DIV:
                value = hooks_.getDivider();
                break;
            case EMU_CTL_SET_DIV:
                hooks_.setDivider(w[1]);
                break;
            case EMU_CTL_FLASH_PROTECTED:
                value = hooks_.flashProtected() ? 1 : 0;
                break;
            case EMU_CTL_COUNTER:
                // The record carries the counter's current total, so it replaces the old value and
                // is not added to it.
                counts_[w[1]] = w[2];
                countsChanged = true;
                answer = false;
                break;
            case EMU_CTL_TRAP:
                // Kept for finish(), since the exit status alone does not say what the trap was or
                // where.
                trapped_ = true;
                trapReason_ = w[1];
                trapCause_ = w[2];
                trapPc_ = w[3];
                answer = false;
                break;
            default:
                answer = false; // STOPPED and anything unknown: nothing to say
                break;
            }
            if (answer && ::write(reply_, &value, 4) != 4)
                closed = true;
        }
    }
    // Picks up output that was sent after the last request, or with no request at all.
    drainOutput();
    if (countsChanged)
        writeCounts();
    if (!closed)
        return;

    // The control pipe closes only when the emulator ends.
    drainOutput();
    // The output has to be drained before this: finish() changes end_, and later calls of pump()
    // return at once.
    finish();
}

void Emulator::writeCounts() const
{
    if (countsFile_.empty())
        return;
    // Indexed by counter number. Numbers start at 1, so slot 0 is empty and the loop below skips
    // it along with unknown numbers.
    static const char* const names[] = { nullptr, "rx_polled", "rx_handler", "rx_handler_erasing", "tx_handler_erasing",
        "rx_rom_handler", "erase_calls", "level1_interrupts", "level1_in_stub", "handler_in_stub" };
    static_assert(sizeof names / sizeof names[0] == EMU_COUNT_MAX + 1, "a name for every counter");
    const std::string tmp = countsFile_ + ".new";
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [id, value] : counts_)
        if (id >= 1 && id <= EMU_COUNT_MAX)
            out << names[id] << ' ' << value << '\n';
    // Closing first flushes the buffer, so a failed write shows in the stream's state and the old
    // file is then left in place.
    out.close();
    if (out)
        std::rename(tmp.c_str(), countsFile_.c_str()); // readers never see half a file
}

void Emulator::finish()
{
    int status = 0;
    waitpid(pid_, &status, 0);
    // The process number is free for reuse once collected, so it must not be kept.
    pid_ = -1;
    // -1 stands for a child that did not exit by itself, which the default case reports with its
    // signal.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    static const char* const vectors[] = { "?", "debug", "NMI", "kernel", "user", "double" };
    switch (code) {
    case EMU_EXIT_RESET:
        end_ = End::Reset;
        reason_ = "software reset";
        return;
    case EMU_EXIT_TRAP:
        end_ = End::Trap;
        // Reasons without an entry in the table show as "?". The two checks below replace this
        // text: first for an interrupt without a handler, then for a trap exit where no trap
        // record arrived and the three values mean nothing.
        reason_ = std::string(vectors[trapReason_ < 6 ? trapReason_ : 0]) + " exception, cause "
            + std::to_string(trapCause_) + " at " + hex32(trapPc_);
        if (trapReason_ == EMU_TRAP_NO_HANDLER)
            reason_ = "interrupt " + std::to_string(trapCause_) + " with no handler, at " + hex32(trapPc_);
        if (!trapped_)
            reason_ = "exception (no details)";
        return;
    case EMU_EXIT_RETURNED:
        end_ = End::Returned;
        reason_ = "the uploaded code returned to the ROM";
        return;
    default:
        end_ = End::Failed;
        reason_ = WIFSIGNALED(status) ? "emulator killed by signal " + std::to_string(WTERMSIG(status))
                                      : "emulator exited with status " + std::to_string(code);
        return;
    }
}

} // namespace devsim
