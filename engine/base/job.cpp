/*
 * Passes a job's text to its observer: the line and format variants build the whole string first,
 * then go through print() or eprint(), which drop it when no observer is set.
 */
#include "base/job.h"

#include "base/text.h"

#include <cstdarg>

namespace romflash {

void Job::print(const std::string& text) const
{
    if (observer_)
        observer_->log(text);
}

void Job::println(const std::string& text) const
{
    print(text + "\n");
}

void Job::printfmt(const char* fmt, ...) const
{
    if (!observer_)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrfmt(fmt, ap);
    va_end(ap);
    print(s);
}

void Job::eprint(const std::string& text) const
{
    if (observer_)
        observer_->errorLog(text);
}

void Job::eprintln(const std::string& text) const
{
    eprint(text + "\n");
}

} // namespace romflash
