#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <memory>

// Reads one HTTP/1.1 answer from the bytes of a connection, in whatever pieces they come,
// with Boost.Beast's parser. Informational answers (1xx but 101) are skipped and the next head
// is read; a 101 is invalid here, as nothing asks to switch protocols. Of the body, at most
// `keepBytes` is kept; what comes past it is only counted, so the caller decides when to stop.
// What it holds is bounded: the head by HeadLimit, the body by keepBytes.
class HttpAnswerReader {
public:
    using Header = QPair<QByteArray, QByteArray>;
    // More than any real server's head, counted as it comes; a longer one is an invalid answer.
    // So is a chunk's size line or trailer longer than it.
    static constexpr qsizetype HeadLimit = 64 * 1024;

    enum class State {
        AwaitingHead, // no final head yet
        Body,         // the final head is in; its body is coming
        Done,         // the answer ended where its framing says
        Invalid,      // not HTTP/1.1 as a server may send it
        Closed,       // the connection ended before the answer did
    };

    // What was asked. A HEAD request's answer has no body, whatever its head says. Nor has a
    // 2xx to CONNECT: what follows its head is the tunnel's (tunnelBytes()); any other answer
    // to CONNECT is read as any answer is.
    enum class Asked { Other, Head, Connect };
    HttpAnswerReader(qsizetype keepBytes, Asked asked);
    explicit HttpAnswerReader(qsizetype keepBytes, bool answerToHead = false)
        : HttpAnswerReader(keepBytes, answerToHead ? Asked::Head : Asked::Other)
    {
    }
    ~HttpAnswerReader();
    HttpAnswerReader(const HttpAnswerReader&) = delete;
    HttpAnswerReader& operator=(const HttpAnswerReader&) = delete;

    // The next bytes from the connection; nothing more is taken once the answer is over.
    State feed(QByteArrayView bytes);
    // The connection ended: a body delimited by the close ends here, anything else is cut.
    State feedEnd();

    State state() const { return m_state; }
    bool hasHead() const { return m_state != State::AwaitingHead && m_status != 0; }
    int status() const { return m_status; }
    const QList<Header>& headers() const { return m_headers; }
    const QByteArray& body() const { return m_body; }
    // Bytes of the body that came past keepBytes and were not kept.
    qint64 bodyBeyond() const { return m_beyond; }
    // What it holds now: bytes of a head not yet whole, the head's fields, the body kept.
    qsizetype held() const;
    // Any byte came at all (a kept connection that closes before one may be tried again).
    bool anyByte() const { return m_anyByte; }
    // The answer ended cleanly where its framing says, the server keeps the connection open,
    // and nothing came after the answer: the connection may carry the next exchange, however
    // much of the body was kept.
    bool reusable() const;
    // After a 2xx to CONNECT: the bytes fed after its head, which are the tunnel's.
    const QByteArray& tunnelBytes() const { return m_tunnel; }

private:
    struct Parser;
    void newParser();
    void takeBytes(QByteArrayView bytes);
    void takeHead();

    qsizetype m_keepBytes;
    Asked m_asked;
    std::unique_ptr<Parser> m_parser;
    State m_state = State::AwaitingHead;
    QByteArray m_pending; // taken but not yet parsed: whole heads, or a chunk line in pieces
    QByteArray m_head;    // the head still coming, in the parser's form
    // Where takeBytes stands in the heads as they come.
    bool m_inHead = true;
    qsizetype m_headBytes = 0; // of the head still coming, as they came
    bool m_headTooLong = false;
    bool m_heldCr = false;
    int m_lineIndex = 0;
    qsizetype m_lineBytes = 0;
    QByteArray m_statusLine;     // its first bytes
    int m_headsWhole = 0;        // heads taken whole and not yet parsed
    bool m_notHttp = false;      // a status line that does not begin "HTTP/"
    bool m_bothFramings = false; // the last head had Transfer-Encoding and Content-Length
    bool m_anyByte = false;
    int m_status = 0;
    QList<Header> m_headers;
    QByteArray m_body;
    qint64 m_beyond = 0;
    bool m_keepAlive = false;
    bool m_leftover = false; // bytes came after the answer
    QByteArray m_tunnel;
};
