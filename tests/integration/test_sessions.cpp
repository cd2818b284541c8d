// The engine as a library: sessions on devsim, each with its own observer and cancel
// token, several at once in one process.
#include "harness.h"

#include "api/engine.h"
#include "base/text.h"
#include "link/serial.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

using namespace romflash;
using romflash::api::Error;
using romflash::api::Session;
using romflash::api::SessionOptions;

namespace {

// Records everything one session reports; may cancel its token from a progress report.
class Recorder : public JobObserver {
public:
    // Text is appended, so text() returns one string whatever pieces the messages came in, and the
    // tests can search across them.
    void log(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(m_);
        log_ += text;
    }
    void stage(Stage s) override
    {
        std::lock_guard<std::mutex> lock(m_);
        stages_.push_back(s);
    }
    void progress(const std::string& action, int percent) override
    {
        {
            // The lock ends with this inner block, before the callback runs. std::mutex is not
            // recursive, so a callback that called text() or last() on the same recorder with the
            // lock held would deadlock.
            std::lock_guard<std::mutex> lock(m_);
            progress_.emplace_back(action, percent);
        }
        // Empty unless a test sets it; calling an empty std::function would throw
        // std::bad_function_call into the code that reports progress.
        if (onProgress)
            onProgress(action, percent);
    }
    void connectionState(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(m_);
        states_.push_back(text);
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(m_);
        return log_;
    }
    std::vector<std::string> states()
    {
        std::lock_guard<std::mutex> lock(m_);
        return states_;
    }
    std::vector<Stage> stages()
    {
        std::lock_guard<std::mutex> lock(m_);
        return stages_;
    }
    // Scans the whole list and lets later entries overwrite earlier ones, so the newest percentage
    // for the action wins. A result of -1 means the action was not reported, which differs from a
    // report of 0 percent.
    int last(const std::string& action)
    {
        std::lock_guard<std::mutex> lock(m_);
        int p = -1;
        for (const auto& [a, v] : progress_)
            if (a == action)
                p = v;
        return p;
    }
    // Read without the lock, so a test must assign it before it opens the session that reports
    // here.
    std::function<void(const std::string&, int)> onProgress;

private:
    std::mutex m_;
    std::string log_;
    std::vector<std::string> states_;
    std::vector<Stage> stages_;
    std::vector<std::pair<std::string, int>> progress_;
};

// The four-board test takes the default rate and expects a ChangingBaud stage; the other tests
// pass 115200.
SessionOptions esp8266(int workBaud = 921600)
{
    SessionOptions o;
    o.chip = "esp8266";
    o.workBaud = workBaud;
    return o;
}

api::WriteFlashRequest writeOf(uint32_t address, const QByteArray& data)
{
    api::WriteFlashRequest w;
    w.images.push_back({ address, data, "image" });
    return w;
}

bool contains(const std::vector<Stage>& stages, Stage s)
{
    return std::find(stages.begin(), stages.end(), s) != stages.end();
}

} // namespace

// Four boards at once, one thread each: every board ends up holding its own image, and
// every observer heard only its own board.
TEST(Sessions, FourBoardsWriteDifferentImagesAtOnce)
{
    constexpr int boards = 4;
    std::vector<std::unique_ptr<DevSim>> sims;
    for (int i = 0; i < boards; ++i)
        sims.push_back(std::make_unique<DevSim>(DevSim::Options { {}, patternFlash(1 << 20), "1MB" }));
    std::vector<QByteArray> images;
    // Board 0 gets 96 * 1024 + 100 = 98404 bytes and each next board 4096 more. The odd 100 bytes
    // keep the lengths off a 4 KB boundary, and the differing lengths and second arguments keep
    // the images apart.
    for (int i = 0; i < boards; ++i)
        images.push_back(firmwareLike(96 * 1024 + i * 4096 + 100, 40 + i));
    // The addresses differ so that the one printed in a log line identifies the board. The ranges
    // overlap (board 0's image runs past 0x11000), which does not matter because each board has
    // its own devsim.
    const uint32_t addressOf[boards] = { 0x0, 0x11000, 0x22000, 0x33000 };

    // One element per board: a thread touches only its own index, so readBack and failures need no
    // lock, and the main thread looks at them after the threads have ended.
    Recorder observers[boards];
    CancelToken tokens[boards];
    QByteArray readBack[boards];
    std::string failures[boards];
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < boards; ++i) {
        // Two boards over RFC 2217, two over their pseudo-terminals.
        const std::string port = (i % 2 ? sims[i]->pty() : sims[i]->rfc2217()).toStdString();
        // i and port are copied into the closure: i changes with the loop and port dies at the end
        // of this iteration, while the thread still runs. The arrays outlive the threads and are
        // captured by reference.
        threads.emplace_back(QThread::create([&, i, port] {
            // An engine error is kept as text for the main thread to check, because an exception
            // that left the thread function would end the whole process.
            try {
                Session s(port, esp8266(), observers[i], tokens[i]);
                s.writeFlash(writeOf(addressOf[i], images[i]));
                readBack[i] = s.readFlash({ addressOf[i], static_cast<uint32_t>(images[i].size()), false, false });
                s.reset(api::ResetMode::Stay);
            } catch (const Error& e) {
                failures[i] = std::string(api::kindName(e.kind())) + ": " + e.what();
            }
        }));
        threads.back()->start();
    }
    // Joining all the threads before the first check makes the results complete, with no worker
    // still writing to them.
    for (auto& t : threads)
        t->wait();

    for (int i = 0; i < boards; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(failures[i], "");
        EXPECT_TRUE(readBack[i] == images[i]) << "board " << i << " read back other data";
        // Compares with devsim's own copy of the flash as well, so a mistake made alike in writing
        // and reading back would still show.
        const QByteArray flash = sims[i]->flash();
        EXPECT_TRUE(flash.mid(static_cast<int>(addressOf[i]), images[i].size()) == images[i]);
        const std::string log = observers[i].text();
        // Each observer saw its own board's write, and no other board's.
        for (int j = 0; j < boards; ++j) {
            // Board 1's log, for example, must contain " at 0x00011000 in " and none of the other
            // three addresses; a hit for j != i means that output crossed between sessions.
            const bool own = log.find(strfmt(" at 0x%08x in ", addressOf[j])) != std::string::npos;
            EXPECT_EQ(own, i == j) << "board " << i << " log mentions the write at 0x" << std::hex << addressOf[j]
                                   << "\n"
                                   << log;
        }
        EXPECT_NE(log.find("Hash of data verified."), std::string::npos) << log;
        EXPECT_EQ(observers[i].last("write"), 100);
        EXPECT_EQ(observers[i].last("backup"), 100);
        // An ASSERT, since the next two lines index the vector and would read past its end if
        // fewer states had come.
        ASSERT_EQ(observers[i].states().size(), 2u);
        EXPECT_EQ(observers[i].states()[0], "Connecting...");
        // rfind with start position 0 can match only at the beginning, so a result of 0 means
        // "starts with" and the MAC that follows is left open.
        EXPECT_EQ(observers[i].states()[1].rfind("Connected to ESP8266EX [MAC: ", 0), 0u);
        const std::vector<Stage> stages = observers[i].stages();
        for (Stage s : { Stage::Connecting, Stage::Connected, Stage::StartingStub, Stage::ChangingBaud,
                 Stage::ConfiguringFlash, Stage::Writing, Stage::Reading, Stage::Resetting })
            EXPECT_TRUE(contains(stages, s)) << static_cast<int>(s);
    }
}

// A job cancelled part way through a write ends with the cancelled kind, releases the
// port with the session, and the board connects normally afterwards; a second board
// written at the same time goes on to the end.
TEST(Sessions, CancelledWriteReleasesThePortAndTheNextSessionConnects)
{
    // Both boards are paced so that the writes take time: the cancel at 20 percent has to arrive
    // while data is still being sent.
    DevSim sim(DevSim::Options { { "--pace" }, {}, "1MB" });
    DevSim other(DevSim::Options { { "--pace" }, {}, "1MB" });
    const std::string port = sim.rfc2217().toStdString();
    const QByteArray image = firmwareLike(256 * 1024, 7);
    const QByteArray otherImage = firmwareLike(128 * 1024, 8);
    Recorder observer, otherObserver;
    CancelToken token, otherToken;
    // Tests for 20 or more, since the reported percentages may skip 20 itself. It is set before
    // the session opens and may call cancel() again on later reports.
    observer.onProgress = [&](const std::string& action, int percent) {
        if (action == "write" && percent >= 20)
            token.cancel();
    };
    std::string otherFailure;
    std::unique_ptr<QThread> otherBoard(QThread::create([&] {
        try {
            // This session has its own token, which nobody cancels; its complete write shows that
            // the other token's cancel does not spread.
            Session s(other.rfc2217().toStdString(), esp8266(115200), otherObserver, otherToken);
            s.writeFlash(writeOf(0x0, otherImage));
        } catch (const Error& e) {
            otherFailure = std::string(api::kindName(e.kind())) + ": " + e.what();
        }
    }));
    otherBoard->start();
    try {
        // The session lives inside the try block, so unwinding destroys it before the handler
        // runs. The check below that the port is free depends on that.
        Session s(port, esp8266(115200), observer, token);
        s.writeFlash(writeOf(0x0, image));
        FAIL() << "a cancelled write returned normally";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << api::kindName(e.kind()) << ": " << e.what();
    }
    EXPECT_LT(observer.last("write"), 100);
    EXPECT_EQ(observer.text().find("Hash of data verified."), std::string::npos) << observer.text();
    otherBoard->wait();
    EXPECT_EQ(otherFailure, "");
    EXPECT_NE(otherObserver.text().find("Hash of data verified."), std::string::npos) << otherObserver.text();
    EXPECT_TRUE(other.flash().left(otherImage.size()) == otherImage);

    // The port is free again: devsim's RFC 2217 server takes one client at a time.
    {
        // Allows up to one second, with 20 ms between tries, for the server to notice that its
        // client has gone. The last error is kept for the failure message.
        QDeadlineTimer within(1000);
        std::shared_ptr<SerialPort> reopened;
        std::string lastError;
        while (!reopened && !within.hasExpired()) {
            try {
                reopened = SerialPort::open(port);
            } catch (const SerialError& e) {
                lastError = e.what();
                QThread::msleep(20);
            }
        }
        ASSERT_TRUE(reopened) << "the port was still held 1 s after the session ended: " << lastError;
        // Closed explicitly because the server takes one client at a time and the next session
        // needs the same port.
        reopened->close();
    }

    Recorder next;
    // A new token is needed, as the first one has been cancelled.
    CancelToken fresh;
    Session again(port, esp8266(115200), next, fresh);
    EXPECT_TRUE(again.stubRunning());
    EXPECT_EQ(again.flashSizeName(), "1MB");
    const QByteArray head = again.readFlash({ 0x0, 0x1000, false, false });
    EXPECT_EQ(head.size(), 0x1000);
}

// Each kind of failure reaches the caller as its kind, with the engine's message.
TEST(Sessions, FailuresCarryTheirKind)
{
    QTemporaryDir dir;
    struct Case {
        const char* what;
        QStringList devsimArgs; // empty: no devsim, the port does not exist
        ErrorKind kind;
        // Compared as a prefix; an empty string matches whatever the message is, so in those cases
        // the kind alone is tested.
        const char* messageStart;
        std::function<void(Session&)> work; // after connecting; nothing: the connect fails
    };
    // On the 1 MB part, these 0x10000 bytes written at 0xF8000 would end at 0x108000, past the end
    // at 0x100000. The read case asks for 0x2000 bytes from 0xFF000 and would end at 0x101000.
    const QByteArray big(64 * 1024, '\x5A');
    const std::vector<Case> cases {
        { "missing port", {}, ErrorKind::Port, "Could not open port ", nullptr },
        { "silent chip", { "--drop-rate", "1" }, ErrorKind::NoAnswer, "Failed to connect to ESP8266: ", nullptr },
        { "stub never greets", { "--stub-fails" }, ErrorKind::StubDidNotStart, "", nullptr },
        { "locked protected flash", { "--flash-protect-locked" }, ErrorKind::FlashProtected, "",
            [&](Session& s) { s.writeFlash(writeOf(0x0, big)); } },
        { "write past the end", {}, ErrorKind::OutOfRange, "File image ",
            [&](Session& s) { s.writeFlash(writeOf(0xF8000, big)); } },
        { "line closed during a read", { "--close-after", "30000" }, ErrorKind::LinkLost, "",
            [&](Session& s) {
                s.readFlash({ 0x0, 0x10000, false, false });
            } },
        { "read past the end", {}, ErrorKind::OutOfRange, "Cannot read ",
            [&](Session& s) {
                s.readFlash({ 0xFF000, 0x2000, false, false });
            } },
        { "verify against other data", {}, ErrorKind::VerifyMismatch, "Verify failed.",
            [&](Session& s) {
                api::VerifyRequest v;
                v.images.push_back({ 0x1000, big, "big" });
                s.verify(v);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<DevSim> sim;
        std::string port = (dir.path() + "/no-such-tty").toStdString();
        // Only the missing-port case has neither arguments nor work, and it keeps the path that
        // does not exist. Cases such as "write past the end" pass no arguments but still need a
        // board to connect to.
        const bool needsSim = !c.devsimArgs.isEmpty() || c.work;
        if (needsSim) {
            sim = std::make_unique<DevSim>(DevSim::Options { c.devsimArgs, {}, "1MB" });
            port = sim->rfc2217().toStdString();
        }
        Recorder observer;
        CancelToken token;
        try {
            Session s(port, esp8266(115200), observer, token);
            // Getting here means that the connect succeeded. With no work given it should have
            // failed, and the ASSERT also keeps the empty function from being called.
            ASSERT_TRUE(c.work) << "connected where it should have failed";
            c.work(s);
            FAIL() << "no error";
        } catch (const Error& e) {
            // Comparing names makes a failure print words instead of enum numbers; the std::string
            // on one side forces a comparison of text, not of pointers.
            EXPECT_EQ(api::kindName(e.kind()), std::string(api::kindName(c.kind))) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.messageStart, 0), 0u) << e.what();
        }
    }
}

// A session opened without a port searches: the candidates in name order from the last
// to the first, each try and failure in the log, the first board that answers wins.
TEST(Sessions, WithoutAPortSearchesUntilOneConnects)
{
    QTemporaryDir dir;
    DevSim sim;
    const std::string missing = (dir.path() + "/no-such-tty").toStdString();
    const std::string pty = sim.pty().toStdString();
    ASSERT_LT(pty, missing); // so the missing one is tried first

    SessionOptions options = esp8266(115200);
    options.searchPorts = { pty, missing };
    Recorder observer;
    CancelToken token;
    Session s("", options, observer, token);
    EXPECT_EQ(s.portName(), pty);
    EXPECT_EQ(s.chip().description, "ESP8266EX");
    const std::string log = observer.text();
    // Anchored at the start of the log, so the missing port must have been tried, and its failure
    // logged, before anything was said about the pty.
    EXPECT_EQ(
        log.rfind("Found 2 serial ports\nSerial port " + missing + "\n" + missing + " failed to connect: ", 0), 0u)
        << log;
    EXPECT_NE(log.find("Serial port " + pty + "\n"), std::string::npos) << log;
}

// Neither port exists. The first session has to work through both and then give up; the second
// starts with a cancelled token and must stop at the first candidate.
TEST(Sessions, SearchThatFindsNoBoard)
{
    QTemporaryDir dir;
    const std::string a = (dir.path() + "/tty-a").toStdString();
    const std::string b = (dir.path() + "/tty-b").toStdString();
    SessionOptions options = esp8266(115200);
    options.searchPorts = { a, b };
    {
        Recorder observer;
        CancelToken token;
        try {
            Session s("", options, observer, token);
            FAIL() << "connected to nothing";
        } catch (const Error& e) {
            // Opening a missing port by name gives the Port kind, but a search that runs out of
            // candidates reports NoAnswer for the search as a whole.
            EXPECT_EQ(e.kind(), ErrorKind::NoAnswer);
            EXPECT_STREQ(e.what(), "Could not connect to an Espressif device on any of the 2 available serial ports.");
        }
        EXPECT_NE(observer.text().find(a + " failed to connect: "), std::string::npos) << observer.text();
        EXPECT_NE(observer.text().find(b + " failed to connect: "), std::string::npos) << observer.text();
    }
    // A cancel ends the search at the port it is on.
    Recorder observer;
    CancelToken token;
    token.cancel();
    try {
        Session s("", options, observer, token);
        FAIL() << "connected to nothing";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Cancelled) << e.what();
    }
    // The search goes from the last name to the first, so tty-b is the port it is on when the
    // cancel takes effect, and tty-a must not appear in the log.
    EXPECT_NE(observer.text().find("Serial port " + b), std::string::npos) << observer.text();
    EXPECT_EQ(observer.text().find("Serial port " + a), std::string::npos) << observer.text();
}
