/*
 * Helpers that turn outside input into values and texts a user interface can show. A feed's bytes
 * pass through parseFeed(), which keeps the URL of each image; saveDownloadedImage() takes such a
 * URL with the downloaded bytes and runs localImageName(), the engine's writer and checkImage() in
 * that order. Ports come from an installed provider or the system, are merged with extra addresses
 * and sorted by listedPortEntries(), and preferredPortIndex() then picks by position in the list
 * it is given. Engine stages are mapped by jobStage() to the job stages that the stage names and
 * failure advice are keyed on. The one piece of shared mutable state is the port provider, which a
 * mutex guards.
 */
#include "utils.h"

#include <QDir>

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QSerialPortInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QtGlobal>
#include <algorithm>
#include <cmath>

namespace lumorizer {

QString binsUrl()
{
    const QByteArray env = qgetenv("LUMORIZER_BINS_URL");
    // A variable that is set but empty counts as unset, so the settings file and then the built-in
    // default still apply.
    QString url = env.isEmpty()
        ? QSettings(SETTINGS_FILE, QSettings::IniFormat).value("BINS_URL", DEFAULT_BINS_URL).toString()
        : QString::fromUtf8(env);
    while (url.endsWith('/'))
        url.chop(1);
    return url;
}

QStringList extraPorts()
{
    const QString env = QString::fromLocal8Bit(qgetenv("LUMORIZER_EXTRA_PORTS"));
    QStringList ports;
    // Empty pieces, surrounding blanks and repeats are dropped, and the first occurrence keeps its
    // place: "a, b;;a" gives a and b.
    for (const QString& part : env.split(QRegularExpression("[,;]"), Qt::SkipEmptyParts)) {
        const QString port = part.trimmed();
        if (!port.isEmpty() && !ports.contains(port))
            ports << port;
    }
    return ports;
}

// The list is taken by value, so the caller's order stays as it was; listedPortEntries() depends
// on that when it looks up positions in its own list afterwards.
QStringList sortPortsDescending(QStringList names)
{
    // QString's operator< compares UTF-16 code units one by one: plain text order.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return b < a; });
    return names;
}

// clang-format off
const QVector<Module> MODULES = {
    {"1", "Sonoff Basic"}, {"2", "Sonoff RF"}, {"4", "Sonoff TH"}, {"5", "Sonoff Dual"},
    {"39", "Sonoff Dual R2"}, {"6", "Sonoff Pow"}, {"43", "Sonoff Pow R2"}, {"7", "Sonoff 4CH"},
    {"23", "Sonoff 4CH Pro"}, {"41", "Sonoff S31"}, {"8", "Sonoff S2X"}, {"10", "Sonoff Touch"},
    {"28", "Sonoff T1 1CH"}, {"29", "Sonoff T1 2CH"}, {"30", "Sonoff T1 3CH"}, {"11", "Sonoff LED"},
    {"22", "Sonoff BN-SZ"}, {"70", "Sonoff L1"}, {"26", "Sonoff B1"}, {"9", "Slampher"},
    {"21", "Sonoff SC"}, {"44", "Sonoff iFan02"}, {"71", "Sonoff iFan03"}, {"25", "Sonoff Bridge"},
    {"3", "Sonoff SV"}, {"19", "Sonoff Dev"}, {"12", "1 Channel"}, {"13", "4 Channel"},
    {"14", "Motor C/AC"}, {"15", "ElectroDragon"}, {"16", "EXS Relay(s)"}, {"31", "Supla Espablo"},
    {"35", "Luani HVIO"}, {"33", "Yunshan Relay"}, {"17", "WiOn"},
    {"46", "Shelly 1"}, {"47", "Shelly 2"}, {"45", "BlitzWolf SHP"}, {"52", "Teckin"},
    {"59", "Teckin US"}, {"53", "AplicWDP303075"}, {"55", "Gosund SP1 v23"}, {"65", "Luminea ZX2820"},
    {"57", "SK03 Outdoor"}, {"63", "Digoo DG-SP202"}, {"64", "KA10"}, {"67", "SP10"},
    {"68", "WAGA CHCZ02MB"}, {"49", "Neo Coolcam"}, {"51", "OBI Socket"}, {"61", "OBI Socket 2"},
    {"60", "Manzoku strip"}, {"50", "ESP Switch"}, {"54", "Tuya MCU"}, {"56", "ARMTR Dimmer"},
    {"58", "PS-16-DZ"}, {"20", "H801"}, {"34", "MagicHome"}, {"37", "Arilux LC01"},
    {"40", "Arilux LC06"}, {"38", "Arilux LC11"}, {"42", "Zengge WF017"}, {"24", "Huafan SS"},
    {"36", "KMC 70011"}, {"27", "AiLight"}, {"48", "Xiaomi Philips"}, {"69", "SYF05"},
    {"62", "YTF IR Bridge"}, {"32", "Witty Cloud"}, {"18", "Generic"},
};
// clang-format on

namespace {

bool isJsonSpace(char c)
{
    // Just the four characters JSON allows between tokens; isspace() would also accept vertical
    // tab and form feed.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// QJsonObject forgets the order of its members, so the first member's name is read
// from the text itself. The document has already been parsed successfully, so the
// text is well-formed here.
QString firstMemberName(const QByteArray& body)
{
    int i = 0;
    const int n = body.size();
    // A UTF-8 byte order mark may stand before the text. Its three bytes are not JSON space, so
    // the loop below would stop at them.
    if (body.startsWith("\xEF\xBB\xBF"))
        i = 3;
    while (i < n && isJsonSpace(body[i]))
        ++i;
    if (i >= n || body[i] != '{')
        return QString();
    ++i;
    while (i < n && isJsonSpace(body[i]))
        ++i;
    // For an empty object the character here is '}', and the null string returned leads
    // parseFeed() to report that no version is named.
    if (i >= n || body[i] != '"')
        return QString();
    const int start = i++;
    while (i < n && body[i] != '"') {
        if (body[i] == '\\')
            ++i;
        ++i;
    }
    if (i >= n)
        return QString();
    // Both quotes are included: start is at the opening one and i at the closing one. Qt then
    // decodes the escapes, so the result equals the key stored in the QJsonObject; the brackets
    // are there because fromJson() expects an array or object at the top.
    const QByteArray quoted = body.mid(start, i - start + 1);
    return QJsonDocument::fromJson("[" + quoted + "]").array().at(0).toString();
}

} // namespace

QString versionLabel(const QString& name)
{
    QString label = name;
    label.replace('-', ' ');
    bool inLetters = false;
    // Any character that is not a letter ends a word, digits included, so "v1beta" becomes
    // "V1Beta": the 1 clears inLetters and the b is raised again.
    for (QChar& c : label) {
        if (c.isLetter()) {
            c = inLetters ? c.toLower() : c.toUpper();
            inLetters = true;
        } else {
            inLetters = false;
        }
    }
    return label;
}

// Expects an object whose first member maps the version name to an array of image records; later
// members are ignored. The result is built in a local Feed and assigned only at the end, so on
// failure the caller's feed is unchanged. error is written only on failure.
bool parseFeed(const QByteArray& body, Feed& feed, QString& error)
{
    if (body.trimmed().isEmpty()) {
        // Qt calls this an "illegal value"; nothing at all arrived, so say so.
        error = "missing value";
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString();
        return false;
    }
    if (!doc.isObject()) {
        error = "the feed is not a JSON object";
        return false;
    }
    const QJsonObject top = doc.object();
    const QString name = firstMemberName(body);
    if (top.isEmpty() || !top.contains(name)) {
        error = "the feed names no version";
        return false;
    }
    const QJsonValue value = top.value(name);
    if (!value.isArray()) {
        error = "the version's value is not a list of images";
        return false;
    }
    Feed parsed;
    parsed.label = versionLabel(name);
    for (const QJsonValue& entry : value.toArray()) {
        const QJsonObject record = entry.toObject();
        const QJsonValue binary = record.value("binary");
        const QJsonValue filesize = record.value("filesize");
        const QJsonValue otaurl = record.value("otaurl");
        // toObject() gives an empty object for an entry of another type, so reading its members
        // above is harmless and the entry is rejected here. One bad record fails the whole feed.
        if (!entry.isObject() || !binary.isString() || !otaurl.isString()) {
            error = "an image record lacks its \"binary\" or \"otaurl\" text";
            return false;
        }
        // A missing or non-numeric size becomes -1. The upper limit lies just below 2^53, up to
        // which a double holds each whole number exactly, and it also keeps the cast to qint64
        // below in range.
        const double size = filesize.toDouble(-1);
        if (!filesize.isDouble() || size < 0 || std::floor(size) != size || size > 9.0e15) {
            error = "an image record has no whole-number \"filesize\"";
            return false;
        }
        // Division rounds down: 524288 bytes show as 512kB, and 1023 bytes as 0kB.
        const qint64 kib = static_cast<qint64>(size) / 1024;
        // Both texts go in through one arg() call, which replaces in a single pass, so a "%2"
        // inside the binary's name is not taken for a placeholder.
        parsed.images.push_back(
            { QString("%1 [%2kB]").arg(binary.toString(), QString::number(kib)), otaurl.toString() });
    }
    feed = parsed;
    return true;
}

QString backupSizeText(int index)
{
    // Index 0 gives 0x100000 and index 4 gives 0x1000000. The index must not be negative, since
    // shifting by a negative count is undefined; widening to qint64 comes before the shift so that
    // larger indexes do not overflow an int.
    const qint64 bytes = qint64(0x100000) << index;
    return "0x" + QString::number(bytes, 16);
}

qint64 imageSizeBound(bool backup, int index)
{
    // With a backup and index 2 the bound is 0x400000 bytes (4 MB). A negative index never reaches
    // the shift, as it selects 4 instead.
    return qint64(0x100000) << (backup && index >= 0 ? index : 4);
}

QString backupFileName(const QDateTime& when)
{
    return "backup_" + when.toString("yyyyMMdd_HHmmss") + ".bin";
}

QString macDigits(const QString& mac)
{
    // Lower-casing has to come first: the pattern below keeps only lower-case hex digits and would
    // delete A to F.
    QString digits = mac.toLower();
    digits.remove(QRegularExpression("[^0-9a-f]"));
    return digits;
}

QString boardBackupFileName(const QString& mac, const QDateTime& when)
{
    return "backup_" + macDigits(mac) + "_" + when.toString("yyyyMMdd_HHmmss") + ".bin";
}

QString logFileName(const QDateTime& when)
{
    // The prefix and suffix must keep matching the pattern in lastLogFile(). The zero-padded
    // fields run from year to second, which is what makes the last name in text order the newest.
    return "lumorizer-log-" + when.toString("yyyyMMdd_HHmmss") + ".txt";
}

QString lastLogFile()
{
    // The time in the names sorts as text.
    const QStringList logs = QDir::current().entryList({ "lumorizer-log-*.txt" }, QDir::Files, QDir::Name);
    return logs.isEmpty() ? QString() : QDir::current().absoluteFilePath(logs.last());
}

bool localImageName(const QString& url, QString& name, QString& error)
{
    // Without a slash lastIndexOf() returns -1, so mid(0) takes the whole text. name is set even
    // when the function then returns false.
    name = url.mid(url.lastIndexOf('/') + 1);
    // A backslash separates folders on Windows, and a NUL character would cut the name short in
    // system calls that take C strings.
    if (name.isEmpty() || name == "." || name == ".." || name.contains('\\') || name.contains(QChar(0))) {
        error = QString("Cannot save the downloaded image: \"%1\" is not a usable file name "
                        "(it must name a file in the working directory).")
                    .arg(name);
        return false;
    }
    return true;
}

QString checkImage(const QString& path, qint64 flashBytes)
{
    QFile file(path);
    if (!file.exists())
        return QString("The image file \"%1\" does not exist.").arg(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString("Cannot open the image file \"%1\": %2").arg(path, file.errorString());
    // The ROM boots a version 1 image (0xE9); a version 2 image (0xEA) carries such an
    // image behind its own header. Anything else cannot start on the chip.
    const QByteArray head = file.read(8);
    // The cast to quint8 matters where char is signed: 0xE9 would otherwise read as -23 and match
    // neither value. An empty file yields 0 and gets the same message as a wrong header.
    const auto magic = head.isEmpty() ? 0 : quint8(head[0]);
    if (head.size() < 8 || (magic != 0xE9 && magic != 0xEA))
        return QString("\"%1\" is not an ESP8266 firmware image (it does not begin with an image header).").arg(path);
    // An image of exactly flashBytes is accepted. The message shows the limit in whole megabytes,
    // rounded down.
    if (file.size() > flashBytes)
        return QString("The image \"%1\" (%2 bytes) does not fit in %3 MB of flash.")
            .arg(path)
            .arg(file.size())
            .arg(flashBytes / 0x100000);
    return QString();
}

SavedDownload saveDownloadedImage(const QString& url, const QByteArray& bytes, qint64 flashBytes)
{
    SavedDownload out;
    // Judged from the bytes before anything can fail, so the flag is meaningful on the early
    // returns too.
    out.looksLikeFirmware = bytes.size() >= 8 && (quint8(bytes[0]) == 0xE9 || quint8(bytes[0]) == 0xEA);
    QString name;
    if (!localImageName(url, name, out.problem))
        return out;
    try {
        romflash::api::writeFile(name.toStdString(), bytes);
    } catch (const romflash::api::Error& e) {
        // Only the engine's own error type is caught; another exception would pass to the caller.
        // kind is set on this path alone, which lets a caller tell a failed write from a bad name
        // or a rejected image.
        out.problem = QString("Cannot save the downloaded image \"%1\" in the folder \"%2\": %3")
                          .arg(name, QDir::currentPath(), QString::fromStdString(e.what()));
        out.kind = e.kind();
        return out;
    }
    // The check reads the file back from disk, so it covers what was stored and not just the bytes
    // in memory. The relative name resolves against the working directory.
    out.problem = checkImage(name, flashBytes);
    if (!out.problem.isEmpty()) {
        QFile::remove(name); // of no use later either
        out.failedCheck = true;
        return out;
    }
    // Set last, so a non-empty name means that the file was written and passed the check.
    out.name = name;
    return out;
}

QString stageName(Stage stage)
{
    // Without a default label a compiler can warn when a new stage has no case here. The return
    // after the switch serves values outside the enumerators.
    switch (stage) {
    case Stage::None:
        return QString();
    case Stage::Connecting:
        return "Connecting";
    case Stage::ReadingBackup:
        return "Reading backup";
    case Stage::Erasing:
        return "Erasing";
    case Stage::Writing:
        return "Writing";
    case Stage::Verifying:
        return "Verifying";
    case Stage::Resetting:
        return "Resetting";
    }
    return QString();
}

Stage jobStage(romflash::api::Stage stage)
{
    using romflash::api::Stage;
    // Inside this function Stage means the engine's enum because of the using declaration above,
    // so the results have to be spelled lumorizer::Stage.
    switch (stage) {
    case Stage::Connecting:
    case Stage::Connected:
    case Stage::StartingStub:
    case Stage::ChangingBaud:
    case Stage::ConfiguringFlash:
        return lumorizer::Stage::Connecting;
    case Stage::Reading:
        return lumorizer::Stage::ReadingBackup;
    case Stage::Erasing:
        return lumorizer::Stage::Erasing;
    case Stage::Writing:
        return lumorizer::Stage::Writing;
    case Stage::Verifying:
        return lumorizer::Stage::Verifying;
    case Stage::Resetting:
        return lumorizer::Stage::Resetting;
    }
    return lumorizer::Stage::None;
}

QString stoppedStageLine(Stage stage)
{
    switch (stage) {
    case Stage::Erasing:
        return "The job stopped while erasing the flash.";
    case Stage::Writing:
        return "The job stopped while writing the flash.";
    case Stage::Verifying:
        return "The job stopped while verifying the flash.";
    default:
        return QString();
    }
}

QString permissionHint()
{
    return "You are not allowed to open this port. On Linux, add yourself to the dialout group "
           "(sudo usermod -aG dialout $USER), then log out and back in.";
}

QString failureHint(romflash::api::ErrorKind kind, Stage stage)
{
    using romflash::api::ErrorKind;
    // These kinds point to one cause whatever the stage, so they are answered before the stage is
    // looked at. The kinds left over fall through to the advice below.
    switch (kind) {
    case ErrorKind::Permission:
        return permissionHint();
    case ErrorKind::StubDidNotStart:
        return "Without a backup the job writes through the chip's ROM loader, which needs no flasher stub: "
               "untick \"Save original firmware\" and start the job again.";
    case ErrorKind::FileIO:
        return "A file on this computer could not be read or written; the device is not at fault. "
               "Check that the folder exists, that you may write to it and that the disk is not full, then start "
               "the job again.";
    case ErrorKind::OutOfRange:
        return "The image is larger than this device's flash: pick an image built for its flash size.";
    case ErrorKind::Port:
        return "The port could not be opened: check that the adapter is plugged in and that no other program "
               "uses the port, then pick it again in the port list.";
    default:
        break;
    }
    // In the early stages the kind no longer matters: a link lost while connecting gets this
    // advice too, not the cable hint below.
    if (kind == ErrorKind::NoAnswer || stage == Stage::None || stage == Stage::Connecting)
        return "The device did not answer. Check that the right port is selected and that the device is in "
               "download mode. On boards without auto-reset, hold GPIO0 low (connected to GND) while powering "
               "the device, then start the job again.";

    // Both hints can apply. A verify mismatch while verifying gives two lines, a link lost while
    // reading the backup gives only the first, and another kind of failure while resetting leaves
    // the text empty.
    QStringList hints;
    if (kind == ErrorKind::LinkLost || kind == ErrorKind::VerifyMismatch)
        hints << "The serial link lost or garbled data: use a short, good USB cable, plug the adapter in "
                 "directly (no hub), or try another adapter.";
    if (stage == Stage::Erasing || stage == Stage::Writing || stage == Stage::Verifying)
        hints << "The flash was left partly written: the device will not boot until a write completes. "
                 "Run the job again.";
    return hints.join("\n");
}

namespace {

// Held whenever customPortProvider is read or replaced, but not while a provider runs.
QMutex portProviderMutex;
PortProvider customPortProvider;

QList<PortEntry> systemPorts()
{
    QList<PortEntry> entries;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        PortEntry entry;
        entry.name = info.portName();
        entry.location = info.systemLocation();
        entry.description = info.description();
        entry.hasIds = info.hasVendorIdentifier() && info.hasProductIdentifier();
        // Both ids must be known; otherwise vid and pid stay 0 and hasIds tells readers not to use
        // them.
        if (entry.hasIds) {
            entry.vid = info.vendorIdentifier();
            entry.pid = info.productIdentifier();
        }
        entries << entry;
    }
    return entries;
}

} // namespace

void setPortProvider(PortProvider provider)
{
    QMutexLocker lock(&portProviderMutex);
    customPortProvider = std::move(provider);
}

QList<PortEntry> availablePortEntries()
{
    // The provider is copied under the lock and called after its release. A slow provider
    // therefore does not block setPortProvider(), and one that calls it does not deadlock on this
    // non-recursive mutex. A provider replaced meanwhile still finishes through the copy.
    PortProvider provider;
    {
        QMutexLocker lock(&portProviderMutex);
        provider = customPortProvider;
    }
    return provider ? provider() : systemPorts();
}

QList<PortEntry> listedPortEntries()
{
    QList<PortEntry> entries;
    // names and entries grow together, so one index fits both; the lookup at the end relies on it.
    QStringList names;
    for (const PortEntry& entry : availablePortEntries())
        if (!names.contains(entry.name)) {
            names << entry.name;
            entries << entry;
        }
    // An extra address is used as it is.
    for (const QString& extra : extraPorts())
        if (!names.contains(extra)) {
            // Present ports were added first, so an extra address with the same name is skipped
            // and the entry with description and ids stays.
            names << extra;
            entries << PortEntry { extra, extra, QString(), 0, 0, false };
        }
    QList<PortEntry> sorted;
    // Names are unique here, so indexOf() finds the one entry that belongs to each sorted name.
    for (const QString& name : sortPortsDescending(names))
        sorted << entries[names.indexOf(name)];
    return sorted;
}

QString portEntryText(const PortEntry& entry)
{
    QString text = entry.name;
    if (!entry.description.isEmpty())
        text += " - " + entry.description;
    // Each id is padded to four lower-case hex digits: 0x0403 and 0x6001 give " [0403:6001]".
    if (entry.hasIds)
        text += QString(" [%1:%2]").arg(entry.vid, 4, 16, QChar('0')).arg(entry.pid, 4, 16, QChar('0'));
    return text;
}

bool isUsbSerialBridge(const PortEntry& entry)
{
    // Silicon Labs (CP210x), WCH (CH34x), FTDI, Prolific (PL2303), Espressif (USB serial).
    static const quint16 vendors[] = { 0x10C4, 0x1A86, 0x0403, 0x067B, 0x303A };
    // A vendor outside the list does not settle the matter: the description is still tried below,
    // as it is for ports without ids.
    if (entry.hasIds)
        for (quint16 vendor : vendors)
            if (entry.vid == vendor)
                return true;
    // Built once, on the first call. The last alternative takes optional separators and an
    // optional "to", so it finds "USB Serial" as well as "USB to UART".
    static const QRegularExpression known(
        "CP210|CH34|CH910|FT232|FT231|PL2303|USB.?(to.?)?(serial|uart)", QRegularExpression::CaseInsensitiveOption);
    return known.match(entry.description).hasMatch();
}

int preferredPortIndex(const QList<PortEntry>& entries)
{
    // Two separate passes, so a bridge further down wins over another USB device above it: for a
    // port without ids, another USB device and then a bridge, the result is 2.
    for (int i = 0; i < entries.size(); ++i)
        if (isUsbSerialBridge(entries[i]))
            return i;
    for (int i = 0; i < entries.size(); ++i)
        if (entries[i].hasIds)
            return i;
    return entries.isEmpty() ? -1 : 0;
}

} // namespace lumorizer
