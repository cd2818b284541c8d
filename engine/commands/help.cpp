/*
 * Builds usage lines and help pages as plain strings from the parser's tables of options,
 * positionals and subcommands; nothing is printed and no state is kept between calls. formatUsage
 * turns each argument into one item and breaks lines only between items. formatHelp starts from
 * that usage text, then adds the description and a two-column entry for each argument. An empty
 * command name marks the top-level parser, for which both functions add the subcommand choices.
 */
#include "commands/help.h"

namespace romflash::cli {

namespace {

constexpr int kHelpWidth = 80;
// Help text starts at this column, which leaves 80 - 24 = 56 characters for each of its lines.
constexpr int kHelpColumn = 24;

// Greedy word wrap of `text` into lines of at most `width` characters.
std::vector<std::string> wrapWords(const std::string& text, size_t width)
{
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ')
            ++j;
        // Only trailing spaces were left, so there is no further word.
        if (j == i)
            break;
        const std::string word = text.substr(i, j - i);
        // The 1 counts the joining space: with width 10, "abcd" and "efghi" just fit (4 + 1 + 5).
        // A word longer than the width is not split but gets an overlong line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        i = j;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The usage shows only an option's first name; invocation() lists them all for the help page.
std::string usageItem(const Option& o)
{
    switch (o.kind) {
    case Kind::Help:
        return "[-h]";
    case Kind::Flag:
        return "[" + o.names.front() + "]";
    case Kind::Value:
        return "[" + o.names.front() + " " + valueMetavar(o) + "]";
    case Kind::OptionalValue:
        return "[" + o.names.front() + " [" + valueMetavar(o) + "]]";
    }
    return std::string();
}

// One entry of a help section: the invocation, then the help text in its own column.
std::string helpEntry(const std::string& invocation, const std::string& help, int indent = 2)
{
    std::string out = std::string(indent, ' ') + invocation;
    const std::vector<std::string> lines = wrapWords(help, kHelpWidth - kHelpColumn);
    if (lines.empty())
        return out + "\n";
    const std::string pad(kHelpColumn, ' ');
    // The help shares the line only if two spaces or more separate it from the invocation. Indent
    // included, 22 characters still fit; 23 move the help to the next line.
    if (static_cast<int>(out.size()) <= kHelpColumn - 2)
        out += std::string(kHelpColumn - out.size(), ' ') + lines.front() + "\n";
    else
        out += "\n" + pad + lines.front() + "\n";
    for (size_t i = 1; i < lines.size(); ++i)
        out += pad + lines[i] + "\n";
    return out;
}

std::string invocation(const Option& o)
{
    std::string s;
    // The value's placeholder follows each name, as in "-x N, --long N".
    for (size_t i = 0; i < o.names.size(); ++i) {
        s += (i ? ", " : "") + o.names[i];
        if (o.kind == Kind::Value)
            s += " " + valueMetavar(o);
        else if (o.kind == Kind::OptionalValue)
            s += " [" + valueMetavar(o) + "]";
    }
    return s;
}

} // namespace

std::string formatUsage(const Parser& parser, const Command& cmd)
{
    std::vector<std::string> items;
    for (const Option& o : cmd.options)
        items.push_back(usageItem(o));
    if (cmd.name.empty()) {
        items.push_back(choicesMetavar(parser.names));
        items.push_back("...");
    }
    for (const Positional& p : cmd.positionals)
        items.push_back(p.many ? p.name + " [" + p.name + " ...]" : p.name);

    const std::string prefix = "usage: " + cmd.prog + " ";
    const std::string indent(prefix.size(), ' ');
    std::string out = prefix;
    size_t lineLength = prefix.size();
    bool first = true;
    for (const std::string& item : items) {
        // The first item of a line is never wrapped, so an overlong one overruns instead of
        // leaving an empty line. Continuation lines align with the first item: "usage: tool "
        // gives an indent of 12.
        if (!first && lineLength + 1 + item.size() > static_cast<size_t>(kHelpWidth)) {
            out += "\n" + indent;
            lineLength = indent.size();
            first = true;
        }
        if (!first) {
            out += " ";
            ++lineLength;
        }
        out += item;
        lineLength += item.size();
        first = false;
    }
    return out + "\n";
}

std::string formatHelp(const Parser& parser, const Command& cmd)
{
    std::string out = formatUsage(parser, cmd);
    if (!cmd.description.empty()) {
        out += "\n";
        for (const std::string& line : wrapWords(cmd.description, kHelpWidth))
            out += line + "\n";
    }
    if (cmd.name.empty() || !cmd.positionals.empty()) {
        out += "\npositional arguments:\n";
        if (cmd.name.empty()) {
            out += helpEntry(choicesMetavar(parser.names), "Run " + cmd.prog + " {command} -h for additional help");
            for (const Command& sub : parser.subs)
                out += helpEntry(sub.name, sub.help, 4);
        }
        for (const Positional& p : cmd.positionals)
            out += helpEntry(p.name, p.help);
    }
    out += "\noptions:\n";
    for (const Option& o : cmd.options)
        out += helpEntry(invocation(o), o.help);
    return out;
}

} // namespace romflash::cli
