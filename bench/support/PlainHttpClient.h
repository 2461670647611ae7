#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

// The bare client the HTTP benches compare against: no header checks, no time-outs, just the
// bytes out and the status line back.

// A form POST as the sender writes it, on a connection of its own.
inline QByteArray plainPost(const QByteArray& target, const QByteArray& host,
                            const QByteArray& body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One request on its own connection to 127.0.0.1; returns the status (0 when none came).
inline int plainExchange(quint16 port, const QByteArray& bytes)
{
    QTcpSocket socket;
    QEventLoop loop;
    QByteArray received;
    int status = 0;
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(bytes); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        received += socket.readAll();
        if (received.contains("\r\n\r\n")) {
            status = received.mid(9, 3).toInt();
            loop.quit();
        }
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    socket.abort();
    return status;
}
