#pragma once
// The record of boards flashed in the several-boards window: one CSV line per board,
// appended to a file beside the backups.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <vector>

namespace lumorizer {

// The record's name in the working folder, where the backups land too.
constexpr const char* RECORD_FILE = "lumorizer-boards.csv";

struct BoardRecord {
    QDateTime time; // when the board's job started
    QString port;
    QString chip; // as the chip identified itself, e.g. "ESP8266EX"
    QString mac;
    QString flashId; // JEDEC identification, "0x1640ef"
    QString flashSize; // "4MB"
    QString image; // file name
    QString imageMd5;
    QString options; // rate, erase, backup
    QString outcome; // "done", "failed" or "aborted"
    double seconds = 0;
    QString backupFile;
    QString message; // what went wrong, in the engine's words
};

// The column names, the record's first line.
const QStringList& recordHeader();
// A field as CSV wants it: quoted (inner quotes doubled) when it holds a comma, a
// quote, a line break or surrounding spaces.
QString csvField(const QString& field);
// The fields joined into one line, ending in "\n".
QByteArray csvLine(const QStringList& fields);
QStringList recordFields(const BoardRecord& record);

// Adds one line at the end of the record at `path` (the header first when the file is
// new). The whole file is written anew beside it and renamed into place, so a crash or
// a full disk leaves the previous record, never half a line; appends of this process
// wait for each other. Throws romflash::api::Error.
void appendRecord(const QString& path, const BoardRecord& record);

// What the program knows of a board's flash, kept in the settings file under the board's
// MAC: the image last written to it and its last backup.
void rememberBoardImage(const QString& mac, const QString& imagePath);
void rememberBoardBackup(const QString& mac, const QString& backupPath);
// Contents the board's flash may hold in part, for a backup that takes what matches from
// disk: the image about to be written (a job run again), the image last written to the
// board, its last backup and the newest backup named by its MAC in the working folder.
// Files that are gone, or larger than any flash, are left out.
std::vector<QByteArray> knownBoardContents(const QString& mac, const QByteArray& image);

} // namespace lumorizer
