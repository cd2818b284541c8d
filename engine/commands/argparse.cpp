/*
 * Turns command-line tokens into an Args, driven by tables of options and positionals. parse()
 * scans the main options up to the sub-command name, then scans the rest with that sub-command's
 * own table, and after each scan fills in environment defaults for options not given. Values reach
 * Args through the apply functions stored in the tables. A value that is refused ends as a
 * UsageError carrying the command it belongs to, while a help option prints its text and leaves by
 * ArgumentExit.
 */
#include "commands/argparse.h"

#include "commands/cli_console.h"
#include "commands/argument_exit.h"
#include "commands/conversions.h"
#include "commands/help.h"

#include <cstdlib>
#include <set>

namespace romflash::cli {

Parser::Parser(Command mainCommand, std::vector<Command> subcommands)
    : main(std::move(mainCommand))
    , subs(std::move(subcommands))
{
    // Kept in table order, which is the order the "invalid choice" message of parse() lists them
    // in.
    for (const Command& c : subs)
        names.push_back(c.name);
}

const Command* Parser::find(const std::string& name) const
{
    // The result points into `subs`, so it is valid only while the Parser lives and `subs` is not
    // changed.
    for (const Command& c : subs)
        if (c.name == name)
            return &c;
    return nullptr;
}

std::string quoted(const std::string& s)
{
    return "'" + s + "'";
}

std::string choicesMetavar(const std::vector<std::string>& choices)
{
    // Choices "a" and "b" become "{a,b}".
    std::string s = "{";
    for (size_t i = 0; i < choices.size(); ++i)
        s += (i ? "," : "") + choices[i];
    return s + "}";
}

std::string valueMetavar(const Option& o)
{
    return o.choices.empty() ? o.metavar : choicesMetavar(o.choices);
}

Option helpOption()
{
    // No apply function is set: scan() handles Kind::Help itself and never calls one.
    Option o;
    o.names = { "-h", "--help" };
    o.kind = Kind::Help;
    o.help = "show this help message and exit";
    return o;
}

Option flag(std::vector<std::string> names, std::string help, std::function<void(Args&)> set)
{
    Option o;
    o.names = std::move(names);
    o.kind = Kind::Flag;
    o.help = std::move(help);
    // A flag has no value; scan() passes an empty string only to fit the common signature.
    o.apply = [set](Args& a, const std::string&) { set(a); };
    return o;
}

Option value(std::vector<std::string> names, std::string metavar, std::string help, ApplyFn apply)
{
    Option o;
    o.names = std::move(names);
    o.kind = Kind::Value;
    o.metavar = std::move(metavar);
    o.help = std::move(help);
    o.apply = std::move(apply);
    return o;
}

Option choice(std::vector<std::string> names, std::vector<std::string> choices, std::string help, ApplyFn apply)
{
    Option o;
    o.names = std::move(names);
    o.kind = Kind::Value;
    o.choices = std::move(choices);
    o.help = std::move(help);
    o.apply = std::move(apply);
    return o;
}

Option intChoice(std::vector<std::string> names, std::vector<std::string> choices, std::string help,
    std::function<void(Args&, int)> set)
{
    // On the command line checkedChoice() has already replaced the text with the plain decimal
    // form of the number, so this conversion sees one of the listed choices.
    Option o = choice(std::move(names), std::move(choices), std::move(help),
        [set](Args& a, const std::string& v) { set(a, static_cast<int>(arg_decimal_int(v))); });
    o.intChoices = true;
    return o;
}

Positional positional(std::string name, std::string help, std::function<void(Args&, const std::string&)> set)
{
    Positional p;
    p.name = std::move(name);
    p.help = std::move(help);
    // front() relies on assignPositionals(), which calls apply only with at least one value.
    p.apply = [set](Args& a, const std::vector<std::string>& v) { set(a, v.front()); };
    return p;
}

namespace {

bool looksLikeOption(const std::string& token)
{
    // "-" alone is a value (a file name), and "-5" a negative number.
    return token.size() > 1 && token[0] == '-' && !(token[1] >= '0' && token[1] <= '9');
}

const Option* findByName(const Command& cmd, const std::string& name)
{
    for (const Option& o : cmd.options)
        for (const std::string& n : o.names)
            if (n == name)
                return &o;
    return nullptr;
}

// Finds the option a token names, splitting off a value written into the same token
// ("--baud=9600", "-b9600", "-fs=4MB").
const Option* matchOption(const Command& cmd, const std::string& token, std::optional<std::string>& inlineValue)
{
    // The whole token is tried first, so an exact name wins over any reading that splits it.
    if (const Option* o = findByName(cmd, token))
        return o;
    // "--baud=9600" splits at the first "=" into the name "--baud" and the value "9600"; later "="
    // signs stay in the value. Options of every kind match here, which lets scan() refuse a value
    // given to a flag by name.
    const size_t eq = token.find('=');
    if (eq != std::string::npos) {
        if (const Option* o = findByName(cmd, token.substr(0, eq))) {
            inlineValue = token.substr(eq + 1);
            return o;
        }
    }
    if (token.compare(0, 2, "--") != 0) {
        // Short option with its value attached: the longest short name that prefixes the token.
        const Option* best = nullptr;
        // With both "-f" and "-fs" defined, "-fs4MB" must give "4MB" to "-fs", not "s4MB" to "-f";
        // hence the longest match and not the first. The token must be longer than the name, so
        // the attached value is never empty.
        size_t bestLength = 0;
        for (const Option& o : cmd.options) {
            if (o.kind != Kind::Value)
                continue;
            for (const std::string& n : o.names) {
                if (n.compare(0, 2, "--") != 0 && n.size() > bestLength && token.size() > n.size()
                    && token.compare(0, n.size(), n) == 0) {
                    best = &o;
                    bestLength = n.size();
                }
            }
        }
        if (best) {
            inlineValue = token.substr(bestLength);
            return best;
        }
    }
    return nullptr;
}

[[noreturn]] void argumentError(const Command& cmd, const std::string& argument, const std::string& message)
{
    // The error holds a pointer to the command, so the Parser must outlive whoever catches it.
    throw UsageError { &cmd, "argument " + argument + ": " + message };
}

// Checks a command-line value against the option's choices; returns the value to store.
std::string checkedChoice(const Command& cmd, const Option& o, const std::string& v)
{
    if (o.choices.empty())
        return v;
    std::string key = v;
    std::string shown = quoted(v);
    std::string list;
    for (size_t i = 0; i < o.choices.size(); ++i)
        list += (i ? ", " : "") + (o.intChoices ? o.choices[i] : quoted(o.choices[i]));
    // Integer choices are compared by number: the value is converted and written back as decimal
    // text, and that text is looked up. The choices must therefore be spelled as std::to_string()
    // writes them.
    if (o.intChoices) {
        try {
            key = std::to_string(arg_decimal_int(v));
        } catch (const ArgumentValueError& e) {
            argumentError(cmd, o.display(), e.what());
        }
        shown = key;
    }
    for (const std::string& c : o.choices)
        if (c == key)
            return key;
    argumentError(cmd, o.display(), "invalid choice: " + shown + " (choose from " + list + ")");
}

void applyValue(const Command& cmd, const Option& o, const ApplyFn& fn, Args& args, const std::string& v)
{
    // Only ArgumentValueError is turned into a usage error naming the option; any other exception
    // passes through unchanged.
    try {
        fn(args, v);
    } catch (const ArgumentValueError& e) {
        argumentError(cmd, o.display(), e.what());
    }
}

std::string envValue(const char* name)
{
    // getenv() returns null for an unset variable, so unset and empty look alike here; a caller
    // that must tell them apart asks getenv() again.
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Environment defaults of the options that the command line did not give.
void applyEnvDefaults(const Command& cmd, const std::set<const Option*>& seen, Args& args)
{
    for (const Option& o : cmd.options) {
        // `seen` holds addresses of the options in this same table, so the loop must go by
        // reference: a copied option would never be found.
        if (!o.env || seen.count(&o))
            continue;
        const std::string v = envValue(o.env);
        // A port variable set to nothing is a mistake in the setup, not a wish to search
        // every serial port and sync with whatever answers.
        if (v.empty() && std::getenv(o.env) && std::string(o.env) == "ROMFLASH_PORT")
            argumentError(cmd, o.display(), "ROMFLASH_PORT is set but empty; name a port or unset it");
        if (v.empty())
            continue;
        // An option may read its variable differently from its argument; without applyEnv both go
        // through the same function.
        applyValue(cmd, o, o.applyEnv ? o.applyEnv : o.apply, args, v);
    }
}

// Reads options and positional values of one parser. For the main parser it stops at the
// first positional value, the sub-command name, and returns its index; otherwise it
// returns tokens.size() with every positional value collected.
int scan(const Parser& parser, const Command& cmd, const std::vector<std::string>& tokens, int from, Args& args,
    std::set<const Option*>& seen, std::vector<std::string>& positionals)
{
    // The main command is recognised by its empty name, so a sub-command must have one.
    const bool isMain = cmd.name.empty();
    bool onlyPositional = false;
    const int n = static_cast<int>(tokens.size());
    for (int i = from; i < n; ++i) {
        const std::string& token = tokens[i];
        // Only the first "--" is dropped; a later one is an ordinary positional value. The state
        // is local to one scan, so a "--" before the sub-command name has no effect on the options
        // after it.
        if (!onlyPositional && token == "--") {
            onlyPositional = true;
            continue;
        }
        if (onlyPositional || !looksLikeOption(token)) {
            if (isMain)
                return i;
            positionals.push_back(token);
            continue;
        }

        std::optional<std::string> inlineValue;
        const Option* o = matchOption(cmd, token, inlineValue);
        if (!o)
            throw UsageError { &cmd, "unrecognized arguments: " + token };
        // Looks only at options given earlier, and `excludes` must hold the other option's first
        // name. For a conflict to be caught in either order, both options have to name each other.
        for (const Option* other : seen)
            if (!o->excludes.empty() && other->names.front() == o->excludes)
                argumentError(cmd, o->display(), "not allowed with argument " + other->display());
        seen.insert(o);

        switch (o->kind) {
        case Kind::Help:
            if (inlineValue)
                argumentError(cmd, o->display(), "ignored explicit argument " + quoted(*inlineValue));
            print(formatHelp(parser, cmd));
            // Thrown at once, so help works even when required arguments are missing or later
            // tokens are wrong.
            throw ArgumentExit(0);
        case Kind::Flag:
            if (inlineValue)
                argumentError(cmd, o->display(), "ignored explicit argument " + quoted(*inlineValue));
            o->apply(args, std::string());
            break;
        case Kind::Value: {
            std::string v;
            if (inlineValue) {
                // An attached value is taken as it is, even when empty or starting with "-"; only
                // a separate word has to pass the tests below.
                v = *inlineValue;
            } else if (i + 1 < n && tokens[i + 1] != "--" && !looksLikeOption(tokens[i + 1])) {
                // Advancing `i` consumes the word, so the loop doesn't read it again as a
                // positional value.
                v = tokens[++i];
            } else {
                argumentError(cmd, o->display(), "expected one argument");
            }
            applyValue(cmd, *o, o->apply, args, checkedChoice(cmd, *o, v));
            break;
        }
        case Kind::OptionalValue: {
            // A following word is this option's value unless it names a sub-command.
            std::optional<std::string> v = inlineValue;
            if (!v && i + 1 < n && tokens[i + 1] != "--" && !looksLikeOption(tokens[i + 1])) {
                const bool isSubcommand = isMain && parser.find(tokens[i + 1]) != nullptr;
                if (!isSubcommand)
                    v = tokens[++i];
            }
            // Without a value apply isn't called and Args keeps what it had. The option still
            // counts as seen, so its environment default is skipped too.
            if (v)
                applyValue(cmd, *o, o->apply, args, checkedChoice(cmd, *o, *v));
            break;
        }
        }
    }
    return n;
}

void assignPositionals(const Command& cmd, const std::vector<std::string>& values, Args& args)
{
    // Index of the first value not yet handed out; values go to the positionals strictly in table
    // order.
    size_t next = 0;
    std::vector<std::string> missing;
    for (const Positional& p : cmd.positionals) {
        std::vector<std::string> taken;
        // Takes everything that is left, so a positional listed after it would find nothing and be
        // reported as missing.
        if (p.many) {
            taken.assign(values.begin() + static_cast<long>(std::min(next, values.size())), values.end());
            next = values.size();
        } else if (next < values.size()) {
            taken.push_back(values[next++]);
        }
        // Missing names are collected, not thrown one by one, so a single message lists them all.
        if (taken.empty()) {
            missing.push_back(p.name);
            continue;
        }
        try {
            p.apply(args, taken);
        } catch (const ArgumentValueError& e) {
            argumentError(cmd, p.name, e.what());
        }
    }
    if (!missing.empty()) {
        std::string list;
        for (size_t i = 0; i < missing.size(); ++i)
            list += (i ? ", " : "") + missing[i];
        throw UsageError { &cmd, "the following arguments are required: " + list };
    }
    // Happens only when no positional takes many values: two single positionals and the values "a
    // b c" leave "c" here.
    if (next < values.size()) {
        std::string extra;
        for (size_t i = next; i < values.size(); ++i)
            extra += (i > next ? " " : "") + values[i];
        throw UsageError { &cmd, "unrecognized arguments: " + extra };
    }
}

} // namespace

Args parse(const Parser& p, const std::vector<std::string>& tokens)
{
    Args args;
    std::set<const Option*> seenMain;
    std::vector<std::string> unused;
    // For "--baud 9600 read x", with --baud taking a value, the index is 2 and the second scan
    // starts at 3. `unused` stays empty, since the main scan returns at its first positional
    // value.
    const int subIndex = scan(p, p.main, tokens, 0, args, seenMain, unused);
    // Done before the sub-command is looked at, so a bad variable of a main option is reported
    // even when no sub-command follows.
    applyEnvDefaults(p.main, seenMain, args);
    if (subIndex >= static_cast<int>(tokens.size()))
        return args; // no sub-command

    const std::string& name = tokens[subIndex];
    const Command* sub = p.find(name);
    if (!sub) {
        std::string list;
        for (size_t i = 0; i < p.names.size(); ++i)
            list += (i ? ", " : "") + quoted(p.names[i]);
        argumentError(p.main, "operation", "invalid choice: " + quoted(name) + " (choose from " + list + ")");
    }
    args.operation = name;
    args.fields.insert(sub->fields.begin(), sub->fields.end());
    // Must run before the second scan, so that what the user gives is applied on top of what init
    // sets.
    if (sub->init)
        sub->init(args);

    std::set<const Option*> seenSub;
    std::vector<std::string> positionals;
    // From here only the sub-command's table is searched; a main option written after the
    // sub-command name is unrecognized unless that table has it as well.
    scan(p, *sub, tokens, subIndex + 1, args, seenSub, positionals);
    assignPositionals(*sub, positionals, args);
    // Comes last, so missing or surplus arguments are reported before a bad environment value.
    applyEnvDefaults(*sub, seenSub, args);
    return args;
}

} // namespace romflash::cli
