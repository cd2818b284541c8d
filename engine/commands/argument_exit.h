#pragma once
// How the command line ends early: argument errors, help and "no sub-command". The
// caller ends with `status`.
#include <exception>

namespace romflash {

class ArgumentExit : public std::exception {
public:
    explicit ArgumentExit(int status)
        : status_(status)
    {
    }
    int status() const { return status_; }
    const char* what() const noexcept override { return "argument exit"; }

private:
    int status_;
};

} // namespace romflash
