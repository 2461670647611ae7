#pragma once

// Faults of the file system that hold for root too, where file modes do not: a limit on the
// size of files the process writes (writes past it fail with EFBIG), and the immutable
// attribute (chattr +i).
#include <QByteArray>
#include <QFile>
#include <QString>
#include <functional>
#include <optional>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

// Only the soft limit is lowered, so the process can lift it again. SIGXFSZ is ignored, so a
// write past the limit fails instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        if (::getrlimit(RLIMIT_FSIZE, &m_previous) != 0)
            return;
        rlimit limited = m_previous;
        limited.rlim_cur = bytes;
        m_active = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool isActive() const { return m_active; }
    void lift()
    {
        if (m_active)
            ::setrlimit(RLIMIT_FSIZE, &m_previous);
        m_active = false;
    }

private:
    rlimit m_previous{};
    bool m_active = false;
};

// Lowers the limit for the rest of this process, for good: meant for the child of RunInChild.
bool LimitFileSize(qint64 bytes);

// Runs `work` in a forked child and returns what it returned, or nullopt when the child did
// not end normally. The parent is never limited; anything `work` changes on disk stays.
std::optional<QByteArray> RunInChild(const std::function<QByteArray()>& work);

// Sets or clears the immutable attribute of a file or folder. False where the file system or
// the process's capabilities do not allow it.
inline bool SetImmutable(const QString& path, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Runs `work` in a forked child while the parent goes on, so several children can run at
// once. finish() waits at most `timeoutMs` for the child and returns what `work` returned, or
// nullopt when the child did not end normally in time (it is then killed).
class ForkedChild {
public:
    explicit ForkedChild(const std::function<QByteArray()>& work);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    bool isRunning() const { return m_pid > 0; }
    std::optional<QByteArray> finish(int timeoutMs);

private:
    pid_t m_pid = -1;
    int m_output = -1;
};
