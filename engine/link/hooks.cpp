#include "link/hooks.h"

#include <mutex>

namespace romflash {

namespace {
// Installed once by the command layer, read on the engine's thread; the mutex keeps an
// install from another thread from tearing a call in progress.
std::mutex hooksMutex;
LinkHooks installed;
} // namespace

LinkHooks setLinkHooks(LinkHooks hooks)
{
    std::lock_guard<std::mutex> lock(hooksMutex);
    std::swap(installed, hooks);
    return hooks;
}

void reportConnectionState(const std::string& text)
{
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> lock(hooksMutex);
        fn = installed.connectionState;
    }
    if (fn)
        fn(text);
}

bool shouldContinue()
{
    std::function<bool()> fn;
    {
        std::lock_guard<std::mutex> lock(hooksMutex);
        fn = installed.shouldContinue;
    }
    return fn ? fn() : true;
}

} // namespace romflash
