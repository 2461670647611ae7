#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <functional>

// Qt 6.4's network thread reads a response's status line and head one byte per read(2), keeps
// whatever an unfinished head holds, and over TLS reads it as fast as it is decrypted, showing
// the program nothing until the head is complete. It goes back to its event loop, where an
// abort waits, only once the socket runs dry. A head that is silent or trickles leaves the
// thread idle, so Qt's own abort ends it; a server that keeps the socket full is bounded here.
//
// While any exchange is under way, and after one was given up until the connections go quiet,
// the guard watches what each TCP connection of the process receives. One that takes in more
// than FloodBytes meanwhile is more than any answer here may hold (a version text, a usage page
// of at most 1 MiB, a gateway's status), and that one socket is shut down. It is found by what
// it received, never by where it goes, and the descriptor shut down is a private copy of the
// one that was checked, so a number closed and reused meanwhile is never touched.
class FloodGuard : public QObject {
    Q_OBJECT
public:
    static constexpr quint64 FloodBytes = 2 * 1024 * 1024;
    static constexpr int PollMs = 50;
    // After an exchange given up, how long its connections must stay quiet before the watch
    // ends, and the longest it goes on (a flood slower than this would run the socket dry,
    // and Qt's abort would end it).
    static constexpr int QuietMs = 1000;
    static constexpr int MaxLingerMs = 120000;
    // A connection already open when an exchange was given up, that takes in this much more
    // after it, is being read for nobody: Qt keeps each one-byte chunk of a body in a block of
    // its own, so even this much is ten times larger held than sent.
    static constexpr quint64 GivenUpBytes = 256 * 1024;

    static FloodGuard* instance();

    // For tests of what happens without the guard: 0 puts FloodBytes back.
    void setFloodBytes(quint64 bytes) { m_floodBytes = bytes ? bytes : FloodBytes; }
    // For tests: the folder that lists the process's descriptors ("/proc/self/fd"); one that
    // does not exist makes the guard unavailable.
    void setDescriptorFolder(const QByteArray& path);
    // For tests: called with a descriptor's number once it has been checked and found
    // flooding, just before its copy is shut down.
    void setBeforeCut(std::function<void(int fd)> hook) { m_beforeCut = std::move(hook); }

    // False where the process's descriptors or TCP_INFO cannot be read; then nothing bounds a
    // flooding head but the exchange's time-outs, as standard error says once.
    bool available();

    // Counted: the watch runs from the first arm to the last disarm. What each connection has
    // received so far is where it starts from.
    void arm();
    void disarm();
    // An exchange was given up before its end: the watch goes on until every connection has
    // been quiet for QuietMs, so that one Qt's thread keeps reading is still cut.
    void linger();

    // One look at every connection; the timer's tick.
    void poll();

signals:
    // A connection to `peer`:`port` was shut down for taking in too much.
    void connectionCut(const QHostAddress& peer, quint16 port);

private:
    explicit FloodGuard(QObject* parent);
    void start();
    void stopUnlessNeeded();

    QTimer m_timer;
    int m_armed = 0;
    bool m_lingering = false;
    QDeadlineTimer m_lingerEnd;
    QDeadlineTimer m_quietSince; // counts down QuietMs from the last byte seen while lingering
    quint64 m_floodBytes = FloodBytes;
    QByteArray m_descriptorFolder = "/proc/self/fd";
    std::function<void(int)> m_beforeCut;
    int m_available = -1; // unknown until the first arm
    QHash<quint64, quint64> m_start; // socket inode -> bytes received when the watch began
    QHash<quint64, quint64> m_last;  // socket inode -> bytes received at the last look
    QHash<quint64, quint64> m_givenUp; // open when an exchange was given up -> bytes then
};
