#include "net/HttpAnswerReader.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <utility>

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// A body kept in the reader's own buffer up to its limit; the rest is counted and dropped.
struct CappedBody {
    struct value_type {
        QByteArray* kept = nullptr;
        qint64* beyond = nullptr;
        qsizetype limit = 0;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : m_body(body)
        {
        }
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& ec)
        {
            ec = {};
            std::size_t taken = 0;
            for (auto it = net::buffer_sequence_begin(buffers);
                 it != net::buffer_sequence_end(buffers); ++it) {
                const net::const_buffer piece = *it;
                const auto size = qsizetype(piece.size());
                const qsizetype room = std::max<qsizetype>(0, m_body.limit - m_body.kept->size());
                const qsizetype keep = std::min(room, size);
                m_body.kept->append(static_cast<const char*>(piece.data()), keep);
                *m_body.beyond += size - keep;
                taken += piece.size();
            }
            return taken;
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& m_body;
    };
};

bool isField(QByteArrayView line, QByteArrayView name)
{
    return line.size() > name.size() && line[name.size()] == ':' &&
           line.first(name.size()).compare(name, Qt::CaseInsensitive) == 0;
}

// Transfer-Encoding overrides Content-Length (RFC 9112 §6.3); the parser refuses the two
// together, so the length goes, with any line folded into it. Says whether it did.
bool dropLengthBesideEncoding(QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    bool encoding = false;
    bool length = false;
    for (const QByteArray& line : lines) {
        encoding = encoding || isField(line, "transfer-encoding");
        length = length || isField(line, "content-length");
    }
    if (!encoding || !length)
        return false;
    QByteArray kept;
    bool dropping = false;
    // The last piece is what follows the head's final line feed: nothing.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const bool folded = line.startsWith(' ') || line.startsWith('\t');
        dropping = isField(line, "content-length") || (dropping && folded);
        if (!dropping)
            kept += line + '\n';
    }
    head = kept;
    return true;
}

} // namespace

struct HttpAnswerReader::Parser {
    http::response_parser<CappedBody> p;
};

HttpAnswerReader::HttpAnswerReader(qsizetype keepBytes, Asked asked)
    : m_keepBytes(std::max<qsizetype>(0, keepBytes)), m_asked(asked)
{
    newParser();
}

HttpAnswerReader::~HttpAnswerReader() = default;

void HttpAnswerReader::newParser()
{
    m_parser = std::make_unique<Parser>();
    http::response_parser<CappedBody>& p = m_parser->p;
    // Our own count decides, on the head as it came; in the parser's form (CRLF for a bare LF)
    // it may be longer.
    p.header_limit(std::uint32_t(2 * HeadLimit));
    // The body's bound is ours (kept up to the limit, the rest counted), not the parser's.
    // Not boost::none: Boost 1.74 compares a length with it as greater, and refuses every body.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Stops after the head, so that its fields are taken before any trailer joins them.
    p.eager(false);
    // An answer to HEAD has no body, whatever its head says; an interim one never has.
    p.skip(m_asked == Asked::Head);
    p.get().body() = CappedBody::value_type{&m_body, &m_beyond, m_keepBytes};
}

void HttpAnswerReader::takeBytes(QByteArrayView bytes)
{
    // Old servers end a head's lines with a bare LF, and some write no reason phrase, nor the
    // space before it; browsers take both, the parser neither. Heads are put in its form as
    // they come; the bytes after the final head pass as they are.
    const auto put = [this](char c) {
        if (m_lineIndex == 0 && m_statusLine.size() < 13) {
            // What does not begin as HTTP does is known at once, whatever follows.
            if (m_statusLine.size() < 5 && c != "HTTP/"[m_statusLine.size()])
                m_notHttp = true;
            // A later HTTP/1 minor version is read as 1.1 (RFC 9112 §2.3).
            if (m_statusLine.size() == 7 && m_statusLine == "HTTP/1." && c > '1' && c <= '9')
                c = '1';
            m_statusLine.append(c);
        }
        m_head.append(c);
        ++m_lineBytes;
    };
    if (m_headTooLong)
        return;
    qsizetype i = 0;
    for (; m_inHead && i < bytes.size(); ++i) {
        const char c = bytes[i];
        // Counted as the bytes come, not in the parser's form, so the verdict is the same
        // however they are cut.
        if (++m_headBytes > HeadLimit) {
            m_headTooLong = true;
            m_head.clear();
            return;
        }
        if (c != '\n') {
            // A CR is held until it is seen whether a LF follows.
            if (std::exchange(m_heldCr, c == '\r'))
                put('\r');
            if (c != '\r')
                put(c);
            continue;
        }
        m_heldCr = false;
        if (m_lineIndex == 0 && m_lineBytes == 0) {
            m_headBytes = 0;
            continue; // an empty line before a head, as after a body some servers send
        }
        if (m_lineIndex == 0 && m_lineBytes == 12 && m_statusLine.startsWith("HTTP/"))
            m_head.append(' '); // "HTTP/1.1 204"
        m_head.append("\r\n");
        if (m_lineBytes > 0) {
            ++m_lineIndex;
            m_lineBytes = 0;
            continue;
        }
        // The head's end: an interim head is followed by another head, the final one by its
        // body.
        const bool interim = m_statusLine.size() > 9 && m_statusLine.at(9) == '1';
        m_inHead = interim;
        ++m_headsWhole;
        m_lineIndex = 0;
        m_statusLine.clear();
        m_headBytes = 0;
        m_bothFramings = dropLengthBesideEncoding(m_head);
        m_pending.append(m_head);
        m_head.clear();
    }
    m_pending.append(bytes.data() + i, bytes.size() - i);
}

HttpAnswerReader::State HttpAnswerReader::feed(QByteArrayView bytes)
{
    if (m_state == State::Done && !bytes.isEmpty())
        m_leftover = true;
    if (m_state != State::AwaitingHead && m_state != State::Body)
        return m_state;
    if (!bytes.isEmpty())
        m_anyByte = true;
    takeBytes(bytes);
    while (m_state == State::AwaitingHead || m_state == State::Body) {
        // A head goes to the parser whole: in pieces, it would find some faults at once and
        // others only at the head's end, so the verdict would hang on how the bytes came.
        if (m_state == State::AwaitingHead && m_headsWhole == 0) {
            if (m_notHttp || m_headTooLong)
                m_state = State::Invalid;
            break;
        }
        http::response_parser<CappedBody>& p = m_parser->p;
        // Of the body, at most HeadLimit bytes at a time: a chunk's line or trailer that does
        // not end within them is refused however the bytes come, and no trailer's field
        // outgrows what the parser's fields hold.
        const qsizetype offered =
            m_state == State::Body ? std::min(m_pending.size(), HeadLimit) : m_pending.size();
        boost::beast::error_code ec;
        const std::size_t used =
            p.put(net::const_buffer(m_pending.constData(), std::size_t(offered)), ec);
        m_pending.remove(0, qsizetype(used));
        if (ec && ec != http::error::need_more) {
            // A final head the parser took whole is the answer's, however bad what follows:
            // the same as when the body comes in a piece of its own.
            if (m_state == State::AwaitingHead && p.is_header_done() && p.get().result_int() >= 200)
                takeHead();
            m_state = State::Invalid;
            break;
        }
        if (m_state == State::AwaitingHead && p.is_header_done()) {
            --m_headsWhole;
            const int status = int(p.get().result_int());
            // Nothing asked to switch protocols; and a status below 100 is none HTTP has.
            if (status == 101 || status < 100) {
                m_state = State::Invalid;
                break;
            }
            if (status >= 100 && status < 200) {
                // Interim: its head has no body; the final answer follows on the same bytes.
                newParser();
                continue;
            }
            takeHead();
            // The parser stopped at the head's end: the rest is the tunnel's (RFC 9110 §9.3.6).
            if (m_asked == Asked::Connect && status < 300) {
                m_tunnel = std::exchange(m_pending, {});
                m_keepAlive = true;
                m_state = State::Done;
                break;
            }
            p.eager(true);
        }
        if (p.is_done()) {
            // Two framings at once may be an attempt at smuggling: the connection is not
            // trusted with another exchange (RFC 9112 §6.1).
            m_keepAlive = p.keep_alive() && !m_bothFramings;
            m_state = State::Done;
            break;
        }
        if (ec == http::error::need_more) {
            // A head that is whole and still not enough for the parser is no head at all
            // ("H", say: the parser would wait for bytes enough to tell).
            if (m_state == State::AwaitingHead && !p.is_header_done()) {
                m_state = State::Invalid;
                break;
            }
            if (used > 0)
                continue; // what it stopped at is offered again, with what follows
            if (offered >= HeadLimit)
                m_state = State::Invalid;
            break;
        }
        if (used == 0)
            break;
    }
    // Whatever follows an answer, or could not be read, is of no use; only that it came.
    if (m_state == State::Done || m_state == State::Invalid) {
        m_leftover = m_leftover || !m_pending.isEmpty();
        m_pending.clear();
        m_head.clear();
    }
    // No answer, no body: the parser may have taken some before the head was refused.
    if (m_state == State::Invalid && m_status == 0) {
        m_body.clear();
        m_beyond = 0;
    }
    return m_state;
}

HttpAnswerReader::State HttpAnswerReader::feedEnd()
{
    if (m_state != State::AwaitingHead && m_state != State::Body)
        return m_state;
    http::response_parser<CappedBody>& p = m_parser->p;
    if (m_state == State::Body && m_pending.isEmpty()) {
        boost::beast::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) {
            m_keepAlive = false;
            m_state = State::Done;
            return m_state;
        }
    }
    m_state = State::Closed;
    m_pending.clear();
    m_head.clear();
    return m_state;
}

void HttpAnswerReader::takeHead()
{
    const auto& head = m_parser->p.get();
    m_status = int(head.result_int());
    for (const auto& field : head) {
        const auto name = field.name_string();
        const auto value = field.value();
        m_headers.append({QByteArray(name.data(), qsizetype(name.size())),
                          QByteArray(value.data(), qsizetype(value.size()))});
    }
    m_state = State::Body;
}

qsizetype HttpAnswerReader::held() const
{
    qsizetype bytes = m_pending.size() + m_head.size() + m_body.size();
    for (const Header& header : m_headers)
        bytes += header.first.size() + header.second.size();
    return bytes;
}

bool HttpAnswerReader::reusable() const
{
    // A body read to its end leaves the connection where the next answer starts, however
    // little of it was kept.
    return m_state == State::Done && m_keepAlive && !m_leftover;
}
