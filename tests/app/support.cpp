/*
 * Plays the outside world for a GUI test that shares one thread with the program: it answers
 * message boxes, serves downloads over local HTTP, acts as the device end of a pseudo-terminal and
 * supplies image files and a private working directory. The box catcher and the HTTP server are
 * driven by timer and socket signals, so they act only while an event loop runs; a modal dialog's
 * own loop is enough. The pseudo-terminal calls loop by hand instead and process events between
 * attempts, so that the program's end can move meanwhile.
 */
#include "support.h"

#include "gui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace apptest {

void setUpApplication(QApplication& app)
{
    lumorizer::registerBanner();
    lumorizer::applyLook(app);
}

QByteArray imageBytes(int size, char fill)
{
    QByteArray bytes(size, fill);
    const char header[] = { char(0xE9), 1, 2, 0x20, 0x04, 0x00, 0x10, 0x40 };
    // Both lengths are clipped to the size, so the array keeps its length: size 3 yields just E9
    // 01 02, and 4096 yields the eight header bytes followed by 4088 fill bytes.
    bytes.replace(0, qMin(size, int(sizeof header)), header, qMin(size, int(sizeof header)));
    return bytes;
}

QMap<QString, int> readStats(const QString& path)
{
    QMap<QString, int> stats;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return stats;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        // Only lines of exactly two fields count; the empty piece after a final newline splits
        // into one field and is dropped.
        if (parts.size() == 2)
            stats[QString::fromUtf8(parts[0])] = parts[1].toInt();
    }
    return stats;
}

QString writeImage(const QString& path, int size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(imageBytes(size)) != size)
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

BoxCatcher::BoxCatcher(Responder respond)
    : respond_(std::move(respond))
{
    // The timer also fires inside a modal box's own event loop, which is how a box gets answered
    // while the code that opened it is still waiting.
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, &BoxCatcher::poll);
    timer_.start();
}

void BoxCatcher::poll()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible())
            continue;
        Box seen { box->windowTitle(), box->text(), box->icon(), box->informativeText(), box->detailedText() };
        boxes << seen;
        QMessageBox::StandardButton answer = respond_ ? respond_(seen) : QMessageBox::NoButton;
        QAbstractButton* button = nullptr;
        // button() gives null for a button the box lacks, so an unsuitable answer falls through
        // just as NoButton does: to OK, then to the escape button, and at last to reject().
        if (answer != QMessageBox::NoButton)
            button = box->button(answer);
        if (!button)
            button = box->button(QMessageBox::Ok);
        if (!button)
            button = box->escapeButton();
        if (button)
            button->click();
        else
            box->reject();
    }
}

HttpServer::HttpServer()
{
    // Port 0 lets the system pick a free port, which baseUrl() then reports.
    if (!server_.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("cannot listen on 127.0.0.1");
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString HttpServer::baseUrl() const
{
    return QString("http://127.0.0.1:%1").arg(server_.serverPort());
}

void HttpServer::serve(QTcpSocket* socket)
{
    // Requests here are small and arrive at once in practice; buffer anyway.
    QByteArray data = socket->property("req").toByteArray() + socket->readAll();
    socket->setProperty("req", data);
    // Until the blank line that ends the headers has arrived, the data is only kept; once
    // answered, a connection ignores further input.
    if (!data.contains("\r\n\r\n") || socket->property("answered").toBool())
        return;
    socket->setProperty("answered", true);
    const QList<QByteArray> first = data.left(data.indexOf("\r\n")).split(' ');
    const QString path = first.size() > 1 ? QString::fromUtf8(first[1]) : QString();
    requests << path;
    const Route r = routes_.value(path, Route { 404, "not found", false });
    QByteArray head = "HTTP/1.0 " + QByteArray::number(r.status) + (r.status == 200 ? " OK" : " Error")
        + "\r\nContent-Type: application/octet-stream"
          "\r\nContent-Length: "
        + QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (r.stall) {
        // Qt reports download progress at most every 100 ms from the request's start,
        // so the half body comes a little later to be reported on its own.
        socket->write(head);
        // The headers promise the whole body, so the client goes on waiting after this half: of 5
        // bytes, 2 are sent. With the socket as its context, the timer lapses if the socket is
        // deleted first.
        const QByteArray half = r.body.left(r.body.size() / 2);
        QTimer::singleShot(400, socket, [socket, half] { socket->write(half); });
        return;
    }
    socket->write(head + r.body);
    // The close takes effect only after the pending bytes are written.
    socket->disconnectFromHost();
}

Pty::Pty()
    : pty_(testsupport::Pty::Options { true, true })
{
    // A blocking read with nothing to fetch would stop the thread that also runs the window.
    fcntl(pty_.master(), F_SETFL, fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
}

QByteArray Pty::read(int count, int timeoutMs)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    // The result can be longer than `count`, as up to 256 bytes are taken at a time, or shorter
    // when time runs out.
    while (got.size() < count && clock.elapsed() < timeoutMs) {
        char buf[256];
        const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
        if (n > 0) {
            got.append(buf, int(n));
            continue;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pollfd pfd { pty_.master(), POLLIN, 0 };
        ::poll(&pfd, 1, 10);
    }
    return got;
}

void Pty::write(const QByteArray& data)
{
    int done = 0;
    // The terminal may take part of the data, or none while its buffer is full; waiting with
    // events running lets the program read and make room.
    while (done < data.size()) {
        const ssize_t n = ::write(pty_.master(), data.constData() + done, data.size() - done);
        if (n > 0)
            done += int(n);
        else
            QTest::qWait(5);
    }
}

ScratchDir::ScratchDir()
    : previous_(QDir::currentPath())
{
    QDir::setCurrent(dir_.path());
}

ScratchDir::~ScratchDir()
{
    // This body runs before dir_ is destroyed, so the process has left the directory by the time
    // it is removed.
    QDir::setCurrent(previous_);
}

} // namespace apptest
