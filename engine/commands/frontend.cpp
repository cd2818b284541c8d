#include "commands/frontend.h"

#include "commands/argument_exit.h"
#include "commands/command_table.h"
#include "commands/conversions.h"
#include "api/board.h"
#include "commands/operations.h"
#include "commands/signalwrapper.h"
#include "link/chips.h"
#include "commands/cli_console.h"
#include "base/errors.h"
#include "base/output_file.h"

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

// Ctrl-C and termination of the command-line program. The first signal only cancels the
// run's token, as the desktop's Abort does, so the operation stops at its next check
// with the chip in order; a second one ends the process at once.
std::atomic<int> interruptSignals { 0 };
std::atomic<bool>* interruptFlag = nullptr; // the running _main's token
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
    "the signal handler may only touch lock-free atomics");

extern "C" void onInterruptSignal(int)
{
    if (interruptSignals.fetch_add(1) > 0) {
        removeTemporaryOutputs(); // no destructor runs after _exit
        ::_exit(INTERRUPTED_STATUS);
    }
    if (interruptFlag)
        interruptFlag->store(true);
}

class InterruptHandlers {
public:
    explicit InterruptHandlers(CancelToken& token)
    {
        interruptSignals.store(0);
        interruptFlag = &token.flag();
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
        interruptFlag = nullptr;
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
    after_action(esp,
        args.after == "hard_reset"       ? api::ResetMode::Hard
            : args.after == "soft_reset" ? api::ResetMode::Soft
                                         : api::ResetMode::Stay);
}

api::BeforeReset beforeOf(const std::string& before)
{
    // A default from the environment is not checked against the choices; the link
    // treats anything but these two as a reset.
    if (before == "no_reset")
        return api::BeforeReset::NoReset;
    if (before == "no_reset_no_sync")
        return api::BeforeReset::NoResetNoSync;
    return api::BeforeReset::Default;
}

// Raised when a signal stopped the work; _main reports it, with what the flash holds
// when a write was cut short.
struct Interrupted {
    std::string message = "Interrupted";
};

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

void main(const std::optional<QStringList>& customCommandline, JobObserver* observer, CancelToken* cancel)
{
    ConsoleObserver console;
    CancelToken continueFlag(sw().continueFlagRef());
    const Job job(observer ? observer : &console, cancel ? cancel : &continueFlag);

    // A caller's own list is parsed as it is: @file arguments are the program's own.
    Args args = parse_args(
        customCommandline ? *customCommandline : QStringList(expand_file_arguments(processArguments()).mid(1)));
    AddrFilesCloser filesCloser { args };

    job.printfmt("romflash v%s\n", ROMFLASH_VERSION);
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

    api::SessionOptions options;
    options.chip = args.chip;
    options.connectBaud = args.before == "no_reset_no_sync"
        ? static_cast<int>(args.baud)
        : static_cast<int>(std::min<int64_t>(ESP_ROM_BAUD, args.baud));
    options.workBaud = static_cast<int>(args.baud);
    options.baudFallback = args.baud_fallback;
    options.retries = static_cast<int>(args.retries);
    options.before = beforeOf(args.before);
    options.stub = !args.no_stub;
    options.trace = args.trace;
    options.overrideVddsdio = args.override_vddsdio;
    options.flashSize = args.has("flash_size") ? std::optional<std::string>(args.flash_size) : std::nullopt;
    options.spiConnection = args.has("spi_connection") ? args.spi_connection : std::nullopt;

    // The output file opens before the chip work: a missing folder is reported before a
    // long read, and a FIFO waits for its reader while no chip is kept waiting.
    if (handler->opensOutput)
        args.output_file = std::make_shared<OutputFile>(args.filename, job.cancelToken());

    Board board(options, job); // releases the port however main() ends
    if (args.port) {
        job.println("Serial port " + *args.port);
        board.connect(*args.port);
    } else {
        std::vector<std::string> ports = SerialPort::listPorts();
        std::sort(ports.begin(), ports.end());
        job.printfmt("Found %zu serial ports\n", ports.size());
        board.connectFirst(ports);
    }

    board.prepare();
    if (options.flashSize) {
        args.flash_size = board.flash().name;
        args.flash_size_detected = board.flash().detected;
    }
    ESPLoader& esp = board.esp();

    // After a signal the chip is left as asked, as far as it answers; a stub in the middle
    // of a stream may not.
    const auto afterActionIfItAnswers = [&] {
        try {
            afterAction(esp, args);
        } catch (const std::exception&) {
        }
    };
    try {
        handler->chip(esp, args);
    } catch (const InterruptedWriteError& e) {
        if (!interrupted()) {
            // A caller in this process cleared the continue flag: for it the run ends
            // normally, with the after-action, and the flash's state in the log.
            job.println(std::string("\n") + e.what());
            job.println("\nLeaving...");
            afterAction(esp, args);
            return;
        }
        // A reset would start whatever part of the image the flash now holds, so the chip
        // stays in the loader unless the user asked for an after-action.
        if (args.after_given)
            afterActionIfItAnswers();
        else
            job.println("\nStaying in the loader: a reset would start the partly written image.");
        throw Interrupted { e.what() };
    } catch (...) {
        if (!interrupted())
            throw;
        // A signal cut a read or a transfer short.
        if (operation != "load_ram")
            afterActionIfItAnswers();
        throw Interrupted();
    }

    if (operation == "load_ram")
        job.println("Exiting immediately.");
    else
        afterAction(esp, args);
}

int _main(int, char**)
{
    CancelToken token;
    InterruptHandlers handlers(token);
    // Whatever a signal made the work end with, the report is the interruption.
    const auto stopped = [](const std::string& message = "Interrupted") {
        println("\n" + message);
        return INTERRUPTED_STATUS;
    };
    try {
        main(std::nullopt, nullptr, &token);
        return interrupted() ? stopped() : 0;
    } catch (const Interrupted& e) {
        return stopped(e.message);
    } catch (const ArgumentExit& e) {
        return e.status();
    } catch (const StubStartError& e) {
        if (interrupted())
            return stopped();
        println(std::string("\nA fatal error occurred: The flasher stub did not start (") + e.what()
            + "): the chip took it into its RAM but it never answered. Reset the chip and try again, or work "
              "through the ROM loader with --no-stub.");
        return 2;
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
