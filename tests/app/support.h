#pragma once
// Test helpers: message box interception, a tiny HTTP server on 127.0.0.1, a
// pseudo-terminal pair whose master side plays the device.
#include "pty.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

namespace apptest {

// Fusion, palette, style sheet and banner as the program sets them.
void setUpApplication(QApplication& app);

struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QString informative = {}; // the advice below the text, if any
    QString details = {}; // the text behind "Show Details...", if any
};

// Watches for message boxes, records each one and answers it. The answer is chosen
// by `respond`; by default OK (or the escape button when there is no OK).
class BoxCatcher : public QObject {
    Q_OBJECT
public:
    using Responder = std::function<QMessageBox::StandardButton(const Box&)>;
    explicit BoxCatcher(Responder respond = {});
    QList<Box> boxes;

private:
    void poll();
    Responder respond_;
    QTimer timer_;
};

// Runs `action` once on the first visible top-level widget of type T.
template <typename T> class WhenShown : public QObject {
public:
    explicit WhenShown(std::function<void(T*)> action)
        : action_(std::move(action))
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    bool fired = false;

private:
    void poll()
    {
        if (fired)
            return;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) {
                fired = true;
                timer_.stop();
                action_(t);
                return;
            }
        }
    }
    std::function<void(T*)> action_;
    QTimer timer_;
};

// Minimal HTTP/1.0 server. Routes map a path to a status and body; a route marked
// stalled sends its headers and the first half of the body, then keeps the
// connection open without sending more.
class HttpServer : public QObject {
    Q_OBJECT
public:
    struct Route {
        int status = 200;
        QByteArray body;
        bool stall = false;
    };
    HttpServer();
    QString baseUrl() const;
    void route(const QString& path, const Route& r) { routes_[path] = r; }
    QStringList requests; // paths in arrival order

private:
    void serve(class QTcpSocket* socket);
    QTcpServer server_;
    QHash<QString, Route> routes_;
};

// The window's widget of that type and object name; a missing one ends the test
// program at once, as every later step would fail on it.
template <typename T> T* child(QWidget* w, const char* name)
{
    T* found = w->findChild<T*>(name);
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

// A pseudo-terminal pair (raw, its slave held open between the program's opens). The
// slave's path is given to the program; the test reads and writes the master side
// while the window's event loop keeps running, since the program under test shares
// the test's thread.
class Pty {
public:
    Pty();
    QString slavePath() const { return QString::fromStdString(pty_.slavePath()); }
    // Reads until `count` bytes arrived or `timeoutMs` passed, processing Qt events.
    QByteArray read(int count, int timeoutMs = 10000);
    void write(const QByteArray& data);

private:
    testsupport::Pty pty_;
};

// Bytes that begin like an ESP8266 image (magic, one segment, header fields), padded
// to `size`; enough for the program's checks before a job, not for a chip.
QByteArray imageBytes(int size = 4096, char fill = 'L');
// Writes such bytes to `path` and returns the path.
QString writeImage(const QString& path, int size = 4096);

// The counters that the device simulator keeps in its --stats file ("loader_entries",
// "syncs_answered", "ram_code_starts", ...); none before the chip saw anything.
QMap<QString, int> readStats(const QString& path);

// Runs the test in a fresh working directory (settings file, downloads, backups).
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QString previous_;
};

} // namespace apptest
