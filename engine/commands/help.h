#pragma once
// Usage lines and help pages of the command-line parser, wrapped to 80 columns.
#include "commands/argparse.h"

#include <string>

namespace romflash::cli {

// "usage: PROG [options] ..." of one parser, ending in a line break.
std::string formatUsage(const Parser& parser, const Command& cmd);
// The usage, the description, then the positional arguments and options with their help.
std::string formatHelp(const Parser& parser, const Command& cmd);

} // namespace romflash::cli
