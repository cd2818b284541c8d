/*
 * Keeps a CSV history of flashed boards and, for each MAC, the paths of the last image and backup.
 * A record passes through recordFields, csvLine and csvField, and appendRecord writes the old
 * content plus the new line back as one file. The paths sit in the settings file under keys from
 * boardKey; knownBoardContents reads them back and loads the files they name. Two separate mutexes
 * guard the record and the settings, so neither waits for the other.
 */
#include "boardrecord.h"

#include "api/engine.h"
#include "utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>

namespace lumorizer {

namespace api = romflash::api;

const QStringList& recordHeader()
{
    static const QStringList header { "time", "port", "chip", "mac", "flash_id", "flash_size", "image", "image_md5",
        "options", "outcome", "seconds", "backup_file", "message" };
    return header;
}

QString csvField(const QString& field)
{
    const bool quote = field.contains(',') || field.contains('"') || field.contains('\n') || field.contains('\r')
        || (!field.isEmpty() && (field.front().isSpace() || field.back().isSpace()));
    if (!quote)
        return field;
    QString inner = field;
    // Doubling comes before the outer quotes are added, so only the inner ones double: 5" wide
    // becomes "5"" wide".
    inner.replace('"', "\"\"");
    return '"' + inner + '"';
}

QByteArray csvLine(const QStringList& fields)
{
    QStringList out;
    for (const QString& field : fields)
        out << csvField(field);
    return (out.join(',') + '\n').toUtf8();
}

// The order must match recordHeader() column for column, as nothing else ties a value to its name.
// Seconds keep one decimal: 12.34 is written as 12.3.
QStringList recordFields(const BoardRecord& r)
{
    return { r.time.toString(Qt::ISODate), r.port, r.chip, r.mac, r.flashId, r.flashSize, r.image, r.imageMd5,
        r.options, r.outcome, QString::number(r.seconds, 'f', 1), r.backupFile, r.message };
}

void appendRecord(const QString& path, const BoardRecord& record)
{
    // Boards end on their own threads, often together: one rewrite at a time, or one
    // would put back the file without the other's line.
    static QMutex mutex;
    const QMutexLocker lock(&mutex);
    QByteArray content;
    QFile existing(path);
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly))
            throw api::Error(api::ErrorKind::FileIO,
                QString("Cannot read the record \"%1\": %2").arg(path, existing.errorString()).toStdString());
        content = existing.readAll();
        existing.close();
    }
    // A missing file and an existing empty one both get the header first.
    if (content.isEmpty())
        content = csvLine(recordHeader());
    else if (!content.endsWith('\n'))
        content += '\n'; // a line someone typed in without its end
    content += csvLine(recordFields(record));
    api::writeFile(path.toStdString(), content);
}

namespace {

QString boardKey(const QString& mac, const char* what)
{
    return QString("boards/%1/%2").arg(macDigits(mac), what);
}

QMutex& settingsLock()
{
    static QMutex lock;
    return lock;
}

void rememberBoard(const QString& mac, const char* what, const QString& path)
{
    if (mac.isEmpty() || path.isEmpty())
        return;
    QMutexLocker hold(&settingsLock());
    QSettings settings(SETTINGS_FILE, QSettings::IniFormat);
    // Made absolute, so the entry names the same file after the working folder changes.
    settings.setValue(boardKey(mac, what), QFileInfo(path).absoluteFilePath());
}

} // namespace

void rememberBoardImage(const QString& mac, const QString& imagePath)
{
    rememberBoard(mac, "image", imagePath);
}

void rememberBoardBackup(const QString& mac, const QString& backupPath)
{
    rememberBoard(mac, "backup", backupPath);
}

std::vector<QByteArray> knownBoardContents(const QString& mac, const QByteArray& image)
{
    constexpr qint64 largestFlash = 16 * 1024 * 1024;
    std::vector<QByteArray> contents;
    if (!image.isEmpty())
        contents.push_back(image);
    if (mac.isEmpty())
        return contents;
    QStringList paths;
    {
        // Held only while the paths are read; the files are loaded after it is released.
        QMutexLocker hold(&settingsLock());
        QSettings settings(SETTINGS_FILE, QSettings::IniFormat);
        paths << settings.value(boardKey(mac, "image")).toString()
              << settings.value(boardKey(mac, "backup")).toString();
    }
    // Sorted by name, last() is the newest backup as long as what follows the MAC in the name
    // sorts by time.
    const QStringList named = QDir().entryList({ "backup_" + macDigits(mac) + "_*.bin" }, QDir::Files, QDir::Name);
    if (!named.isEmpty())
        paths << QFileInfo(named.last()).absoluteFilePath();
    paths.removeDuplicates();
    for (const QString& path : paths) {
        QFile file(path);
        // A missing file reports size 0 and passes the bound, then fails to open and is skipped.
        if (path.isEmpty() || file.size() > largestFlash || !file.open(QIODevice::ReadOnly))
            continue;
        contents.push_back(file.readAll());
    }
    return contents;
}

} // namespace lumorizer
