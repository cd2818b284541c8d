#pragma once
// Where the engine's console text goes. Standard output by default; tests and the
// desktop program may redirect it. Only the engine's thread writes here.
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

} // namespace romflash
