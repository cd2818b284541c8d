#pragma once
// Shared helpers of the command-line tests: console capture, a clean ROMFLASH_*
// environment, and files in a temporary directory.
#include "commands/cli_console.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace clitest {

// Collects what the engine prints to its console and its error stream.
class ConsoleCapture {
public:
    ConsoleCapture()
    {
        oldOut_ = romflash::setConsoleSink([this](const std::string& s) { out += s; });
        oldErr_ = romflash::setErrorSink([this](const std::string& s) { err += s; });
    }
    ~ConsoleCapture()
    {
        romflash::setConsoleSink(oldOut_);
        romflash::setErrorSink(oldErr_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string out;
    std::string err;

private:
    romflash::ConsoleSink oldOut_;
    romflash::ConsoleSink oldErr_;
};

// Clears every ROMFLASH_* default for the test's lifetime and restores the old values.
class CleanEnvironment {
public:
    CleanEnvironment()
    {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            if (v)
                saved_[name] = v;
            unsetenv(name);
        }
    }
    ~CleanEnvironment()
    {
        for (const char* name : kNames) {
            unsetenv(name);
            auto it = saved_.find(name);
            if (it != saved_.end())
                setenv(name, it->second.c_str(), 1);
        }
    }
    void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

private:
    static constexpr const char* kNames[] = { "ROMFLASH_CHIP", "ROMFLASH_PORT", "ROMFLASH_BAUD", "ROMFLASH_BEFORE",
        "ROMFLASH_AFTER", "ROMFLASH_FF", "ROMFLASH_FM", "ROMFLASH_FS" };
    std::map<std::string, std::string> saved_;
};

// A temporary directory with helpers to create files of a given size or content.
class Files {
public:
    Files() { EXPECT_TRUE(dir_.isValid()); }
    std::string path(const std::string& name) const
    {
        return dir_.filePath(QString::fromStdString(name)).toStdString();
    }
    std::string write(const std::string& name, const QByteArray& content) const
    {
        QFile f(QString::fromStdString(path(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path(name);
    }
    std::string ofSize(const std::string& name, int size) const { return write(name, QByteArray(size, '\xAA')); }

private:
    QTemporaryDir dir_;
};

} // namespace clitest
