#pragma once
// A small command-line parser in the manner of the usual ones: a main parser with
// global options, sub-commands with their own options and positional values, choices,
// typed values, options that exclude each other and defaults from the environment.
// It fills the engine's Args record; what the options are is the command table's.
#include "commands/args.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace romflash::cli {

enum class Kind {
    Flag, // no value
    Value, // exactly one value
    OptionalValue, // a value if one follows, else nothing is stored
    Help,
};

using ApplyFn = std::function<void(Args&, const std::string&)>;

struct Option {
    std::vector<std::string> names; // long name first; the first is used in usage lines
    Kind kind = Kind::Flag;
    std::string metavar;
    std::vector<std::string> choices;
    bool intChoices = false; // choices are decimal numbers, compared after conversion
    std::string help;
    std::string excludes; // first name of an option that cannot be combined with this one
    const char* env = nullptr;
    ApplyFn apply; // command-line value, after the choices check
    ApplyFn applyEnv; // environment default; converts but checks no choices (null: apply)

    std::string display() const
    {
        std::string s;
        for (size_t i = 0; i < names.size(); ++i)
            s += (i ? "/" : "") + names[i];
        return s;
    }
};

struct Positional {
    std::string name;
    std::string help;
    bool many = false; // one or more values, all handed to apply at once
    std::function<void(Args&, const std::vector<std::string>&)> apply;
};

struct Command {
    std::string name; // empty for the main parser
    std::string prog;
    std::string help; // the line in the main parser's sub-command list
    std::string description;
    std::vector<Option> options;
    std::vector<Positional> positionals;
    std::vector<std::string> fields;
    std::function<void(Args&)> init; // sub-command defaults that differ from Args'
};

// An argument error; the caller reports it with the usage of `cmd`.
struct UsageError {
    const Command* cmd;
    std::string message;
};

// A main parser (global options, then one sub-command name) and its sub-commands.
struct Parser {
    Command main;
    std::vector<Command> subs;
    std::vector<std::string> names; // of the sub-commands, in help order

    Parser(Command mainCommand, std::vector<Command> subcommands);
    const Command* find(const std::string& name) const;
};

std::string quoted(const std::string& s);
std::string choicesMetavar(const std::vector<std::string>& choices);
std::string valueMetavar(const Option& o);

// Option and positional builders.
Option helpOption();
Option flag(std::vector<std::string> names, std::string help, std::function<void(Args&)> set);
Option value(std::vector<std::string> names, std::string metavar, std::string help, ApplyFn apply);
Option choice(std::vector<std::string> names, std::vector<std::string> choices, std::string help, ApplyFn apply);
Option intChoice(std::vector<std::string> names, std::vector<std::string> choices, std::string help,
    std::function<void(Args&, int)> set);
Positional positional(std::string name, std::string help, std::function<void(Args&, const std::string&)> set);

// Parses the tokens (without the program name) into an Args record: the main parser's
// options, the sub-command, then its own options and positional values, and the
// environment defaults of options not given. With no sub-command the result's
// `operation` is empty. Throws UsageError for argument errors; -h/--help prints that
// parser's help to the console and throws ArgumentExit(0).
Args parse(const Parser& parser, const std::vector<std::string>& tokens);

} // namespace romflash::cli
