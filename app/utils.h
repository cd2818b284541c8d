#pragma once
// Tables and small helpers of the desktop program that need no window.
#include <QByteArray>
#include <QDateTime>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>
#include <stdexcept>

namespace lumorizer {

// The settings file, relative so that it lives in the working directory.
constexpr const char* SETTINGS_FILE = "lumorizer.cfg";

// Image server base URL (scheme and host, no trailing slash). The settings key
// "BINS_URL" sets it; the environment variable LUMORIZER_BINS_URL overrides that.
constexpr const char* DEFAULT_BINS_URL = "http://ota.lumora.local";
QString binsUrl();

// Additional port addresses from LUMORIZER_EXTRA_PORTS (comma or semicolon separated),
// e.g. a pseudo-terminal path or "rfc2217://127.0.0.1:4000".
QStringList extraPorts();

// Port names in descending plain character order (COM9, COM3, COM10, COM1).
QStringList sortPortsDescending(QStringList names);

// Device modules offered by the configuration dialog: id (sent) and display name.
struct Module {
    const char* id;
    const char* name;
};
extern const QVector<Module> MODULES;

// "Lumorize!" in file mode with an empty path.
class NoBinFile : public std::runtime_error {
public:
    NoBinFile()
        : std::runtime_error("no image file selected")
    {
    }
};

// Failed download of an online image; carries the network's error description.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const QString& description)
        : std::runtime_error(description.toStdString())
    {
    }
};

// One image of a feed.
struct FeedImage {
    QString text; // "{binary} [{filesize}kB]"
    QString url; // "otaurl"
};

struct Feed {
    QString label; // version name made readable
    QVector<FeedImage> images;
};

// Parses a feed document. On failure returns false and sets `error` to the text shown
// after "Cannot load bin data:\n".
bool parseFeed(const QByteArray& body, Feed& feed, QString& error);

// "release-1.0" -> "Release 1.0", "dev-1.2-xYZ" -> "Dev 1.2 Xyz".
QString versionLabel(const QString& name);

// Read length of a backup of 2^index megabytes, as "0x" and lower-case hex digits.
QString backupSizeText(int index);

// "backup_YYYYmmdd_HHMMSS.bin" for the given local time.
QString backupFileName(const QDateTime& when);

// The local name of a downloaded image: the URL's text after its last "/". Returns
// false (and an explanation) for a name that is empty, "." or "..", or that could
// otherwise point outside the working directory.
bool localImageName(const QString& url, QString& name, QString& error);

} // namespace lumorizer
