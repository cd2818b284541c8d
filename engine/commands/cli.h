#pragma once
// The engine's command-line parser: global options, then one sub-command with its own
// positional arguments and options. Argument errors print the usage line of the parser
// concerned and one "error:" line to the error stream, then throw ArgumentExit(2);
// -h/--help prints that parser's help to the console and throws ArgumentExit(0).
#include "commands/args.h"

#include <QStringList>
#include <string>
#include <vector>

namespace romflash {

// Parses the arguments (without the program name). With no sub-command the result's
// `operation` is empty. Defaults come from the ROMFLASH_* environment variables where
// they exist; an empty variable counts as unset.
Args parse_args(const QStringList& argv);

// The sub-command names in help order.
const std::vector<std::string>& subcommand_names();

// The full help of the main parser, to the console.
void print_help();

} // namespace romflash
