#pragma once
// Every file the engine writes goes through OutputFile. A regular file (or a name that
// does not exist yet) is written to a temporary file next to it and renamed into place
// only when every byte reached the disk, so a full disk or an I/O error never leaves a
// truncated file under the real name; through a symlink, also a dangling one, the file
// it names is written that way. Anything else (a device node, a FIFO, a symlink to one)
// is written in place and never replaced.
#include "base/job.h"

#include <QByteArray>
#include <stdexcept>
#include <string>

namespace romflash {

// An operating system error about one file: "[Errno N] reason: 'name'". It is not a
// FatalError: the command-line program reports it on standard error.
class OSFileError : public std::runtime_error {
public:
    OSFileError(int errorNumber, const std::string& filename);
    // With a message of its own, where the system's reason alone would not say what happened.
    OSFileError(const std::string& message, int errorNumber, const std::string& filename);
    int errorNumber() const { return errno_; }
    const std::string& filename() const { return filename_; }

private:
    int errno_;
    std::string filename_;
};

class OutputFile {
public:
    // How long opening a FIFO waits for a program to read it.
    static constexpr int FIFO_READER_WAIT_MS = 10000;

    // Opens the file for writing; throws OSFileError (a missing folder, no permission, a
    // FIFO that no program opened for reading within FIFO_READER_WAIT_MS or before
    // `cancel` was cancelled).
    explicit OutputFile(const std::string& path, const CancelToken* cancel = nullptr);
    // Without commit() the temporary file is removed and the target stays as it was.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes all bytes or throws OSFileError (disk full, I/O error, reader gone).
    void write(const QByteArray& data);
    // Flushes to disk and puts the file in place; throws OSFileError.
    void commit();
    // Drops the temporary file now (also done by the destructor).
    void discard();

    bool inPlace() const { return inPlace_; }
    qint64 written() const { return written_; }

private:
    [[noreturn]] void fail(int err);
    void openInPlace(bool fifo, const CancelToken* cancel);

    std::string path_; // as given, for messages
    std::string target_; // where the file ends up (a symlink's target for regular files)
    std::string temp_; // empty when written in place
    int fd_ = -1;
    bool inPlace_ = false;
    bool committed_ = false;
    qint64 written_ = 0;
    int tempSlot_ = -1; // listed for removeTemporaryOutputs()
};

// Removes the temporary files of every OutputFile not yet committed. Async-signal-safe:
// for a signal handler that ends the process at once.
void removeTemporaryOutputs() noexcept;

// The whole file in one go.
void writeOutputFile(const std::string& path, const QByteArray& data);

// Reads a whole file; throws OSFileError.
QByteArray readInputFile(const std::string& path);

} // namespace romflash
