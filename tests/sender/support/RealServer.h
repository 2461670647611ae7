#pragma once

#include <QHash>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// nginx or squid from the system, run by a test as its child, in the foreground: its config
// made from a template under tests/realservers with each @NAME@ filled in, and its pid, logs and
// temporary files in a folder of its own. Stopped with the object.
class RealServer {
public:
    // "nginx" or "squid".
    explicit RealServer(QString name);
    ~RealServer();

    // Where the program is installed, or empty.
    QString program() const;
    // The folder for its config, files and logs, which the template names as @DIR@.
    QString folder() const { return m_dir.path(); }
    // Fills in @DIR@ and `values` in the template, writes the config and starts the program,
    // waiting (30 s at most) until it listens on every port in `ports`. On failure says why,
    // from the program's output and its logs, and leaves nothing running.
    bool start(const QString& templateFile, const QHash<QString, QString>& values,
               const QList<quint16>& ports, QString* why);
    void stop();
    // The environment it starts with, the test's own by default.
    void setEnvironment(const QProcessEnvironment& environment)
    {
        m_process.setProcessEnvironment(environment);
    }
    // Lines of one of its logs in the folder, from the `from`-th byte.
    QStringList logLines(const QString& fileName, qint64 from = 0) const;
    qint64 logSize(const QString& fileName) const;

private:
    bool listens(const QList<quint16>& ports) const;

    QString m_name;
    QTemporaryDir m_dir;
    QProcess m_process;
};
