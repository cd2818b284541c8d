#pragma once
// How the link tells its caller what it is doing and asks whether to go on. The command
// layer installs the hooks (the desktop's status channel sits behind them); without
// hooks the link reports nothing and always goes on.
#include <functional>
#include <string>

namespace romflash {

struct LinkHooks {
    std::function<void(const std::string&)> connectionState; // e.g. "Connecting..."
    std::function<bool()> shouldContinue; // false once the user aborted
};

// Replaces the hooks; returns the ones installed before.
LinkHooks setLinkHooks(LinkHooks hooks);

void reportConnectionState(const std::string& text);
bool shouldContinue();

} // namespace romflash
