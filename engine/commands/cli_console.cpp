#include "commands/cli_console.h"

#include "commands/signalwrapper.h"

#include "base/text.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace romflash {

namespace {
// The program's one console, as stdout and stderr are: set by the program's caller
// before a run (tests, the desktop), never by the engine's work.
ConsoleSink& sinkRef()
{
    static ConsoleSink sink;
    return sink;
}
ConsoleSink& errorSinkRef()
{
    static ConsoleSink sink;
    return sink;
}
} // namespace

void print(const std::string& text)
{
    ConsoleSink& sink = sinkRef();
    if (sink) {
        sink(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void println(const std::string& text)
{
    print(text + "\n");
}

void printfmt(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrfmt(fmt, ap);
    va_end(ap);
    print(s);
}

ConsoleSink setConsoleSink(ConsoleSink sink)
{
    ConsoleSink old = sinkRef();
    sinkRef() = std::move(sink);
    return old;
}

void eprint(const std::string& text)
{
    ConsoleSink& sink = errorSinkRef();
    if (sink) {
        sink(text);
        return;
    }
    std::fflush(stdout); // keep the order of interleaved output and error lines
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void eprintln(const std::string& text)
{
    eprint(text + "\n");
}

ConsoleSink setErrorSink(ConsoleSink sink)
{
    ConsoleSink old = errorSinkRef();
    errorSinkRef() = std::move(sink);
    return old;
}

bool consoleIsTerminal()
{
    return !sinkRef() && isatty(STDOUT_FILENO);
}

void ConsoleObserver::progress(const std::string& action, int percent)
{
    emit sw().progress(QString::fromStdString(action), percent);
}

void ConsoleObserver::connectionState(const std::string& text)
{
    emit sw().connection_state(QString::fromStdString(text));
}

} // namespace romflash
