#pragma once
// What one piece of engine work reports and whether it should go on. Every loader and
// every operation carries its own Job, so two boards driven from two threads print to
// their own observers and stop independently; the engine keeps no console of its own.
#include <atomic>
#include <string>

namespace romflash {

// Where a job stands; reported as it moves on.
enum class Stage {
    Connecting, // reset and sync
    Connected, // the chip answered and is identified
    StartingStub,
    ChangingBaud,
    ConfiguringFlash, // attach and flash size
    Reading,
    Erasing,
    Writing,
    Verifying,
    Resetting,
};

// Receives what a job reports. Calls come on the thread that runs the job; the
// defaults ignore everything, so an observer overrides only what it shows.
class JobObserver {
public:
    virtual ~JobObserver() = default;
    // Console text exactly as the command line prints it: whole lines end in "\n",
    // the connect dots and the rewriting progress ("\r...") come in pieces.
    virtual void log(const std::string& text) { (void)text; }
    // Text of the error stream (usage lines and argument errors of the command line).
    virtual void errorLog(const std::string& text) { log(text); }
    virtual void stage(Stage stage) { (void)stage; }
    // Progress of one action ("backup", "erase" or "write") in percent, 0 to 100.
    virtual void progress(const std::string& action, int percent)
    {
        (void)action;
        (void)percent;
    }
    // "Connecting..." at each connect, "Connected to {chip} [{mac}]" once identified.
    virtual void connectionState(const std::string& text) { (void)text; }
    // The chip once it is identified: its description ("ESP8266EX") and its MAC
    // ("18:fe:34:ab:cd:ef"); comes before the stub starts, so also for a job that fails then.
    virtual void identified(const std::string& chip, const std::string& mac)
    {
        (void)chip;
        (void)mac;
    }
    // True when log() reaches a person's terminal, where progress lines rewrite themselves.
    virtual bool isTerminal() const { return false; }
};

// Asks a job to stop at its next check (each connect try, each streamed read packet,
// each written block, before an erase). Lock-free, so a signal handler may set it.
class CancelToken {
public:
    CancelToken() = default;
    // A token that also counts as cancelled while `continueFlag` is false (the command
    // line's status channel keeps such a flag for its in-process callers).
    explicit CancelToken(const std::atomic<bool>& continueFlag)
        : continueFlag_(&continueFlag)
    {
    }
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel() { cancelled_.store(true); }
    void reset() { cancelled_.store(false); }
    bool cancelled() const { return cancelled_.load() || (continueFlag_ && !continueFlag_->load()); }
    // The flag itself, for a signal handler.
    std::atomic<bool>& flag() { return cancelled_; }

private:
    std::atomic<bool> cancelled_ { false };
    const std::atomic<bool>* continueFlag_ = nullptr;
};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may set a CancelToken");

// A job's observer and cancel token, passed by value to the code that does its work.
// Either may be absent: then nothing is reported, or nothing cancels.
class Job {
public:
    Job() = default;
    Job(JobObserver* observer, const CancelToken* cancel)
        : observer_(observer)
        , cancel_(cancel)
    {
    }
    JobObserver* observer() const { return observer_; }
    const CancelToken* cancelToken() const { return cancel_; }

    void print(const std::string& text) const; // as is, no line break added
    void println(const std::string& text) const; // followed by a line break
    void printfmt(const char* fmt, ...) const __attribute__((format(printf, 2, 3))); // as print()
    void eprint(const std::string& text) const;
    void eprintln(const std::string& text) const;
    bool isTerminal() const { return observer_ && observer_->isTerminal(); }

    bool shouldContinue() const { return !cancel_ || !cancel_->cancelled(); }
    void stage(Stage s) const
    {
        if (observer_)
            observer_->stage(s);
    }
    void progress(const std::string& action, int percent) const
    {
        if (observer_)
            observer_->progress(action, percent);
    }
    void identified(const std::string& chip, const std::string& mac) const
    {
        if (observer_)
            observer_->identified(chip, mac);
    }
    void connectionState(const std::string& text) const
    {
        if (observer_)
            observer_->connectionState(text);
    }

private:
    JobObserver* observer_ = nullptr;
    const CancelToken* cancel_ = nullptr;
};

} // namespace romflash
