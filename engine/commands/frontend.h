#pragma once
// Entry points of the engine.
#include "commands/argument_exit.h"

#include <QStringList>
#include <optional>

namespace romflash {

constexpr const char* ROMFLASH_VERSION = "2.8";

// Runs one engine command. With no list, the process's command line (after @file
// expansion) is parsed. Returns normally when the operation finished; throws
// FatalError, SerialError, or ArgumentExit(status) for argument errors and help.
void main(const std::optional<QStringList>& customCommandline = std::nullopt);

// The command-line program: maps main()'s outcome to an exit status.
int _main(int argc, char** argv);

} // namespace romflash
