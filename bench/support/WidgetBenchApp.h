#pragma once

#include <QApplication>
#include <QByteArray>
#include <QMessageBox>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QtGlobal>
#include <cstdio>

// The offscreen platform cannot set a window's opacity and says so on every fade step.
inline void quietOpacityWarnings()
{
    static const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (!message.contains(QLatin1String("does not support setting window opacity")))
                previous(type, context, message);
        });
}

// A fresh settings store of its own, away from the user's (test mode would share one).
// The directory goes with the object.
class FreshConfigHome {
public:
    FreshConfigHome() { qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit()); }

private:
    QTemporaryDir m_dir;
};

// The application of a bench that shows windows: its own settings store, set before the
// application starts and outliving it, and no opacity warnings.
class WidgetBenchApp {
public:
    WidgetBenchApp(int& argc, char** argv) : m_app(argc, argv) { quietOpacityWarnings(); }

private:
    FreshConfigHome m_config; // declared first: made before m_app and removed after it
    QApplication m_app;
};

// A warning box would stop a send for good: each one is reported on stderr and closed.
class WarningBoxCloser {
public:
    WarningBoxCloser()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                if (auto* box = qobject_cast<QMessageBox*>(modal))
                    std::fprintf(stderr, "warning: %s\n", qPrintable(box->text()));
                modal->close();
            }
        });
        m_timer.start(200);
    }

private:
    QTimer m_timer;
};
