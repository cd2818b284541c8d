#include "commands/frontend.h"

#include "commands/argument_exit.h"
#include "commands/command_table.h"
#include "commands/conversions.h"
#include "commands/incremental.h"
#include "commands/operations.h"
#include "commands/signalwrapper.h"
#include "link/chips.h"
#include "base/console.h"
#include "base/errors.h"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <unistd.h>

namespace romflash {

namespace {

// Closes the files opened for address/file pairs, however the call ends.
struct AddrFilesCloser {
    Args& args;
    ~AddrFilesCloser()
    {
        for (AddrFilename& pair : args.addr_filename)
            if (pair.file)
                pair.file->close();
    }
};

// Releases the serial port when an error leaves main().
struct PortCloser {
    std::shared_ptr<SerialPort> port;
    ~PortCloser()
    {
        if (port)
            port->close();
    }
};

std::shared_ptr<SerialPort> openPort(const std::string& name)
{
    std::shared_ptr<SerialPort> port = SerialPort::open(name);
    port->setTimeout(STANDING_READ_TIMEOUT);
    return port;
}

std::unique_ptr<ESPLoader> connectOn(
    const std::string& portName, const Args& args, int initialBaud, std::shared_ptr<SerialPort>& portOut)
{
    portOut = openPort(portName);
    if (args.chip == "auto")
        return detect_chip(portOut, initialBaud, args.before, args.trace);
    std::unique_ptr<ESPLoader> esp = makeChipLoader(args.chip, portOut, initialBaud, args.trace);
    esp->connect(args.before);
    check_chip_family(*esp);
    return esp;
}

// Ctrl-C and termination of the command-line program. The first signal only clears the
// continue flag, as the desktop's Abort does, so the operation stops at its next check
// with the chip in order; a second one ends the process at once.
std::atomic<int> interruptSignals { 0 };
std::atomic<bool>* interruptFlag = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
    "the signal handler may only touch lock-free atomics");

extern "C" void onInterruptSignal(int)
{
    if (interruptSignals.fetch_add(1) > 0)
        ::_exit(INTERRUPTED_STATUS);
    if (interruptFlag)
        interruptFlag->store(false);
}

class InterruptHandlers {
public:
    InterruptHandlers()
    {
        interruptSignals.store(0);
        interruptFlag = &sw().continueFlagRef();
        struct sigaction sa { };
        sa.sa_handler = onInterruptSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, &oldInt_);
        ::sigaction(SIGTERM, &sa, &oldTerm_);
    }
    ~InterruptHandlers()
    {
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
    }

private:
    struct sigaction oldInt_ { };
    struct sigaction oldTerm_ { };
};

bool interrupted()
{
    return interruptSignals.load() > 0;
}

// The chip's state after main() is left to the after-action, as asked on the command line.
void afterAction(ESPLoader& esp, const Args& args)
{
    if (args.after == "hard_reset") {
        println("Hard resetting via RTS pin...");
        esp.hard_reset();
    } else if (args.after == "soft_reset") {
        println("Soft resetting...");
        esp.soft_reset(false);
    } else {
        println("Staying in bootloader.");
        if (esp.IS_STUB())
            esp.soft_reset(true);
    }
}

// Raised when a signal stopped the work; _main reports it.
struct Interrupted { };

QStringList processArguments()
{
    if (QCoreApplication::instance())
        return QCoreApplication::arguments();
    return {};
}

} // namespace

void version(Args&)
{
    println(ROMFLASH_VERSION);
}

void main(const std::optional<QStringList>& customCommandline)
{
    sw(); // made on first use; it installs the link's status and continue hooks

    const QStringList expanded = expand_file_arguments(processArguments());
    Args args = parse_args(customCommandline ? *customCommandline : QStringList(expanded.mid(1)));
    AddrFilesCloser filesCloser { args };

    printfmt("romflash v%s\n", ROMFLASH_VERSION);
    if (!args.operation) {
        print_help();
        throw ArgumentExit(1);
    }
    const std::string operation = *args.operation;
    const SubcommandHandler* handler = find_handler(operation);
    if (!handler)
        throw FatalError(strfmt("%s should be a module function", operation.c_str()));
    if (handler->files) {
        handler->files(args);
        return;
    }

    const int initialBaud = args.before == "no_reset_no_sync"
        ? static_cast<int>(args.baud)
        : static_cast<int>(std::min<int64_t>(ESP_ROM_BAUD, args.baud));

    std::vector<std::string> ports;
    if (args.port) {
        ports.push_back(*args.port);
    } else {
        ports = SerialPort::listPorts();
        std::sort(ports.begin(), ports.end());
        printfmt("Found %zu serial ports\n", ports.size());
    }

    std::unique_ptr<ESPLoader> esp;
    PortCloser portCloser;
    std::string portName;
    for (auto it = ports.rbegin(); it != ports.rend() && !esp; ++it) {
        println("Serial port " + *it);
        portName = *it;
        if (args.port) {
            esp = connectOn(*it, args, initialBaud, portCloser.port);
            break;
        }
        try {
            esp = connectOn(*it, args, initialBaud, portCloser.port);
        } catch (const FatalError& e) {
            printfmt("%s failed to connect: %s\n", it->c_str(), e.what());
        } catch (const SerialError& e) {
            printfmt("%s failed to connect: %s\n", it->c_str(), e.what());
        }
        if (!esp && portCloser.port) {
            portCloser.port->close();
            portCloser.port.reset();
        }
    }
    if (!esp)
        throw FatalError(
            strfmt("Could not connect to an Espressif device on any of the %zu available serial ports.", ports.size()));

    const std::string description = esp->get_chip_description();
    println("Chip is " + description);
    std::string features;
    for (const std::string& f : esp->get_chip_features())
        features += (features.empty() ? "" : ", ") + f;
    println("Features: " + features);
    printfmt("Crystal is %dMHz\n", esp->get_crystal_freq());
    const std::string mac = read_mac(*esp, args);
    emit sw().connection_state(
        QString::fromStdString(strfmt("Connected to %s [%s]", description.c_str(), mac.c_str())));

    if (!args.no_stub)
        esp = esp->run_stub();

    if (args.override_vddsdio)
        esp->override_vddsdio(*args.override_vddsdio);

    if (args.baud > initialBaud) {
        bool linkWorks = true;
        try {
            esp->change_baud(static_cast<int>(args.baud));
            linkWorks = !args.baud_fallback || link_works(*esp);
        } catch (const NotImplementedInROMError&) {
            printfmt("WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate %d\n", initialBaud);
        } catch (const FatalError&) {
            if (!args.baud_fallback)
                throw;
            linkWorks = false;
        }
        if (!linkWorks) {
            // The chip now listens at a rate this adapter or cable cannot carry, so
            // nothing sent at any rate reaches it: reset it and start over.
            printfmt(
                "No answer at %lld baud; falling back to %d baud\n", static_cast<long long>(args.baud), initialBaud);
            esp.reset();
            portCloser.port->close();
            esp = connectOn(portName, args, initialBaud, portCloser.port);
            if (!args.no_stub)
                esp = esp->run_stub();
            if (args.override_vddsdio)
                esp->override_vddsdio(*args.override_vddsdio);
            printfmt("Carrying on at %d baud\n", initialBaud);
        }
    }

    if (args.has("spi_connection") && args.spi_connection) {
        if (!esp->isFamily(esp32Family()))
            throw FatalError(strfmt("Chip %s does not support --spi-connection option.", esp->CHIP_NAME().c_str()));
        println("Configuring SPI flash mode...");
        esp->flash_spi_attach(*args.spi_connection);
    } else if (args.no_stub) {
        println("Enabling default SPI flash mode...");
        esp->flash_spi_attach(0);
    }

    if (args.has("flash_size")) {
        println("Configuring flash size...");
        detect_flash_size(*esp, args);
        if (args.flash_size != "keep") {
            esp->flash_set_parameters(flash_size_bytes(args.flash_size));
        } else if (esp->CHIP_NAME() == "ESP32") {
            // "keep" leaves the image header alone, but the ESP32 ROM assumes a
            // 2 MB flash until told otherwise and refuses commands beyond it:
            // it is told the size the flash itself reports.
            args.flash_size = "detect";
            detect_flash_size(*esp, args);
            esp->flash_set_parameters(flash_size_bytes(args.flash_size));
            args.flash_size = "keep";
        }
    }

    try {
        handler->chip(*esp, args);
    } catch (...) {
        if (!interrupted())
            throw;
        // A signal cut a read or a transfer short: the chip is still left as asked, as far
        // as it answers; a stub in the middle of a stream may not.
        try {
            if (operation != "load_ram")
                afterAction(*esp, args);
        } catch (const std::exception&) {
        }
        throw Interrupted();
    }

    if (operation == "load_ram")
        println("Exiting immediately.");
    else
        afterAction(*esp, args);
}

int _main(int, char**)
{
    InterruptHandlers handlers;
    // Whatever a signal made the work end with, the report is the interruption.
    const auto stopped = [] {
        println("\nInterrupted");
        return INTERRUPTED_STATUS;
    };
    try {
        main();
        return interrupted() ? stopped() : 0;
    } catch (const Interrupted&) {
        return stopped();
    } catch (const ArgumentExit& e) {
        return e.status();
    } catch (const FatalError& e) {
        if (interrupted())
            return stopped();
        println(std::string("\nA fatal error occurred: ") + e.what());
        return 2;
    } catch (const std::exception& e) {
        if (interrupted())
            return stopped();
        std::fflush(stdout);
        std::fprintf(stderr, "romflash: %s\n", e.what());
        return 1;
    }
}

} // namespace romflash
