#include "net/auth/ProxyChallenge.h"

#include <optional>

QByteArray ProxyChallenge::param(QByteArrayView name) const
{
    for (const auto& p : params)
        if (p.first == name)
            return p.second;
    return {};
}

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

bool isToken68Char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Reads one field value left to right; every step moves forward, so any input ends.
class Reader {
public:
    explicit Reader(QByteArrayView text) : m_text(text) {}

    bool atEnd() const { return m_at >= m_text.size(); }
    char peek(qsizetype ahead = 0) const
    {
        return m_at + ahead < m_text.size() ? m_text[m_at + ahead] : '\0';
    }
    qsizetype at() const { return m_at; }
    void seek(qsizetype at) { m_at = at; }

    void skipSpace()
    {
        while (!atEnd() && isSpace(peek()))
            ++m_at;
    }

    QByteArrayView token()
    {
        const qsizetype from = m_at;
        while (!atEnd() && isTokenChar(peek()))
            ++m_at;
        return m_text.sliced(from, m_at - from);
    }

    // A quoted-string, its quoted-pairs undone; nullopt (and the place unchanged) when it is
    // not one.
    std::optional<QByteArray> quoted()
    {
        if (peek() != '"')
            return std::nullopt;
        QByteArray value;
        for (qsizetype i = m_at + 1; i < m_text.size(); ++i) {
            auto c = static_cast<unsigned char>(m_text[i]);
            if (c == '"') {
                m_at = i + 1;
                return value;
            }
            if (c == '\\') {
                if (++i >= m_text.size())
                    return std::nullopt;
                c = static_cast<unsigned char>(m_text[i]);
            }
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return std::nullopt;
            value += char(c);
        }
        return std::nullopt;
    }

    // Past the next comma that is not inside a quoted string, or to the end.
    void skipElement()
    {
        bool inQuotes = false;
        while (!atEnd()) {
            const char c = peek();
            ++m_at;
            if (inQuotes && c == '\\')
                ++m_at;
            else if (c == '"')
                inQuotes = !inQuotes;
            else if (!inQuotes && c == ',')
                return;
        }
        m_at = m_text.size();
    }

    // Whether an auth-param starts here: a token, "=" with optional space around it, then a
    // value rather than the end of the element (that would be a token68 such as "abc=").
    bool atParam() const
    {
        qsizetype i = m_at;
        while (i < m_text.size() && isTokenChar(m_text[i]))
            ++i;
        if (i == m_at)
            return false;
        while (i < m_text.size() && isSpace(m_text[i]))
            ++i;
        if (i >= m_text.size() || m_text[i] != '=')
            return false;
        ++i;
        while (i < m_text.size() && isSpace(m_text[i]))
            ++i;
        return i < m_text.size() && m_text[i] != ',' && m_text[i] != '=';
    }

private:
    QByteArrayView m_text;
    qsizetype m_at = 0;
};

bool endOfElement(Reader& r)
{
    r.skipSpace();
    return r.atEnd() || r.peek() == ',';
}

// token BWS "=" BWS ( token / quoted-string ), the reader at its start (atParam() holds).
bool readParam(Reader& r, ProxyChallenge& challenge)
{
    const QByteArray name = r.token().toByteArray().toLower();
    r.skipSpace();
    r.seek(r.at() + 1); // the "="
    r.skipSpace();
    QByteArray value;
    if (const auto quoted = r.quoted())
        value = *quoted;
    else if (const QByteArrayView token = r.token(); !token.isEmpty())
        value = token.toByteArray();
    else
        return false;
    challenge.params.append({name, value});
    return true;
}

// A token68 at the reader, up to the end of its element; nullopt when there is none.
std::optional<QByteArray> readToken68(Reader& r, QByteArrayView text)
{
    const qsizetype from = r.at();
    while (!r.atEnd() && isToken68Char(r.peek()))
        r.seek(r.at() + 1);
    if (r.at() == from)
        return std::nullopt;
    while (!r.atEnd() && r.peek() == '=')
        r.seek(r.at() + 1);
    const qsizetype to = r.at();
    if (!endOfElement(r))
        return std::nullopt;
    return text.sliced(from, to - from).toByteArray();
}

// One challenge, the reader at its scheme; false when it breaks the syntax.
bool readChallenge(Reader& r, QByteArrayView text, ProxyChallenge& challenge)
{
    challenge.scheme = r.token().toByteArray().toLower();
    if (challenge.scheme.isEmpty())
        return false;
    if (endOfElement(r))
        return true;
    if (!isSpace(text[r.at() - 1]))
        return false; // "Basic=x": no space after the scheme
    if (!r.atParam()) {
        const auto token68 = readToken68(r, text);
        if (!token68)
            return false;
        challenge.token68 = *token68;
        return true;
    }
    // #auth-param: elements up to one that is not a parameter, which starts the next challenge.
    for (;;) {
        if (!readParam(r, challenge))
            return false;
        if (!endOfElement(r))
            return false;
        const qsizetype next = r.at();
        while (!r.atEnd() && (r.peek() == ',' || isSpace(r.peek())))
            r.seek(r.at() + 1);
        if (r.atEnd())
            return true;
        if (!r.atParam()) {
            r.seek(next);
            return true;
        }
    }
}

} // namespace

namespace ProxyChallenges {

bool ParseValue(QByteArrayView value, QList<ProxyChallenge>& out)
{
    Reader r(value);
    bool clean = true;
    for (;;) {
        while (!r.atEnd() && (r.peek() == ',' || isSpace(r.peek())))
            r.seek(r.at() + 1);
        if (r.atEnd())
            return clean;
        ProxyChallenge challenge;
        if (readChallenge(r, value, challenge)) {
            out.append(std::move(challenge));
        } else {
            clean = false;
            r.skipElement();
        }
    }
}

QList<ProxyChallenge> Parse(const QList<QByteArray>& values)
{
    QList<ProxyChallenge> out;
    for (const QByteArray& value : values)
        ParseValue(value, out);
    return out;
}

} // namespace ProxyChallenges
