// The Proxy-Authenticate reader: RFC 7235's challenges as proxies write them, and what it makes
// of broken ones (the challenge dropped, the next one still read).
#include <QTest>

#include "net/auth/ProxyChallenge.h"

namespace {

// "scheme token68 {name=value;...}" per challenge, one line each, for readable rows.
QByteArray describe(const QList<ProxyChallenge>& challenges)
{
    // Challenges keep their list order and each ends in a newline, so an empty list gives an empty
    // array, which is what the rows expecting QByteArray() compare with.
    QByteArray out;
    for (const ProxyChallenge& c : challenges) {
        out += c.scheme;
        // Token and parameters are tested separately, so a bare scheme prints as its name alone,
        // and a challenge that wrongly held both would show both.
        if (!c.token68.isEmpty())
            out += ' ' + c.token68;
        if (!c.params.isEmpty()) {
            out += " {";
            for (const auto& p : c.params)
                out += p.first + '=' + p.second + ';';
            out += '}';
        }
        out += '\n';
    }
    return out;
}

} // namespace

// Table-driven: Qt Test pairs each slot with the one of the same name plus _data and runs it once
// per row, so the two names must change together.
class tst_ProxyChallenge : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void fieldsJoinedOrApart_data();
    void fieldsJoinedOrApart();
};

void tst_ProxyChallenge::parse_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("challenges");
    // The expected return of ParseValue: false as soon as anything was dropped, even if other
    // challenges were read.
    QTest::addColumn<bool>("clean");

    QTest::newRow("basic") << QByteArray(R"(Basic realm="proxy")")
                           << QByteArray("basic {realm=proxy;}\n") << true;
    QTest::newRow("scheme and names without case")
        << QByteArray(R"(bAsIc ReAlM="Proxy", CharSet="UTF-8")")
        << QByteArray("basic {realm=Proxy;charset=UTF-8;}\n") << true;
    QTest::newRow("bare schemes") << QByteArray("NTLM, Negotiate")
                                  << QByteArray("ntlm\nnegotiate\n") << true;
    QTest::newRow("token68 with padding")
        << QByteArray("NTLM TlRMTVNTUAACAAAA==, Negotiate YII+/w")
        << QByteArray("ntlm TlRMTVNTUAACAAAA==\nnegotiate YII+/w\n") << true;
    // Commas inside quotes belong to the value. Outside them a comma may precede another parameter
    // or a new challenge: nonce is followed by =, Basic by a space and a name.
    QTest::newRow("several in one value")
        << QByteArray(R"(Digest realm="a, b", nonce="n1", qop="auth,auth-int", Basic realm="c")")
        << QByteArray("digest {realm=a, b;nonce=n1;qop=auth,auth-int;}\nbasic {realm=c;}\n")
        << true;
    QTest::newRow("escapes in quoted strings")
        << QByteArray(R"(Basic realm="say \"hi\" \\ bye")")
        << QByteArray("basic {realm=say \"hi\" \\ bye;}\n") << true;
    QTest::newRow("token values and space around =")
        << QByteArray("Digest algorithm = SHA-256 ,nonce=abc ,  realm=r")
        << QByteArray("digest {algorithm=SHA-256;nonce=abc;realm=r;}\n") << true;
    QTest::newRow("empty elements")
        << QByteArray(" , ,Basic realm=x,, ,") << QByteArray("basic {realm=x;}\n") << true;
    QTest::newRow("empty value") << QByteArray("") << QByteArray() << true;
    QTest::newRow("token68 that looks like a parameter without value")
        << QByteArray("Negotiate abc=") << QByteArray("negotiate abc=\n") << true;
    QTest::newRow("obs-text kept as bytes") << QByteArray("Basic realm=\"\xd0\x9f\"")
                                            << QByteArray("basic {realm=\xd0\x9f;}\n") << true;

    // The open quote swallows ", NTLM" too, so no ntlm line is expected; the challenge before it
    // stays.
    QTest::newRow("unterminated quote drops the rest")
        << QByteArray(R"(Basic realm="x", Digest realm="open, NTLM)")
        << QByteArray("basic {realm=x;}\n") << false;
    // The whole Digest goes, including the realm that was well formed.
    QTest::newRow("missing comma drops that challenge only")
        << QByteArray(R"(Digest realm="a" nonce="b", NTLM)") << QByteArray("ntlm\n") << false;
    QTest::newRow("no space after the scheme")
        << QByteArray(R"(Basic=x, Basic realm="y")") << QByteArray("basic {realm=y;}\n") << false;
    QTest::newRow("parameter without scheme")
        << QByteArray(R"(realm="x", Basic realm="y")") << QByteArray("basic {realm=y;}\n") << false;
    // \r is a real carriage return here, as this is no raw string. Reading must resume after the
    // closing quote for NTLM to be found.
    QTest::newRow("control character in a quoted string")
        << QByteArray("Basic realm=\"a\rb\", NTLM") << QByteArray("ntlm\n") << false;
    // A backslash does not make a control character acceptable.
    QTest::newRow("line break after a backslash")
        << QByteArray("Basic realm=\"a\\\nb\", NTLM") << QByteArray("ntlm\n") << false;
    QTest::newRow("backslash at the end")
        << QByteArray("Basic realm=\"a\\") << QByteArray() << false;
    // RFC 7235's grammar reads "realm=" at the end of its element as a token68.
    QTest::newRow("parameter without value is a token68")
        << QByteArray("Digest realm=, NTLM") << QByteArray("digest realm=\nntlm\n") << true;
    // Only the realm parameter is lost here: the Digest stays with its nonce, yet the result is
    // still false.
    QTest::newRow("parameter without value among parameters")
        << QByteArray("Digest nonce=a, realm=, NTLM") << QByteArray("digest {nonce=a;}\nntlm\n")
        << false;
    QTest::newRow("token68 followed by junk")
        << QByteArray("NTLM abc def, Basic realm=x") << QByteArray("basic {realm=x;}\n") << false;
    // The length is explicit because construction from a plain char pointer would stop at the nul:
    // 5 + 1 + 7 + 2 + 4 = 19 bytes.
    QTest::newRow("nul byte") << QByteArray("Basic\0realm=x, NTLM", 19) << QByteArray("ntlm\n")
                              << false;
}

void tst_ProxyChallenge::parse()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, challenges);
    QFETCH(bool, clean);
    QList<ProxyChallenge> out;
    // The return value is compared first; a failed QCOMPARE leaves the function, so the list is
    // then not compared.
    QCOMPARE(ProxyChallenges::ParseValue(value, out), clean);
    QCOMPARE(describe(out), challenges);
}

// Two Proxy-Authenticate fields mean what one field of both values joined by a comma means
// (RFC 9110 §5.3).
void tst_ProxyChallenge::fieldsJoinedOrApart_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");

    QTest::newRow("digest then basic")
        << QByteArray(R"(Digest realm="a", nonce="b")") << QByteArray(R"(Basic realm="c")");
    // Joined, this puts a comma right after the == padding, where the token68 must end and Digest
    // start a new challenge.
    QTest::newRow("token68 then params")
        << QByteArray("NTLM abc==") << QByteArray("Digest realm=x, nonce=y");
    QTest::newRow("bare scheme then bare scheme") << QByteArray("Negotiate") << QByteArray("NTLM");
}

void tst_ProxyChallenge::fieldsJoinedOrApart()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    const QList<ProxyChallenge> apart = ProxyChallenges::Parse({first, second});
    const QList<ProxyChallenge> joined = ProxyChallenges::Parse({first + ", " + second});
    QCOMPARE(describe(joined), describe(apart));
    // Equal texts alone would also pass if both forms lost the same challenge; each row holds
    // exactly one per field.
    QCOMPARE(apart.size(), 2);
}

// Runs the tests without creating an application object, so tests added here can't rely on one.
QTEST_APPLESS_MAIN(tst_ProxyChallenge)
#include "tst_ProxyChallenge.moc"
