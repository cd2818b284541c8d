#pragma once
// The command line's console: standard output and standard error, each of which tests
// and in-process callers may redirect. It belongs to the romflash program (and to an
// in-process caller of its main()); the engine libraries below print only to the
// observer of the job they work for.
#include "base/job.h"

#include <functional>
#include <string>

namespace romflash {

using ConsoleSink = std::function<void(const std::string&)>;

// Writes text as is (no line break added) and flushes.
void print(const std::string& text);
// Writes text followed by a line break.
void println(const std::string& text);
void printfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2))); // as print()

// Replaces the sink; an empty function restores standard output. Returns the old one.
ConsoleSink setConsoleSink(ConsoleSink sink);

// The error stream (argument errors and usage lines): standard error by default, with a
// sink of its own so it can be redirected separately.
void eprint(const std::string& text);
void eprintln(const std::string& text);
ConsoleSink setErrorSink(ConsoleSink sink);

// True when the console is a person's terminal (for self-rewriting progress lines).
bool consoleIsTerminal();

// The observer of romflash's own runs: log text to the console above, progress and
// connection states to the status channel sw().
class ConsoleObserver : public JobObserver {
public:
    void log(const std::string& text) override { print(text); }
    void errorLog(const std::string& text) override { eprint(text); }
    void progress(const std::string& action, int percent) override;
    void connectionState(const std::string& text) override;
    bool isTerminal() const override { return consoleIsTerminal(); }
};

} // namespace romflash
