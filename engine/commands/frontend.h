#pragma once
// Entry points of the engine.
#include "api/engine.h"
#include "base/job.h"
#include "commands/argument_exit.h"

#include <QStringList>
#include <optional>

namespace romflash {

constexpr const char* ROMFLASH_VERSION = api::VERSION;
// Exit status of the command-line program stopped by SIGINT or SIGTERM.
constexpr int INTERRUPTED_STATUS = 130;

// Runs one engine command. With no list, the process's command line (after @file
// expansion) is parsed; a list handed in is parsed as it is. Returns normally when the
// operation finished (also when it was cancelled part way); throws FatalError,
// SerialError, or ArgumentExit(status) for argument errors and help.
// The run reports to `observer` (default: the console, with progress and connection
// states on the status channel sw()) and stops when `cancel` is cancelled (default: a
// token that follows sw()'s continue flag).
void main(const std::optional<QStringList>& customCommandline = std::nullopt, JobObserver* observer = nullptr,
    CancelToken* cancel = nullptr);

// The command-line program: maps main()'s outcome to an exit status. While it runs, a
// first SIGINT or SIGTERM stops the work as the desktop's Abort does ("Interrupted",
// status 130); a second one ends the process at once.
int _main(int argc, char** argv);

} // namespace romflash
