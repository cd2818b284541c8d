// romflash::main with a list of its own: the calling process's @file arguments are the
// program's business, never part of the job.
#include "commands/cli_console.h"
#include "commands/frontend.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr const char* CHILD = "ROMFLASH_TEST_AT_FILE_CHILD";

} // namespace

// Runs this test binary again with an @file among its own arguments; in that process the
// handed-in list must be parsed as it is.
TEST(MainArguments, HandedListIgnoresTheProcessFileArguments)
{
    if (qEnvironmentVariableIsSet(CHILD)) {
        ASSERT_TRUE(QCoreApplication::arguments().contains(qEnvironmentVariable(CHILD)));
        std::string out;
        const romflash::ConsoleSink old = romflash::setConsoleSink([&](const std::string& s) { out += s; });
        try {
            romflash::main(QStringList { "version" });
        } catch (const std::exception& e) {
            out += std::string("threw: ") + e.what();
        }
        romflash::setConsoleSink(old);
        EXPECT_EQ(out, "romflash v2.8\n2.8\n");
        return;
    }
    QTemporaryDir dir;
    const QString file = dir.path() + "/args.txt";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("--chip esp32 erase_flash\n");
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(CHILD, "@" + file);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
        { "--gtest_filter=MainArguments.HandedListIgnoresTheProcessFileArguments", "@" + file });
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}
