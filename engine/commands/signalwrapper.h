#pragma once
// The status channel between the engine and the desktop program.
#include <QObject>
#include <QString>
#include <atomic>

namespace romflash {

class SignalWrapper : public QObject {
    Q_OBJECT
public:
    explicit SignalWrapper(QObject* parent = nullptr)
        : QObject(parent)
    {
    }
    bool continueFlag() const { return continue_flag_.load(); }
    void setContinueFlag(bool state) { continue_flag_.store(state); }
    // For a signal handler, which may touch nothing but the lock-free flag itself.
    std::atomic<bool>& continueFlagRef() { return continue_flag_; }

signals:
    void connection_state(const QString& text);
    void progress(const QString& action, int percent);

private:
    std::atomic<bool> continue_flag_ { true };
};

// The one instance, made on first use; the desktop program touches it at start-up so it
// belongs to the window thread.
SignalWrapper& sw();

} // namespace romflash
