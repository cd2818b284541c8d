#pragma once
// Tables and small helpers of the desktop program that need no window.
#include <QByteArray>
#include <QDateTime>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QList>
#include <QMetaType>
#include <QVector>
#include <functional>
#include <optional>
#include <stdexcept>

#include "api/engine.h"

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
// The most an image may take: the backup size chosen (index as for backupSizeText),
// or 16 MB, the largest flash, without a backup or with "Auto" (index < 0).
qint64 imageSizeBound(bool backup, int index);

// "backup_YYYYmmdd_HHMMSS.bin" for the given local time.
QString backupFileName(const QDateTime& when);
// "backup_<MAC>_YYYYmmdd_HHMMSS.bin", the MAC's hex digits without colons: boards
// flashed side by side never write to one name.
QString boardBackupFileName(const QString& mac, const QDateTime& when);
// A MAC as lower-case hex digits alone, e.g. "5ccf7faabbcc".
QString macDigits(const QString& mac);
// A job's saved log, beside the backups: lumorizer-log-<time>.txt.
QString logFileName(const QDateTime& when);
// The newest saved job log in the working folder, or an empty string.
QString lastLogFile();

// The local name of a downloaded image: the URL's text after its last "/". Returns
// false (and an explanation) for a name that is empty, "." or "..", or that could
// otherwise point outside the working directory.
bool localImageName(const QString& url, QString& name, QString& error);

// Checks an image file before any engine run: it exists, begins like an ESP8266 image
// (version 1 or 2 header) and is not larger than `flashBytes`. Returns an explanation
// for the user, or an empty text when the image is usable.
QString checkImage(const QString& path, qint64 flashBytes);

// A downloaded image saved under the name its URL ends in (through the engine's
// checked writer) and checked; one that is unusable is removed again.
struct SavedDownload {
    QString name; // the local file; empty when it failed
    QString problem; // why it failed
    std::optional<romflash::api::ErrorKind> kind; // when the engine's writer failed
    bool failedCheck = false; // saved, but no usable image (and removed again)
    bool looksLikeFirmware = false; // the bytes start as an ESP image does
};
SavedDownload saveDownloadedImage(const QString& url, const QByteArray& bytes, qint64 flashBytes);

// What a job is doing, as the flashing dialog shows it.
enum class Stage { None, Connecting, ReadingBackup, Erasing, Writing, Verifying, Resetting };
QString stageName(Stage stage);
// The dialog's stage for an engine session's stage: the steps after the chip answered
// (stub, baud, flash size) still count as connecting.
Stage jobStage(romflash::api::Stage stage);

// The first line of a failed job's box when it stopped where the flash was changing
// ("The job stopped while writing the flash."); empty for the other stages.
QString stoppedStageLine(Stage stage);

// A short advice for a failed job, from the kind of failure and the stage it failed in;
// empty when no common cause fits.
QString failureHint(romflash::api::ErrorKind kind, Stage stage);

// The advice for a serial port the user may not open.
QString permissionHint();

// One serial port as the system describes it.
struct PortEntry {
    QString name; // "ttyUSB0", "COM3"
    QString location; // what is opened: "/dev/ttyUSB0"
    QString description; // the adapter's product text, if the system knows it
    quint16 vid = 0;
    quint16 pid = 0;
    bool hasIds = false; // a USB device with vendor and product ids
};

// The ports present now; tests install a fake, an empty function restores the system's.
using PortProvider = std::function<QList<PortEntry>()>;
void setPortProvider(PortProvider provider);
QList<PortEntry> availablePortEntries();
// What a port list shows: the ports present now and the extra addresses, each once, in
// descending name order.
QList<PortEntry> listedPortEntries();

// The list text: the name, then the description and VID:PID where they are known.
QString portEntryText(const PortEntry& entry);
// True for the USB serial bridges ESP boards use (CP210x, CH34x, FTDI, PL2303 and the
// chips' own USB serial).
bool isUsbSerialBridge(const PortEntry& entry);
// The entry to preselect among entries in list order: the first known bridge, else the
// first other USB device, else the first entry; -1 for an empty list.
int preferredPortIndex(const QList<PortEntry>& entries);

} // namespace lumorizer

Q_DECLARE_METATYPE(lumorizer::Stage)
Q_DECLARE_METATYPE(romflash::api::ErrorKind)
