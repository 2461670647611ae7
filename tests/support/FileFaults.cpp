/*
 * Runs work in forked children and carries the resulting bytes back to the parent through a pipe.
 * The child writes its whole result and exits; the parent reads until end of file, then reaps the
 * child and accepts the bytes only if the exit status is 0. One form blocks until the child is
 * done, the other splits start and collection and puts a deadline on the reading.
 */
#include "FileFaults.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's end: what `work` returned goes to the parent, then the child exits.
[[noreturn]] void sendAndExit(int fd, const QByteArray& out)
{
    qsizetype done = 0;
    while (done < out.size()) {
        // A write may take only part: if 4096 of 10000 bytes go out, the next starts at offset
        // 4096 with 5904 left.
        const ssize_t n = write(fd, out.constData() + done, size_t(out.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(2);
        done += n;
    }
    // No exit handlers: they belong to the parent's copy of the test.
    _exit(0);
}

} // namespace

bool LimitFileSize(qint64 bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit drops too, so an unprivileged process cannot raise it again.
    const rlimit limit{rlim_t(bytes), rlim_t(bytes)};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

std::optional<QByteArray> RunInChild(const std::function<QByteArray()>& work)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        sendAndExit(fds[1], work());
    }

    // While the parent held this write end open, read() would never report end of file.
    close(fds[1]);
    QByteArray out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    close(fds[0]);
    // Reaping comes after draining, since a child blocked on a full pipe would never exit.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

ForkedChild::ForkedChild(const std::function<QByteArray()>& work)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    m_pid = fork();
    if (m_pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (m_pid == 0) {
        close(fds[0]);
        std::signal(SIGPIPE, SIG_IGN);
        sendAndExit(fds[1], work());
    }
    close(fds[1]);
    m_output = fds[0];
}

ForkedChild::~ForkedChild()
{
    if (m_pid > 0)
        finish(0);
}

std::optional<QByteArray> ForkedChild::finish(int timeoutMs)
{
    if (m_pid <= 0)
        return std::nullopt;
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray out;
    bool ended = false;
    while (!ended) {
        pollfd p{m_output, POLLIN, 0};
        // Each round waits only for what is left: 200 ms into a 500 ms timeout, 300 ms.
        const int ready = poll(&p, 1, int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break; // out of time
        char buffer[4096];
        const ssize_t n = read(m_output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ended = true;
        else
            out.append(buffer, n);
    }
    close(m_output);
    m_output = -1;
    if (!ended)
        kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a later finish() return nullopt and the destructor do nothing.
    m_pid = -1;
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}
