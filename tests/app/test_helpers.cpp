// Pure helpers of the desktop program: feed documents, labels, sizes, file names,
// the port order and the IP pattern.
#include "deviceip.h"
#include "utils.h"

#include <QDateTime>
#include <QTest>

using namespace lumorizer;

// Table-driven checks of free functions that need no window or device. Each slot ending in _data
// fills rows that Qt Test hands one by one to the slot of the same name without the suffix, where
// QFETCH reads the columns by name; column names and types must therefore agree in both. The class
// has no fields, so cases share no state and may run alone or in any order. Functions that report
// failure through an output argument are checked on both their return value and what they leave in
// that argument.
class HelpersTest : public QObject {
    Q_OBJECT
private slots:
    void portOrder_data();
    void portOrder();
    void versionLabel_data();
    void versionLabel();
    void feedEntries_data();
    void feedEntries();
    void feedUsesFirstMemberInDocumentOrder();
    void badFeeds_data();
    void badFeeds();
    void backupSize_data();
    void backupSize();
    void backupName();
    void localName_data();
    void localName();
    void ipPattern_data();
    void ipPattern();
    void moduleTable();
    void stages_data();
    void stages();
    void hints_data();
    void hints();
    void portEntries();
};

void HelpersTest::portOrder_data()
{
    QTest::addColumn<QStringList>("in");
    QTest::addColumn<QStringList>("out");
    // Names compare character by character, not by number: COM10 falls below COM3 because '1' is
    // below '3', yet above COM1, which is only its beginning.
    QTest::newRow("com") << QStringList { "COM1", "COM3", "COM9", "COM10" }
                         << QStringList { "COM9", "COM3", "COM10", "COM1" };
    // The first differing letter decides before any digit: U, then S, then A.
    QTest::newRow("tty") << QStringList { "ttyUSB0", "ttyACM0", "ttyUSB1", "ttyS0" }
                         << QStringList { "ttyUSB1", "ttyUSB0", "ttyS0", "ttyACM0" };
    // Capitals have lower codes than small letters, so "B" (66) ends up after "a" (97) in
    // descending order.
    QTest::newRow("case is plain code order") << QStringList { "a", "B", "b" } << QStringList { "b", "a", "B" };
    QTest::newRow("empty") << QStringList {} << QStringList {};
}

void HelpersTest::portOrder()
{
    QFETCH(QStringList, in);
    QFETCH(QStringList, out);
    QCOMPARE(sortPortsDescending(in), out);
}

// Hyphens become spaces, and each run of letters gets a capital first letter and small letters
// after it.
void HelpersTest::versionLabel_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label");
    QTest::newRow("release") << "release-1.0"
                             << "Release 1.0";
    QTest::newRow("mixed case") << "dev-1.2-xYZ"
                                << "Dev 1.2 Xyz";
    // A digit ends a run of letters, so the "rc" after "8.1" starts a new one and becomes "Rc".
    QTest::newRow("letters after digits") << "v8.1rc2-BETA"
                                          << "V8.1Rc2 Beta";
    // Case rules reach beyond ASCII: é is raised to É, while Ü stays a capital only because it
    // begins its run.
    QTest::newRow("non-ascii") << QString::fromUtf8("élan-ÜBER") << QString::fromUtf8("Élan Über");
    QTest::newRow("empty") << ""
                           << "";
}

void HelpersTest::versionLabel()
{
    QFETCH(QString, name);
    QFETCH(QString, label);
    // The namespace is needed here: inside the class, the slot of the same name hides the free
    // function.
    QCOMPARE(lumorizer::versionLabel(name), label);
}

// Sizes are whole units of 1024 bytes with the rest dropped: 2047 gives 1, 1023 gives 0, and
// 583680 / 1024 is exactly 570.
void HelpersTest::feedEntries_data()
{
    QTest::addColumn<qint64>("filesize");
    QTest::addColumn<QString>("text");
    QTest::newRow("under 1k") << qint64(1023) << "lumora.bin [0kB]";
    QTest::newRow("1k") << qint64(1024) << "lumora.bin [1kB]";
    QTest::newRow("570k") << qint64(583680) << "lumora.bin [570kB]";
    QTest::newRow("rounds down") << qint64(2047) << "lumora.bin [1kB]";
    QTest::newRow("zero") << qint64(0) << "lumora.bin [0kB]";
}

void HelpersTest::feedEntries()
{
    QFETCH(qint64, filesize);
    QFETCH(QString, text);
    // The size goes in as a bare JSON number, since a quoted one is refused (see badFeeds_data).
    // The "extra" member shows that unknown keys are ignored.
    const QByteArray doc = QString(R"({"release-9.1": [{"binary": "lumora.bin", "filesize": %1,
        "otaurl": "http://h/x/lumora.bin", "extra": true}]})")
                               .arg(filesize)
                               .toUtf8();
    Feed feed;
    QString error;
    QVERIFY2(parseFeed(doc, feed, error), qPrintable(error));
    QCOMPARE(feed.label, QString("Release 9.1"));
    QCOMPARE(feed.images.size(), 1);
    QCOMPARE(feed.images[0].text, text);
    QCOMPARE(feed.images[0].url, QString("http://h/x/lumora.bin"));
}

void HelpersTest::feedUsesFirstMemberInDocumentOrder()
{
    // "zeta" sorts after "alpha": a parser that forgets the order would pick "alpha".
    const QByteArray doc = " \n{ \"zeta-2\" : [{\"binary\": \"z.bin\", \"filesize\": 2048, \"otaurl\": "
                           "\"http://h/z.bin\"}, {\"binary\": \"y.bin\", \"filesize\": 4096, "
                           "\"otaurl\": \"http://h/y.bin\"}],"
                           " \"alpha\": [{\"binary\": \"a.bin\", \"filesize\": 1, \"otaurl\": \"u\"}]}";
    Feed feed;
    QString error;
    QVERIFY2(parseFeed(doc, feed, error), qPrintable(error));
    QCOMPARE(feed.label, QString("Zeta 2"));
    // Both images of the first member are kept in their order, and nothing from "alpha" is added
    // to them.
    QCOMPARE(feed.images.size(), 2);
    QCOMPARE(feed.images[0].text, QString("z.bin [2kB]"));
    QCOMPARE(feed.images[1].text, QString("y.bin [4kB]"));
    QCOMPARE(feed.images[1].url, QString("http://h/y.bin"));

    // The escaped quote belongs to the key, so a search for the next quote character would cut the
    // name short. An empty image list is still a valid feed.
    const QByteArray escaped = R"({"a\"b-c": []})";
    QVERIFY(parseFeed(escaped, feed, error));
    QCOMPARE(feed.label, QString("A\"B C"));
    // The same Feed still held two images from the first parse, so this also shows that a
    // successful parse replaces the old list.
    QVERIFY(feed.images.isEmpty());
}

// An empty message column accepts any error text that is not empty; only the rows with a message
// fix the exact wording.
void HelpersTest::badFeeds_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty body") << QByteArray() << "missing value";
    QTest::newRow("blank body") << QByteArray(" \r\n") << "missing value";
    QTest::newRow("html error page") << QByteArray("<html>404</html>") << "illegal value";
    QTest::newRow("truncated") << QByteArray(R"({"r": [{"binary": "a")") << "";
    QTest::newRow("array at top") << QByteArray("[]") << "";
    QTest::newRow("no members") << QByteArray("{}") << "";
    // From here on the JSON is well formed, up to the last row, but its shape is wrong: the first
    // member must be an array of objects, each with a binary, a whole-number filesize and an
    // otaurl.
    QTest::newRow("value not array") << QByteArray(R"({"r": {}})") << "";
    QTest::newRow("record not object") << QByteArray(R"({"r": [3]})") << "";
    QTest::newRow("missing otaurl") << QByteArray(R"({"r": [{"binary": "a", "filesize": 1}]})") << "";
    QTest::newRow("fractional size") << QByteArray(R"({"r": [{"binary": "a", "filesize": 1.5, "otaurl": "u"}]})") << "";
    QTest::newRow("size as text") << QByteArray(R"({"r": [{"binary": "a", "filesize": "1", "otaurl": "u"}]})") << "";
    // FF never occurs in valid UTF-8, so the body is refused even though the damage is only in the
    // key.
    QTest::newRow("bad utf-8") << QByteArray("{\"r\xff\": []}") << "";
}

void HelpersTest::badFeeds()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    Feed feed;
    // A marker that shows whether a failed parse wrote to the label. Callers can rely on the
    // earlier label staying in place after an error.
    feed.label = "untouched";
    QString error;
    QVERIFY(!parseFeed(body, feed, error));
    QVERIFY(!error.isEmpty());
    if (!message.isEmpty())
        QCOMPARE(error, message);
    QCOMPARE(feed.label, QString("untouched"));
}

// Each index doubles the size, starting at 1 MB: index 2 gives 0x100000 << 2 = 0x400000. The text
// is hexadecimal with no leading zeros, so 16 MB has one digit more than the others.
void HelpersTest::backupSize_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("text");
    QTest::newRow("1MB") << 0 << "0x100000";
    QTest::newRow("2MB") << 1 << "0x200000";
    QTest::newRow("4MB") << 2 << "0x400000";
    QTest::newRow("8MB") << 3 << "0x800000";
    QTest::newRow("16MB") << 4 << "0x1000000";
}

void HelpersTest::backupSize()
{
    QFETCH(int, index);
    QFETCH(QString, text);
    QCOMPARE(backupSizeText(index), text);
}

void HelpersTest::backupName()
{
    const QDateTime t(QDate(2020, 1, 24), QTime(15, 30, 12));
    QCOMPARE(backupFileName(t), QString("backup_20200124_153012.bin"));
    // Every part below ten must be padded: 5:06:07 on 4 March becomes 20210304_050607, which keeps
    // the names at one length and in order of time when sorted.
    const QDateTime early(QDate(2021, 3, 4), QTime(5, 6, 7));
    QCOMPARE(backupFileName(early), QString("backup_20210304_050607.bin"));
}

// The name is whatever follows the last slash. A refused name is still handed back, so the rows
// with ok false state it too.
void HelpersTest::localName_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "http://h/lumora/lumora-9.bin" << true << "lumora-9.bin";
    // The address is not parsed as a URL here: the query stays part of the file name.
    QTest::newRow("query kept") << "http://h/get?f=a.bin" << true << "get?f=a.bin";
    QTest::newRow("trailing slash") << "http://h/dir/" << false << "";
    QTest::newRow("dot") << "http://h/." << false << ".";
    QTest::newRow("dotdot") << "http://h/a/.." << false << "..";
    // On Windows a backslash separates folders, so this name would lead out of the target folder;
    // it is refused on every platform.
    QTest::newRow("backslash") << "http://h/..\\..\\x.bin" << false << "..\\..\\x.bin";
}

void HelpersTest::localName()
{
    QFETCH(QString, url);
    QFETCH(bool, ok);
    QFETCH(QString, name);
    QString got, error;
    QCOMPARE(localImageName(url, got, error), ok);
    QCOMPARE(got, name);
    // The error text must be set exactly when the name is refused, never beside a success.
    QCOMPARE(error.isEmpty(), ok);
}

void HelpersTest::ipPattern_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address");
    QTest::newRow("reply") << "00:00:01 CMD: IPAddress1\r\n00:00:01 RSL: {\"IPAddress1\":\"0.0.0.0 "
                              "(192.168.4.1)\"}\r\n"
                           << "192.168.4.1";
    QTest::newRow("first of two") << "(10.0.0.2) (10.0.0.3)"
                                  << "10.0.0.2";
    QTest::newRow("no brackets") << "ip 192.168.1.1 here"
                                 << "";
    QTest::newRow("unbracketed first") << "1.2.3.4 then (5.6.7.8)"
                                       << "5.6.7.8";
    // Only the form is checked, one to three digits in each group, so 999 passes.
    QTest::newRow("not range checked") << "(999.1.2.3)"
                                       << "999.1.2.3";
    QTest::newRow("four digits") << "(1234.1.2.3)"
                                 << "";
    QTest::newRow("three groups") << "(1.2.3)"
                                  << "";
}

void HelpersTest::ipPattern()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QCOMPARE(firstBracketedAddress(text), address);
}

// The table is not in order of id, as its last entry has id 18. Code that needs a module by id has
// to search for it and not use the id as an index.
void HelpersTest::moduleTable()
{
    QCOMPARE(MODULES.size(), 70);
    QCOMPARE(QString(MODULES.first().name), QString("Sonoff Basic"));
    QCOMPARE(QString(MODULES.last().id), QString("18"));
    QCOMPARE(QString(MODULES.last().name), QString("Generic"));
    QSet<int> ids;
    for (const Module& m : MODULES)
        ids.insert(QString(m.id).toInt());
    // 70 different ids from 70 entries means no duplicates. Together with the loop below, this
    // leaves exactly 1 to 71 without 66, and an id that is not a number would turn into 0 and
    // break the count.
    QCOMPARE(ids.size(), 70);
    QVERIFY(!ids.contains(66));
    for (int id = 1; id <= 71; ++id)
        QVERIFY(id == 66 || ids.contains(id));
}

// Expands to main with a QCoreApplication, so no display is needed, but nothing in this test may
// create a widget. The methods defined below it are still run, as the class is declared above.
QTEST_GUILESS_MAIN(HelpersTest)
void HelpersTest::stages_data()
{
    using E = romflash::api::Stage;
    // Enum values travel through the table as int and are cast back in stages().
    QTest::addColumn<int>("engine");
    QTest::addColumn<QString>("stage");
    // Every engine stage before the first flash access shares the one label "Connecting", so five
    // different values map to it.
    QTest::newRow("connecting") << int(E::Connecting) << "Connecting";
    QTest::newRow("connected") << int(E::Connected) << "Connecting";
    QTest::newRow("stub") << int(E::StartingStub) << "Connecting";
    QTest::newRow("baud") << int(E::ChangingBaud) << "Connecting";
    QTest::newRow("flash size") << int(E::ConfiguringFlash) << "Connecting";
    QTest::newRow("reading") << int(E::Reading) << "Reading backup";
    QTest::newRow("erasing") << int(E::Erasing) << "Erasing";
    QTest::newRow("writing") << int(E::Writing) << "Writing";
    QTest::newRow("verifying") << int(E::Verifying) << "Verifying";
    QTest::newRow("resetting") << int(E::Resetting) << "Resetting";
}

void HelpersTest::stages()
{
    QFETCH(int, engine);
    QFETCH(QString, stage);
    QCOMPARE(stageName(jobStage(romflash::api::Stage(engine))), stage);
}

// A hint is built from two inputs: the kind of error picks the advice, and the stage adds a
// warning once the flash may have been changed. Rows name phrases that must occur, not the whole
// text, so the wording around them may change.
void HelpersTest::hints_data()
{
    using K = romflash::api::ErrorKind;
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("stage");
    QTest::addColumn<QStringList>("words"); // each must be in the hint; none: no hint
    const QString notBoot = "download mode";
    const QString partly = "will not boot until a write completes";
    const QString bytes = "lost or garbled data";
    QTest::newRow("no answer") << int(K::NoAnswer) << int(Stage::Connecting)
                               << QStringList { notBoot, "hold GPIO0 low", "right port" };
    // The kind decides even when the stage says nothing of connecting.
    QTest::newRow("no answer after the backup") << int(K::NoAnswer) << int(Stage::Writing) << QStringList { notBoot };
    // With no stage reported, even an unknown error gets the boot advice. The same kind during the
    // backup gives no hint at all, as the "nothing known" row shows.
    QTest::newRow("other, before any report") << int(K::Other) << int(Stage::None) << QStringList { notBoot };
    QTest::newRow("permission") << int(K::Permission) << int(Stage::None) << QStringList { "dialout" };
    QTest::newRow("port gone") << int(K::Port) << int(Stage::None) << QStringList { "plugged in" };
    QTest::newRow("link lost in the backup") << int(K::LinkLost) << int(Stage::ReadingBackup) << QStringList { bytes };
    // Two parts at once: the advice on garbled data, which the backup row also has, and the
    // warning that comes only with writing.
    QTest::newRow("link lost while writing")
        << int(K::LinkLost) << int(Stage::Writing) << QStringList { bytes, partly };
    QTest::newRow("digest mismatch") << int(K::VerifyMismatch) << int(Stage::Writing) << QStringList { bytes, partly };
    // The kind says nothing, so the stage alone brings the warning: after an erase the old
    // firmware is gone.
    QTest::newRow("erased, then failed") << int(K::Other) << int(Stage::Erasing) << QStringList { partly };
    QTest::newRow("no stub for the backup")
        << int(K::StubDidNotStart) << int(Stage::Connecting) << QStringList { "Save original firmware", "ROM loader" };
    QTest::newRow("nothing known") << int(K::Other) << int(Stage::ReadingBackup) << QStringList {};
    // A file on this computer: advice about the folder, none about the device or its port.
    QTest::newRow("file") << int(K::FileIO) << int(Stage::ReadingBackup)
                          << QStringList { "folder", "may write to it", "not at fault" };
    QTest::newRow("file, before connecting") << int(K::FileIO) << int(Stage::None) << QStringList { "folder" };
    QTest::newRow("image too large") << int(K::OutOfRange) << int(Stage::Connecting)
                                     << QStringList { "larger than this device's flash" };
}

void HelpersTest::hints()
{
    QFETCH(int, kind);
    QFETCH(int, stage);
    QFETCH(QStringList, words);
    const QString hint = failureHint(romflash::api::ErrorKind(kind), Stage(stage));
    // Needed because the loop below has nothing to check when the list is empty and would accept
    // any hint.
    if (words.isEmpty())
        QCOMPARE(hint, QString());
    for (const QString& word : words)
        QVERIFY2(hint.contains(word), qPrintable(hint));
    // These errors lie in a file or in the choice of image, so advice about cables or ports would
    // mislead. The search is for plain substrings, so even "support" or "report" in such a hint
    // would fail.
    if (kind == int(romflash::api::ErrorKind::FileIO) || kind == int(romflash::api::ErrorKind::OutOfRange))
        for (const char* device : { "port", "did not answer", "dialout", "GPIO0" })
            QVERIFY2(!hint.contains(device), qPrintable(hint));
    // A device that was never written to keeps its firmware: no talk of a partial write.
    if (Stage(stage) == Stage::None || Stage(stage) == Stage::Connecting || Stage(stage) == Stage::ReadingBackup)
        QVERIFY2(!hint.contains("partly"), qPrintable(hint));
}

void HelpersTest::portEntries()
{
    const PortEntry cp2102 { "ttyUSB0", "/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller", 0x10C4, 0xEA60, true };
    const PortEntry ch340 { "ttyUSB1", "/dev/ttyUSB1", "USB2.0-Ser!", 0x1A86, 0x7523, true };
    const PortEntry modem { "ttyACM0", "/dev/ttyACM0", "Telit modem", 0x1BC7, 0x0021, true };
    const PortEntry builtin { "ttyS0", "/dev/ttyS0", "", 0, 0, false };
    // Has no USB ids, so it can be recognised as a bridge only by its description.
    const PortEntry unnamedBridge { "COM7", "COM7", "Silicon Labs CP210x USB to UART Bridge", 0, 0, false };
    // The ids are written as lower-case hex, and only when the port has them; the built-in port,
    // with neither ids nor description, shows its bare name.
    QCOMPARE(portEntryText(cp2102), QString("ttyUSB0 - CP2102 USB to UART Bridge Controller [10c4:ea60]"));
    QCOMPARE(portEntryText(builtin), QString("ttyS0"));
    QVERIFY(isUsbSerialBridge(cp2102) && isUsbSerialBridge(ch340) && isUsbSerialBridge(unnamedBridge));
    QVERIFY(!isUsbSerialBridge(modem) && !isUsbSerialBridge(builtin));
    // A known bridge wins wherever it stands in the list, here at index 2. Without one the USB
    // modem is preferred to the built-in port, then the first entry is taken, and an empty list
    // gives -1, which callers must not use as an index.
    QCOMPARE(preferredPortIndex({ builtin, modem, ch340 }), 2);
    QCOMPARE(preferredPortIndex({ builtin, modem }), 1);
    QCOMPARE(preferredPortIndex({ builtin }), 0);
    QCOMPARE(preferredPortIndex({}), -1);
}

#include "test_helpers.moc"
