#pragma once
// romflash's command line: the global options and every sub-command, each declared once
// with the operation that runs it.
#include "commands/args.h"

#include <QStringList>
#include <functional>
#include <string>
#include <vector>

namespace romflash {

class ESPLoader;

// What a sub-command runs: an operation on a connected chip, or one on files alone.
struct SubcommandHandler {
    std::function<void(ESPLoader&, Args&)> chip;
    std::function<void(Args&)> files;
    bool opensOutput = false; // writes args.filename, opened into args.output_file before connecting
};

// Parses the arguments (without the program name). With no sub-command the result's
// `operation` is empty. Defaults come from the ROMFLASH_* environment variables where
// they exist; an empty variable counts as unset. Argument errors print the usage line
// of the parser concerned and one "error:" line to the error stream, then throw
// ArgumentExit(2); -h/--help prints that parser's help and throws ArgumentExit(0).
Args parse_args(const QStringList& argv);

// The sub-command names in help order.
const std::vector<std::string>& subcommand_names();

// The operation of a sub-command; nullptr for a name that is none.
const SubcommandHandler* find_handler(const std::string& name);

// The full help of the main parser, to the console.
void print_help();

} // namespace romflash
