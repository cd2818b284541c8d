#pragma once
// A private X server (Xvfb) for tests that need real windows: started before the
// QApplication, on a display number the server picks itself, and stopped at exit.
#include <QProcess>
#include <QString>

namespace e2e {

class XServer {
public:
    // Starts Xvfb and points DISPLAY at it. Throws when it cannot be started.
    XServer();
    ~XServer();
    QString display() const { return display_; }

private:
    QProcess proc_;
    QString display_;
};

} // namespace e2e
