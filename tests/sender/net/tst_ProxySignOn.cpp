// Proxy sign-on: the published known answers of each scheme (RFC 7616, RFC 7617, MS-NLMP
// 4.2.4), then ProxySignOn as a connection drives it against a proxy played by the test: the
// scheme picked, what goes up front, counts that rise, refusals that stand, broken NTLM
// messages. No Kerberos ticket here: Negotiate is offered but cannot be answered.
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "net/auth/BasicAuth.h"
#include "net/auth/DigestAuth.h"
#include "net/auth/NtlmCrypto.h"
#include "net/auth/NtlmMessages.h"
#include "net/auth/ProxyChallenge.h"
#include "net/auth/ProxySignOn.h"

namespace {

// Spaces are removed before decoding, so long vectors can be grouped by field. A space may even
// fall inside a byte, as it does in the published AUTHENTICATE message. fromHex skips characters
// that are not hex digits, so a typing slip in a literal shows up as wrong bytes and not as an
// error.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A proxy of its own for each use: sign-on state is shared per proxy and user.
ProxyServer proxy(const QString& user = QStringLiteral("ivan"),
                  const QString& password = QStringLiteral("s3cret pass"))
{
    // The counter lives across calls, so two calls never name the same host: proxy-1, then
    // proxy-2. A test that wants shared sign-on state must call proxy() once and build several
    // ProxySignOn objects from that one value.
    static int next = 0;
    ProxyServer p;
    p.kind = ProxyServer::Kind::Http;
    p.host = QStringLiteral("proxy-%1.quillbox.test").arg(++next);
    p.port = 3128;
    p.user = user;
    p.password = password;
    return p;
}

// The parameters of a Digest header: it has the syntax of a challenge.
ProxyChallenge digestFields(const QByteArray& header)
{
    QList<ProxyChallenge> parsed;
    ProxyChallenges::ParseValue(header, parsed);
    // value(0) gives a default-constructed challenge when nothing was parsed. A missing or broken
    // header then fails the caller's comparison instead of indexing an empty list.
    return parsed.value(0);
}

// An empty header gives an empty name, since indexOf returns -1 and left() treats that as zero.
// The data tables rely on this: an empty scheme means that no Proxy-Authorization was sent.
QByteArray schemeOf(const QByteArray& header)
{
    return header.left(header.indexOf(' '));
}

// The RFC 7616 3.9.1 example.
DigestAuth::Challenge rfcChallenge(DigestAuth::Algorithm hash, bool qop)
{
    DigestAuth::Challenge c;
    c.realm = "http-auth@example.org";
    c.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    c.opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
    // `hash` selects the calculation, while the `algorithm` text that goes into the header is left
    // unset here. A test that compares the whole header has to set both, and keep them in step.
    c.hash = hash;
    c.qop = qop;
    return c;
}

// A proxy's check of a Digest answer (MD5, qop=auth), as squid makes it.
bool digestAccepts(const QByteArray& header, const QByteArray& method, const QByteArray& user,
                   const QByteArray& password)
{
    // Nonce, count, cnonce and uri are read back from the header itself, so this proves that the
    // answer agrees with itself and with the password. Whether those values are the right ones is
    // for the caller to compare. A hashed user name (userhash) would not match here.
    const ProxyChallenge f = digestFields(header);
    auto md5 = [](const QByteArray& s) {
        return QCryptographicHash::hash(s, QCryptographicHash::Md5).toHex();
    };
    // For GET as ivan with password pw in realm r, ha1 is the MD5 of "ivan:r:pw" and ha2 the MD5
    // of "GET:" followed by the uri. Both go into the outer hash as lower-case hex text, not as
    // raw bytes.
    const QByteArray ha1 = md5(user + ':' + f.param("realm") + ':' + password);
    const QByteArray ha2 = md5(method + ':' + f.param("uri"));
    return f.param("username") == user &&
           f.param("response") == md5(ha1 + ':' + f.param("nonce") + ':' + f.param("nc") + ':' +
                                      f.param("cnonce") + ":auth:" + ha2);
}

// --- NTLM, the proxy's side ---

QByteArray le16(quint16 v)
{
    // The buffer gets its full size first because qToLittleEndian writes in place and does not
    // grow it. le16(48) gives the bytes 30 00 on a host of either byte order.
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// An attribute of the target info: id, length in bytes, value. The length is cut to 16 bits, so
// values must stay below 65536 bytes. avPair(0, {}) gives four zero bytes, the terminator that
// ends the list.
QByteArray avPair(quint16 id, const QByteArray& value)
{
    return le16(id) + le16(quint16(value.size())) + value;
}

// One fixed challenge serves both the published vectors and the messages made by ntlmChallenge.
// That is why ntlmAccepts can recompute the proofs without being handed the challenge.
const QByteArray ServerChallenge = hex("0123456789abcdef");

// A CHALLENGE message with the given target info after a 48-byte header.
QByteArray ntlmChallenge(const QByteArray& targetInfo, quint32 flags = 0xe2898215)
{
    // The explicit size 8 keeps the NUL that ends the signature. Offsets: type at 8, an empty
    // target name at 12, flags at 20, server challenge at 24, eight zero bytes at 32, target
    // info's length, maximum and offset at 40. That adds up to 48, where the target info starts.
    // The broken-challenge rows patch these offsets, so a change of layout must be carried over
    // there.
    return QByteArray("NTLMSSP\0", 8) + le32(2) + le16(0) + le16(0) + le32(48) + le32(flags) +
           ServerChallenge + QByteArray(8, '\0') + le16(quint16(targetInfo.size())) +
           le16(quint16(targetInfo.size())) + le32(48) + targetInfo;
}

// With CORP (8 bytes) and PROXY (10 bytes) in UTF-16, each behind a 4-byte head, and the 4-byte
// terminator, the result is 30 bytes long. The time adds 12 more, giving 42.
QByteArray targetInfo(bool withTimestamp)
{
    QByteArray info = avPair(2, NtlmCrypto::Unicode(QStringLiteral("CORP"))) +
                      avPair(1, NtlmCrypto::Unicode(QStringLiteral("PROXY")));
    // The time changes what a correct answer looks like: the client has to repeat it in its blob
    // and send an LM response of zeros. ntlmAccepts checks both, so tests run with and without it.
    if (withTimestamp)
        info += avPair(7, hex("00 80 3e d5 de b1 9d 01"));
    return info + avPair(0, {});
}

// Reads a field descriptor at `at`: a 16-bit length, a 16-bit maximum that is skipped, then a
// 32-bit offset counted from the start of the message. The message must hold at least at + 8
// bytes. If the data itself runs past the end, mid() returns a shorter array.
QByteArray fieldOf(const QByteArray& message, int at)
{
    const quint16 length = qFromLittleEndian<quint16>(message.constData() + at);
    const quint32 offset = qFromLittleEndian<quint32>(message.constData() + at + 4);
    return message.mid(offset, length);
}

// Any header that is not NTLM gives an empty message. ntlmType turns that into 0, so a type check
// on a bare request or another scheme fails as a plain mismatch.
QByteArray ntlmMessage(const QByteArray& header)
{
    return header.startsWith("NTLM ") ? QByteArray::fromBase64(header.mid(5)) : QByteArray();
}

// The type follows the 8-byte signature, so 12 bytes are needed to read it. A shorter message
// reports 0, which is none of the types used here: 1 NEGOTIATE, 2 CHALLENGE, 3 AUTHENTICATE.
quint32 ntlmType(const QByteArray& message)
{
    return message.size() >= 12 ? qFromLittleEndian<quint32>(message.constData() + 8) : 0;
}

// The proxy's check of an AUTHENTICATE message against `challenge`'s target info.
bool ntlmAccepts(const QByteArray& authenticate, const QByteArray& info, const QString& user,
                 const QString& domain, const QString& password)
{
    // The fixed part of the message, through the flags at 60, takes 64 bytes. This check has to
    // come first, because the fieldOf calls below read descriptors up to offset 43 without
    // checking the size.
    if (ntlmType(authenticate) != 3 || authenticate.size() < 64)
        return false;
    const QByteArray nt = fieldOf(authenticate, 20);
    const QByteArray lm = fieldOf(authenticate, 12);
    // Names are compared in the clear as well as through the key, so a wrong split of user and
    // domain is noticed in both places. 48 is the smallest NT response: 16 bytes of proof, a
    // 28-byte blob head and 4 closing bytes around empty target info.
    if (fieldOf(authenticate, 28) != NtlmCrypto::Unicode(domain) ||
        fieldOf(authenticate, 36) != NtlmCrypto::Unicode(user) || nt.size() < 48)
        return false;
    // The NT response is the 16-byte proof followed by the blob it was computed over. In the blob
    // the time sits at 8, the client challenge at 16 and the target info at 28.
    const QByteArray blob = nt.mid(16);
    const QByteArray key = NtlmCrypto::NtOwfV2(password, user, domain);
    const QByteArray proof =
        QMessageAuthenticationCode::hash(ServerChallenge + blob, key, QCryptographicHash::Md5);
    // The client challenge is picked by the sender, so it is taken from the blob and then used to
    // work out the LM response that must go with it.
    const QByteArray clientChallenge = blob.mid(16, 8);
    // Looks for the head of attribute 7 with length 8 as plain bytes, without walking the list.
    // That is enough for the target info built in this file; a value that happened to contain
    // these four bytes would be taken for a time.
    const bool timestamped = info.contains(hex("07 00 08 00"));
    const QByteArray expectedLm =
        timestamped ? QByteArray(24, '\0')
                    : QMessageAuthenticationCode::hash(ServerChallenge + clientChallenge, key,
                                                       QCryptographicHash::Md5) +
                          clientChallenge;
    // The proof alone would also hold for a blob with altered target info, since it is computed
    // over whatever blob was sent. So the target info, and the time if there is one, are compared
    // with what the proxy offered.
    return proof == nt.left(16) && blob.mid(28, info.size()) == info && lm == expectedLm &&
           (!timestamped || blob.mid(8, 8) == hex("00 80 3e d5 de b1 9d 01"));
}

} // namespace

// Qt Test runs initTestCase first, and fills the rows of a test from the slot of the same name
// ending in _data. The tests before firstRequestCarriesNothing call the scheme code directly;
// those from there on go through ProxySignOn. Each takes a fresh proxy(), so their order does not
// matter, but all of them run under the Kerberos environment that initTestCase sets.
class tst_ProxySignOn : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void basicKnownAnswers_data();
    void basicKnownAnswers();
    void digestKnownAnswers_data();
    void digestKnownAnswers();
    void digestHeader();
    void digestUserOutsideAscii();
    void ntlmKnownAnswers();
    void ntlmPublishedMessages();
    void ntlmAnswerOfThePublishedChallenge();
    void ntlmUserForms_data();
    void ntlmUserForms();

    void firstRequestCarriesNothing();
    void schemeChosen_data();
    void schemeChosen();
    void basicCharset_data();
    void basicCharset();
    void upFrontOnceKnown_data();
    void upFrontOnceKnown();
    void digestCountRisesAcrossConnections();
    void digestForConnect();
    void digestStale_data();
    void digestStale();
    void refusalStands_data();
    void refusalStands();
    void noBasicOnceDigestAsked();
    void ntlmThreeLegs_data();
    void ntlmThreeLegs();
    void ntlmBrokenChallenge_data();
    void ntlmBrokenChallenge();
    void ntlmAcrossReconnect();
    void signedOnConnectionChallengedAgain();

private:
    // A member, not a local of initTestCase, because the environment variables point into this
    // directory for the whole run. QTemporaryDir removes it when the test object goes away.
    QTemporaryDir m_krb5;
};

void tst_ProxySignOn::initTestCase()
{
    // Kerberos of the test's own: no ticket, no configuration that could reach a server.
    QVERIFY(m_krb5.isValid());
    QFile conf(m_krb5.filePath(QStringLiteral("krb5.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    // The DNS lookups are switched off and the realm's only KDC is a loopback port, so an attempt
    // to get a ticket stays on this machine and does not depend on its network.
    conf.write("[libdefaults]\n default_realm = QUILLBOX.TEST\n dns_lookup_kdc = false\n"
               " dns_lookup_realm = false\n dns_canonicalize_hostname = false\n rdns = false\n"
               "[realms]\n QUILLBOX.TEST = {\n  kdc = 127.0.0.1:1\n }\n");
    // Closing flushes the text to disk. The Kerberos library opens the file by name and would
    // otherwise find it empty.
    conf.close();
    qputenv("KRB5_CONFIG", QFile::encodeName(conf.fileName()));
    // Neither this cache nor the key table named below is ever created. Without these settings, a
    // developer who is signed on to a real domain could have a ticket, and the rows that expect
    // Negotiate to fail would then depend on who runs the test.
    qputenv("KRB5CCNAME", "FILE:" + QFile::encodeName(m_krb5.filePath(QStringLiteral("none"))));
    qputenv("KRB5_KTNAME", "FILE:" + QFile::encodeName(m_krb5.filePath(QStringLiteral("none.kt"))));
}

// --- Known answers ---

void tst_ProxySignOn::basicKnownAnswers_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("utf8");
    QTest::addColumn<QByteArray>("expected");

    // RFC 7617 section 2 and 2.1.
    QTest::newRow("RFC 7617") << QStringLiteral("Aladdin") << QStringLiteral("open sesame") << false
                              << QByteArray("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // The pound sign tells the two encodings apart: it is C2 A3 in UTF-8 and the single byte A3 in
    // ISO-8859-1. The tokens therefore end in PCow== here and in Oj in the next row.
    QTest::newRow("RFC 7617 charset UTF-8") << QStringLiteral("test") << QStringLiteral("123\u00a3")
                                            << true << QByteArray("Basic dGVzdDoxMjPCow==");
    QTest::newRow("no charset: ISO-8859-1") << QStringLiteral("test") << QStringLiteral("123\u00a3")
                                            << false << QByteArray("Basic dGVzdDoxMjOj");
    // ISO-8859-1 has no Cyrillic letters, so converting to it would lose the password. The
    // expected token carries the six letters as twelve UTF-8 bytes.
    QTest::newRow("no charset, outside ISO-8859-1: UTF-8")
        << QStringLiteral("user") << QStringLiteral("\u043f\u0430\u0440\u043e\u043b\u044c") << false
        << QByteArray("Basic dXNlcjrQv9Cw0YDQvtC70Yw=");
}

void tst_ProxySignOn::basicKnownAnswers()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, utf8);
    QFETCH(QByteArray, expected);
    // A bool, not the text: a failure must not print credentials.
    QVERIFY(BasicAuth::Authorization(user, password, utf8) == expected);
}

void tst_ProxySignOn::digestKnownAnswers_data()
{
    using A = DigestAuth::Algorithm;
    QTest::addColumn<A>("hash");
    QTest::addColumn<bool>("qop");
    // The password column always holds UTF-8 bytes, which the test turns into a QString. The utf8
    // column then says in which charset the answer hashes it, so the last two rows share one
    // password and differ in their response.
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("utf8");
    QTest::addColumn<QByteArray>("response");

    // RFC 7616 3.9.1.
    QTest::newRow("RFC 7616 MD5") << A::Md5 << true << QByteArray("Circle of Life") << false
                                  << QByteArray("8ca523f5e9506fed4657c9700eebdbec");
    QTest::newRow("RFC 7616 SHA-256")
        << A::Sha256 << true << QByteArray("Circle of Life") << false
        << QByteArray("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
    // The same inputs worked out with Python's hashlib.
    QTest::newRow("MD5-sess") << A::Md5Sess << true << QByteArray("Circle of Life") << false
                              << QByteArray("e783283f46242139c486a698fec7211d");
    QTest::newRow("SHA-256-sess")
        << A::Sha256Sess << true << QByteArray("Circle of Life") << false
        << QByteArray("2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7");
    // Without qop the response covers HA1, nonce and HA2 only. The count and cnonce that the test
    // passes in regardless must have no influence on it.
    QTest::newRow("MD5 without qop (RFC 2069)")
        << A::Md5 << false << QByteArray("Circle of Life") << false
        << QByteArray("7b2cc3b30e75b4777ea31027084363fd");
    QTest::newRow("SHA-256 without qop")
        << A::Sha256 << false << QByteArray("Circle of Life") << false
        << QByteArray("a1306b0595a6c7fe96c448631fb5cfbd5107bd1fe1da729d978dd7446b812363");
    QTest::newRow("password in ISO-8859-1")
        << A::Md5 << true << QByteArray("Circle of Lif\xc3\xa9") << false
        << QByteArray("0d97ea03337d88fc75698b9ef88d349d");
    QTest::newRow("password in UTF-8") << A::Md5 << true << QByteArray("Circle of Lif\xc3\xa9")
                                       << true << QByteArray("9c931f7ef105acbcc1e9f99ba923d170");
}

void tst_ProxySignOn::digestKnownAnswers()
{
    QFETCH(DigestAuth::Algorithm, hash);
    QFETCH(bool, qop);
    QFETCH(QByteArray, password);
    QFETCH(bool, utf8);
    QFETCH(QByteArray, response);
    DigestAuth::Challenge c = rfcChallenge(hash, qop);
    c.utf8 = utf8;
    // The count and the cnonce are arguments here because the response depends on both, and a
    // random cnonce could not be checked against a published value. In the driven tests further
    // down ProxySignOn supplies them.
    const QByteArray header = DigestAuth::Authorization(
        c, QStringLiteral("Mufasa"), QString::fromUtf8(password), "GET", "/dir/index.html", 1,
        "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    QCOMPARE(digestFields(header).param("response"), response);
}

void tst_ProxySignOn::digestHeader()
{
    DigestAuth::Challenge c = rfcChallenge(DigestAuth::Algorithm::Sha256, true);
    c.algorithm = "SHA-256";
    const QByteArray header = DigestAuth::Authorization(
        c, QStringLiteral("Mufasa"), QStringLiteral("Circle of Life"), "GET", "/dir/index.html", 1,
        "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    // The whole header is compared because quoting matters as much as the values: algorithm, qop
    // and nc go without quotes, the other fields with them. Some proxies reject a header that
    // quotes them differently.
    QCOMPARE(
        header,
        QByteArray("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                   "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                   "uri=\"/dir/index.html\", algorithm=SHA-256, "
                   "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", "
                   "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", qop=auth, "
                   "nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\""));

    // userhash=true: the name goes as H(user:realm) (worked out with Python's hashlib).
    c.userhash = true;
    QCOMPARE(digestFields(DigestAuth::Authorization(c, QStringLiteral("Mufasa"),
                                                    QStringLiteral("Circle of Life"), "GET",
                                                    "/dir/index.html", 1, "x"))
                 .param("username"),
             QByteArray("a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6"));
    // Both fields change together: `hash` decides how the user name and response are computed,
    // `algorithm` is the text the proxy reads. The expected name shrinks from 64 hex digits to 32.
    c.hash = DigestAuth::Algorithm::Md5;
    c.algorithm = "MD5";
    const ProxyChallenge md5 = digestFields(
        DigestAuth::Authorization(c, QStringLiteral("Mufasa"), QStringLiteral("Circle of Life"),
                                  "GET", "/dir/index.html", 0x1a, "x"));
    QCOMPARE(md5.param("username"), QByteArray("4238f3a16167373febb9bc4d43db9cc4"));
    QCOMPARE(md5.param("userhash"), QByteArray("true"));
    // The count is sent as eight lower-case hex digits: 0x1a, which is 26, becomes 0000001a. A
    // count below ten would not tell hex from decimal.
    QCOMPARE(md5.param("nc"), QByteArray("0000001a"));
}

void tst_ProxySignOn::digestUserOutsideAscii()
{
    const DigestAuth::Challenge c = rfcChallenge(DigestAuth::Algorithm::Md5, true);
    const QByteArray named = DigestAuth::Authorization(c, QStringLiteral("J\u00e4s\u00f8n Doe"),
                                                       QStringLiteral("pw"), "GET", "/", 1, "x");
    // A name outside ASCII goes in the extended form username*, each UTF-8 byte that is not a
    // plain character percent-encoded: ä is C3 A4, ø is C3 B8, the space is %20. No quotes
    // surround it.
    QVERIFY(named.startsWith("Digest username*=UTF-8''J%C3%A4s%C3%B8n%20Doe, "));
    // A line break in the name cannot end the header.
    const QByteArray injected = DigestAuth::Authorization(c, QStringLiteral("a\r\nX-Injected: 1"),
                                                          QStringLiteral("pw"), "GET", "/", 1, "x");
    QVERIFY(!injected.contains('\r') && !injected.contains('\n'));
    QVERIFY(injected.startsWith("Digest username*=UTF-8''a%0D%0AX-Injected%3A%201, "));
}

// MS-NLMP 4.2.4: User "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aaaaaaaaaaaaaaaa, time 0.
const QByteArray PublishedTargetInfo =
    hex("02 00 0c 00 44 00 6f 00 6d 00 61 00 69 00 6e 00 01 00 0c 00 53 00 65 00 72 00 76 00 "
        "65 00 72 00 00 00 00 00");

void tst_ProxySignOn::ntlmKnownAnswers()
{
    const QByteArray key = NtlmCrypto::NtOwfV2(QStringLiteral("Password"), QStringLiteral("User"),
                                               QStringLiteral("Domain"));
    // The key is checked by itself first. Both responses below are built from it, so a mistake
    // here would otherwise look like a mistake in them.
    QCOMPARE(key.toHex(), QByteArray("0c868a403bfd7a93a3001ef22ef02e3f"));
    const QByteArray clientChallenge = hex("aaaaaaaaaaaaaaaa");
    QCOMPARE(NtlmCrypto::LmV2Response(key, ServerChallenge, clientChallenge).toHex(),
             QByteArray("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    const QByteArray nt =
        NtlmCrypto::NtV2Response(key, ServerChallenge, clientChallenge, 0, PublishedTargetInfo);
    // The proof is a keyed hash over the server challenge and the blob, so a wrong byte anywhere
    // in the blob already fails here. The full comparison that follows shows which byte it is.
    QCOMPARE(nt.left(16).toHex(), QByteArray("68cd0ab851e51c96aabc927bebef6a1c"));
    QCOMPARE(nt.toHex(), hex("68cd0ab851e51c96aabc927bebef6a1c 0101000000000000 0000000000000000 "
                             "aaaaaaaaaaaaaaaa 00000000 02000c0044006f006d00610069006e00 "
                             "01000c00530065007200760065007200 00000000 00000000")
                             .toHex());
    // The user's name compares without case, the domain's does not.
    QCOMPARE(NtlmCrypto::NtOwfV2(QStringLiteral("Password"), QStringLiteral("USER"),
                                 QStringLiteral("Domain")),
             key);
    QVERIFY(NtlmCrypto::NtOwfV2(QStringLiteral("Password"), QStringLiteral("User"),
                                QStringLiteral("DOMAIN")) != key);
}

// MS-NLMP 4.2.4.3: the CHALLENGE message read, the AUTHENTICATE message written to the byte.
// Its EncryptedRandomSessionKey (key exchange, which a proxy's sign-on never asks for) is taken
// from the publication as it stands.
void tst_ProxySignOn::ntlmPublishedMessages()
{
    // This message has a version field and a target name, so its payload starts at 56 and the
    // target info at 0x44, which is 68. ntlmChallenge puts its own at 48. A parser that assumed a
    // fixed position instead of following the offset would pass one and fail the other.
    const QByteArray challengeMessage =
        hex("4e544c4d53535000 02000000 0c000c00 38000000 33828ae2 0123456789abcdef "
            "0000000000000000 24002400 44000000 060070170000000f 530065007200760065007200") +
        PublishedTargetInfo;
    const auto challenge = NtlmMessages::ParseChallenge(challengeMessage);
    QVERIFY(challenge);
    // The flag bytes 33 82 8a e2 are little-endian, so they read as 0xe28a8233.
    QCOMPARE(challenge->flags, 0xe28a8233u);
    QCOMPARE(challenge->serverChallenge, ServerChallenge);
    QCOMPARE(challenge->targetInfo.toHex(), PublishedTargetInfo.toHex());
    // The published target info holds only attributes 2 and 1 and the terminator. The absence of a
    // time must be told apart from a time of zero, which is why the field is tested as present or
    // not.
    QVERIFY(!challenge->timestamp);

    const QByteArray key = NtlmCrypto::NtOwfV2(QStringLiteral("Password"), QStringLiteral("User"),
                                               QStringLiteral("Domain"));
    const QByteArray clientChallenge = hex("aaaaaaaaaaaaaaaa");
    NtlmMessages::AuthenticateFields f;
    // Authenticate writes the flags it is given and does not derive them from the challenge, whose
    // own value is a different one.
    f.flags = 0xe2888235;
    f.lmResponse = NtlmCrypto::LmV2Response(key, challenge->serverChallenge, clientChallenge);
    f.ntResponse = NtlmCrypto::NtV2Response(key, challenge->serverChallenge, clientChallenge, 0,
                                            challenge->targetInfo);
    f.domain = NtlmCrypto::Unicode(QStringLiteral("Domain"));
    f.user = NtlmCrypto::Unicode(QStringLiteral("User"));
    f.workstation = NtlmCrypto::Unicode(QStringLiteral("COMPUTER"));
    f.sessionKey = hex("c5dad2544fc9799094ce1ce90bc9d03e");
    // The eight version bytes move the payload from 64 to 72 (0x48). From there the expected
    // message runs: domain at 72, user at 84, workstation at 92, LM response at 108, NT response
    // at 132, session key at 216, end at 232.
    f.version = hex("0501280a0000000f");
    QCOMPARE(NtlmMessages::Authenticate(f).toHex(),
             hex("4e544c4d53535000030000001800180 06c00000054005400840000000c000c00"
                 "480000000800080054000000100010005c00000010001000d8000000358288e2"
                 "0501280a0000000f44006f006d00610069006e00550073006500720043004f00"
                 "4d005000550054004500520086c35097ac9cec102554764a57cccc19aaaaaaaa"
                 "aaaaaaaa68cd0ab851e51c96aabc927bebef6a1c010100000000000000000000"
                 "00000000aaaaaaaaaaaaaaaa0000000002000c0044006f006d00610069006e00"
                 "01000c005300650072007600650072000000000000000000c5dad2544fc97990"
                 "94ce1ce90bc9d03e")
                 .toHex());
}

// Our own AUTHENTICATE for the published challenge: the published responses, names in
// UTF-16, no workstation, no key exchange.
void tst_ProxySignOn::ntlmAnswerOfThePublishedChallenge()
{
    // The challenge is filled in by hand and has no timestamp. Answer must therefore use the time
    // passed to it, 0, and compute a real LM response, or the published values could not come out.
    NtlmMessages::Challenge c;
    c.flags = 0xe28a8233;
    c.serverChallenge = ServerChallenge;
    c.targetInfo = PublishedTargetInfo;
    const QByteArray m = NtlmMessages::Answer(
        c, QStringLiteral("Domain\\User"), QStringLiteral("Password"), hex("aaaaaaaaaaaaaaaa"), 0);
    QCOMPARE(ntlmType(m), 3u);
    QCOMPARE(fieldOf(m, 12).toHex(),
             QByteArray("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    QCOMPARE(fieldOf(m, 20).left(16).toHex(), QByteArray("68cd0ab851e51c96aabc927bebef6a1c"));
    // 16 bytes of proof, 28 of blob head, 36 of target info and 4 closing zeros make 84, the same
    // length as in the published message.
    QCOMPARE(fieldOf(m, 20).size(), 16 + 28 + PublishedTargetInfo.size() + 4);
    QCOMPARE(fieldOf(m, 28), NtlmCrypto::Unicode(QStringLiteral("Domain")));
    QCOMPARE(fieldOf(m, 36), NtlmCrypto::Unicode(QStringLiteral("User")));
    QCOMPARE(fieldOf(m, 44), QByteArray());
    QCOMPARE(fieldOf(m, 52), QByteArray());
    // Of the proxy's flags, those we asked for and its target info: UNICODE, NTLM, ALWAYS_SIGN,
    // EXTENDED_SESSIONSECURITY, TARGET_INFO, 128, 56; never key exchange, sealing or signing.
    QCOMPARE(qFromLittleEndian<quint32>(m.constData() + 60), 0xa0888201u);
    // Fixed part, domain, user, LM response and NT response: 64 + 12 + 8 + 24 + 84 = 192. The sum
    // leaves no room for a version field, a workstation or a session key, so anything extra in the
    // message is caught here.
    QCOMPARE(m.size(), 64 + 12 + 8 + 24 + fieldOf(m, 20).size());
}

void tst_ProxySignOn::ntlmUserForms_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("domain");

    QTest::newRow("DOMAIN\\user") << QStringLiteral("CORP\\ivan") << QStringLiteral("ivan")
                                  << QStringLiteral("CORP");
    // The name is sent whole and the domain left empty; splitting it at the @ would change both
    // the fields and the key. Only the backslash form is split.
    QTest::newRow("user@domain, as Windows sends it")
        << QStringLiteral("ivan@corp.example") << QStringLiteral("ivan@corp.example") << QString();
    QTest::newRow("bare user") << QStringLiteral("ivan") << QStringLiteral("ivan") << QString();
}

void tst_ProxySignOn::ntlmUserForms()
{
    QFETCH(QString, written);
    QFETCH(QString, user);
    QFETCH(QString, domain);
    // Without a time the LM response carries a real proof too, so a wrong user or domain has to
    // get past two keyed hashes as well as the two name fields.
    const QByteArray info = targetInfo(false);
    const auto challenge = NtlmMessages::ParseChallenge(ntlmChallenge(info));
    QVERIFY(challenge);
    const QByteArray m =
        NtlmMessages::Answer(*challenge, written, QStringLiteral("pw"), hex("1122334455667788"), 0);
    QVERIFY(ntlmAccepts(m, info, user, domain, QStringLiteral("pw")));
}

// --- ProxySignOn, driven as a connection drives it ---

void tst_ProxySignOn::firstRequestCarriesNothing()
{
    // The second proxy has neither user nor password, where only Negotiate could be used. Even
    // then nothing is sent before the proxy has asked.
    for (const ProxyServer& p : {proxy(), proxy(QString(), QString())}) {
        ProxySignOn signOn(p);
        signOn.beginRequest("GET", "http://sms.example.net/");
        QCOMPARE(signOn.authorization(), QByteArray());
    }
}

void tst_ProxySignOn::schemeChosen_data()
{
    QTest::addColumn<bool>("credentials");
    // Each element is the value of one Proxy-Authenticate field. A field may itself hold several
    // challenges, which one of the rows below covers.
    QTest::addColumn<QList<QByteArray>>("challenges");
    QTest::addColumn<QByteArray>("scheme"); // empty: the 407 stands

    const QByteArray digest = R"(Digest realm="r", nonce="n1", qop="auth")";
    const QByteArray basic = R"(Basic realm="r")";
    using L = QList<QByteArray>;
    QTest::newRow("basic") << true << L{basic} << QByteArray("Basic");
    QTest::newRow("digest over basic") << true << L{basic, digest} << QByteArray("Digest");
    QTest::newRow("ntlm over digest and basic")
        << true << L{basic, digest, "NTLM"} << QByteArray("NTLM");
    // Negotiate ranks first but needs a ticket, and initTestCase made sure there is none. The
    // choice must move on to the next scheme instead of ending the sign-on.
    QTest::newRow("negotiate without a ticket: ntlm")
        << true << L{"Negotiate", "NTLM", basic} << QByteArray("NTLM");
    QTest::newRow("negotiate without a ticket alone") << true << L{"Negotiate"} << QByteArray();
    QTest::newRow("no credentials: nothing but negotiate")
        << false << L{"Negotiate", "NTLM", digest, basic} << QByteArray();
    // The comma separates parameters as well as challenges, so the parser has to notice that the
    // word after it starts a new scheme and is not another parameter of Basic.
    QTest::newRow("several challenges in one field")
        << true << L{basic + ", " + digest} << QByteArray("Digest");
    QTest::newRow("scheme names without case")
        << true << L{"bAsIc realm=x", "ntLM"} << QByteArray("NTLM");
    // Falling back to Basic would hand over the password itself, although the proxy has shown that
    // it knows a scheme that does not need it. The 407 is left to stand instead. The next row does
    // the same for a qop that cannot be answered.
    QTest::newRow("digest we cannot answer, basic: no password in the clear")
        << true << L{R"(Digest realm="r", nonce="n", algorithm=SHA-512-256)", basic}
        << QByteArray();
    QTest::newRow("digest auth-int only, basic")
        << true << L{R"(Digest realm="r", nonce="n", qop="auth-int")", basic} << QByteArray();
    QTest::newRow("ntlm offered, basic: no password in the clear")
        << false << L{"NTLM", basic} << QByteArray();
    QTest::newRow("unknown scheme") << true << L{"Bearer realm=x"} << QByteArray();
    QTest::newRow("no challenge at all") << true << L{} << QByteArray();
    // The first field opens a quote that never closes. It must be dropped by itself and not take
    // the usable field after it along.
    QTest::newRow("broken field, then basic")
        << true << L{"Basic realm=\"open", basic} << QByteArray("Basic");
}

void tst_ProxySignOn::schemeChosen()
{
    QFETCH(bool, credentials);
    QFETCH(QList<QByteArray>, challenges);
    QFETCH(QByteArray, scheme);
    ProxySignOn signOn(credentials ? proxy() : proxy(QString(), QString()));
    signOn.beginRequest("GET", "http://sms.example.net/");
    QCOMPARE(signOn.authorization(), QByteArray());
    // challenged() returns true when there is a new answer to send and false when the 407 is
    // final. After false the header must be empty as well, so both results are compared with the
    // same column.
    QCOMPARE(signOn.challenged(challenges), !scheme.isEmpty());
    QCOMPARE(schemeOf(signOn.authorization()), scheme);
}

void tst_ProxySignOn::basicCharset_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("charset UTF-8") << QByteArray(R"(Basic realm="r", charset="UTF-8")")
                                   << QByteArray("Basic dGVzdDoxMjPCow==");
    // The value has neither quotes nor capitals here. Both forms must be understood, or the pound
    // sign would go out as ISO-8859-1 to a proxy that asked for UTF-8.
    QTest::newRow("charset in other case")
        << QByteArray(R"(Basic realm="r", charset=utf-8)") << QByteArray("Basic dGVzdDoxMjPCow==");
    QTest::newRow("no charset") << QByteArray(R"(Basic realm="r")")
                                << QByteArray("Basic dGVzdDoxMjOj");
}

void tst_ProxySignOn::basicCharset()
{
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, expected);
    ProxySignOn signOn(proxy(QStringLiteral("test"), QStringLiteral("123\u00a3")));
    signOn.beginRequest("GET", "http://sms.example.net/");
    QVERIFY(signOn.challenged({challenge}));
    QVERIFY(signOn.authorization() == expected);
}

void tst_ProxySignOn::upFrontOnceKnown_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QByteArray>("scheme");
    QTest::newRow("basic") << QByteArray(R"(Basic realm="r")") << QByteArray("Basic");
    QTest::newRow("digest") << QByteArray(R"(Digest realm="r", nonce="n1", qop="auth")")
                            << QByteArray("Digest");
}

void tst_ProxySignOn::upFrontOnceKnown()
{
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, scheme);
    // One value is kept for all the objects below. A second call of proxy() would name another
    // host, and nothing would be shared.
    const ProxyServer p = proxy();
    ProxySignOn first(p);
    first.beginRequest("GET", "http://sms.example.net/a");
    QCOMPARE(first.authorization(), QByteArray());
    QVERIFY(first.challenged({challenge}));
    QCOMPARE(schemeOf(first.authorization()), scheme);
    first.answered();

    // The next request on the same connection, and the first on another.
    first.beginRequest("GET", "http://sms.example.net/b");
    QCOMPARE(schemeOf(first.authorization()), scheme);
    first.answered();
    ProxySignOn second(p);
    second.beginRequest("POST", "http://sms.example.net/c");
    // This object never saw a 407. It sends its header at once because the first one was accepted,
    // which saves a round trip on every new connection.
    QCOMPARE(schemeOf(second.authorization()), scheme);

    // Another user of the same proxy shares nothing.
    ProxyServer other = p;
    // The host and port stay the same, so the user is the one difference that can keep the state
    // apart.
    other.user = QStringLiteral("petr");
    ProxySignOn third(other);
    third.beginRequest("GET", "http://sms.example.net/d");
    QCOMPARE(third.authorization(), QByteArray());
}

void tst_ProxySignOn::digestCountRisesAcrossConnections()
{
    const ProxyServer p = proxy(QStringLiteral("ivan"), QStringLiteral("pw"));
    ProxySignOn a(p);
    ProxySignOn b(p);
    a.beginRequest("GET", "http://sms.example.net/");
    QVERIFY(a.challenged({R"(Digest realm="r", nonce="n1", qop="auth", opaque="op")"}));
    QList<QByteArray> counts;
    QList<QByteArray> cnonces;
    // Stands for one accepted request: take the header, check it as the proxy would, note count
    // and cnonce, report success. QVERIFY inside a lambda leaves only the lambda, so a failed
    // check does not stop the test at once; the counts collected would then fall short.
    auto take = [&](ProxySignOn& signOn, const QByteArray& method) {
        const QByteArray header = signOn.authorization();
        QVERIFY(digestAccepts(header, method, "ivan", "pw"));
        const ProxyChallenge f = digestFields(header);
        QCOMPARE(f.param("nonce"), QByteArray("n1"));
        QCOMPARE(f.param("opaque"), QByteArray("op"));
        counts << f.param("nc");
        cnonces << f.param("cnonce");
        signOn.answered();
    };
    take(a, "GET");
    a.beginRequest("GET", "http://sms.example.net/2");
    take(a, "GET");
    b.beginRequest("POST", "http://sms.example.net/3");
    take(b, "POST");
    a.beginRequest("GET", "http://sms.example.net/4");
    take(a, "GET");
    // The order of requests is a, a, b, a, so the third count comes from the other connection.
    // Counting per connection would give 1, 2, 1, 3, and a proxy that tracks counts may take the
    // repeated 1 for a replay.
    QCOMPARE(counts, (QList<QByteArray>{"00000001", "00000002", "00000003", "00000004"}));
    QCOMPARE(cnonces.size(), 4);
    QCOMPARE(cnonces.first().size(), 32);
    // All four answers share one cnonce: it is drawn once per nonce and kept with the count.
    QCOMPARE(QSet<QByteArray>(cnonces.begin(), cnonces.end()).size(), 1);

    // A new nonce starts the count again, with a new cnonce.
    b.beginRequest("GET", "http://sms.example.net/5");
    // The fifth use of n1 goes out first and is then refused as stale, so the restart at 1 below
    // is seen to come from the new nonce.
    QVERIFY(b.authorization().contains("nc=00000005"));
    QVERIFY(b.challenged({R"(Digest realm="r", nonce="n2", qop="auth", stale=true)"}));
    const ProxyChallenge f = digestFields(b.authorization());
    QCOMPARE(f.param("nonce"), QByteArray("n2"));
    QCOMPARE(f.param("nc"), QByteArray("00000001"));
    QVERIFY(f.param("cnonce") != cnonces.first());
}

void tst_ProxySignOn::digestForConnect()
{
    ProxySignOn signOn(proxy(QStringLiteral("ivan"), QStringLiteral("pw")));
    signOn.beginRequest("CONNECT", "sms.example.net:443");
    QVERIFY(signOn.challenged({R"(Digest realm="r", nonce="n1", qop="auth")"}));
    const QByteArray header = signOn.authorization();
    // For CONNECT the uri is host:port, exactly as in the request line. The method is hashed too,
    // so HA2 is the MD5 of "CONNECT:sms.example.net:443".
    QCOMPARE(digestFields(header).param("uri"), QByteArray("sms.example.net:443"));
    QVERIFY(digestAccepts(header, "CONNECT", "ivan", "pw"));
}

void tst_ProxySignOn::digestStale_data()
{
    QTest::addColumn<QList<QByteArray>>("nonces"); // of the 407s after the first
    QTest::addColumn<QList<bool>>("stale");
    QTest::addColumn<QList<bool>>("retried");

    using N = QList<QByteArray>;
    using B = QList<bool>;
    // Stale means that the answer was right but the nonce too old, so n2 is tried. The 407 with n3
    // lacks the mark, which makes it a refusal of the credentials, and repeating them would not
    // help.
    QTest::newRow("stale retried, then a refusal stands")
        << N{"n2", "n3"} << B{true, false} << B{true, false};
    // Answering the same nonce again would bring the same 407, so this claim of staleness is not
    // followed.
    QTest::newRow("stale with the nonce just used") << N{"n1"} << B{true} << B{false};
    // n2 and n3 are tried and n4 is not: two stale retries per request are the limit. Without one,
    // a proxy that calls each nonce stale would keep the request going forever.
    QTest::newRow("stale twice, then no more")
        << N{"n2", "n3", "n4"} << B{true, true, true} << B{true, true, false};
}

void tst_ProxySignOn::digestStale()
{
    QFETCH(QList<QByteArray>, nonces);
    QFETCH(QList<bool>, stale);
    QFETCH(QList<bool>, retried);
    ProxySignOn signOn(proxy());
    signOn.beginRequest("GET", "http://sms.example.net/");
    QVERIFY(signOn.challenged({R"(Digest realm="r", nonce="n1", qop="auth")"}));
    QCOMPARE(digestFields(signOn.authorization()).param("nonce"), QByteArray("n1"));
    for (qsizetype i = 0; i < nonces.size(); ++i) {
        // Builds a single field that also offers Basic, so each round checks that a failed Digest
        // does not slide down to it. The upper-case TRUE checks that the mark is read without
        // regard to case.
        const QByteArray challenge = R"(Digest realm="r", qop="auth", nonce=")" + nonces[i] + '"' +
                                     (stale[i] ? ", stale=TRUE" : "") + R"(, Basic realm="r")";
        QCOMPARE(signOn.challenged({challenge}), retried[i]);
        if (!retried[i])
            break;
        const ProxyChallenge f = digestFields(signOn.authorization());
        QCOMPARE(f.param("nonce"), nonces[i]);
        // Each round brings a nonce not used before, so the count starts at 1 every time.
        QCOMPARE(f.param("nc"), QByteArray("00000001"));
    }
}

// A proxy that refuses every answer: each scheme is answered at most once, then the 407
// stands. The number of writes is what the user waits for.
void tst_ProxySignOn::refusalStands_data()
{
    QTest::addColumn<QList<QByteArray>>("challenges");
    QTest::addColumn<QList<QByteArray>>("writes"); // the scheme of each write's header

    using L = QList<QByteArray>;
    QTest::newRow("basic") << L{"Basic realm=r"} << L{"", "Basic"};
    QTest::newRow("digest") << L{"Digest realm=r, nonce=n1, qop=auth", "Basic realm=r"}
                            << L{"", "Digest"};
    // Two writes belong to NTLM because its handshake takes two messages, NEGOTIATE and
    // AUTHENTICATE. When the second is refused, Digest and Basic are not tried after it, although
    // the proxy offers them.
    QTest::newRow("ntlm, legs and all")
        << L{"NTLM", "Digest realm=r, nonce=n1", "Basic realm=r"} << L{"", "NTLM", "NTLM"};
    QTest::newRow("negotiate without a ticket, ntlm")
        << L{"Negotiate", "NTLM"} << L{"", "NTLM", "NTLM"};
}

void tst_ProxySignOn::refusalStands()
{
    QFETCH(QList<QByteArray>, challenges);
    QFETCH(QList<QByteArray>, writes);
    ProxySignOn signOn(proxy());
    signOn.beginRequest("GET", "http://sms.example.net/");
    QList<QByteArray> seen;
    // The limit keeps a sign-on that never gives up from hanging the test. It would end with ten
    // writes and fail the comparison instead.
    for (int round = 0; round < 10; ++round) {
        const QByteArray header = signOn.authorization();
        seen << schemeOf(header);
        QList<QByteArray> answer = challenges;
        // A NEGOTIATE message must be met with a CHALLENGE or the handshake could not reach its
        // second message. Anything else, AUTHENTICATE included, gets the full list again, which is
        // the refusal under test.
        if (ntlmType(ntlmMessage(header)) == 1)
            answer = {"NTLM " + ntlmChallenge(targetInfo(false)).toBase64()};
        if (!signOn.challenged(answer))
            break;
    }
    QCOMPARE(seen, writes);
}

void tst_ProxySignOn::noBasicOnceDigestAsked()
{
    ProxySignOn signOn(proxy());
    signOn.beginRequest("GET", "http://sms.example.net/");
    QVERIFY(signOn.challenged({R"(Digest realm="r", nonce="n1")"}));
    QCOMPARE(schemeOf(signOn.authorization()), QByteArray("Digest"));
    // Now it asks for Basic alone: the password stays back.
    QVERIFY(!signOn.challenged({R"(Basic realm="r")"}));
    // The rule outlasts the request: a new one on the same connection still does not give Basic
    // the password after Digest was asked for.
    signOn.beginRequest("GET", "http://sms.example.net/2");
    QVERIFY(!signOn.challenged({R"(Basic realm="r")"}));
}

void tst_ProxySignOn::ntlmThreeLegs_data()
{
    QTest::addColumn<bool>("timestamp");
    QTest::newRow("target info without a time") << false;
    QTest::newRow("target info with the proxy's time") << true;
}

void tst_ProxySignOn::ntlmThreeLegs()
{
    QFETCH(bool, timestamp);
    const ProxyServer p = proxy(QStringLiteral("CORP\\ivan"), QStringLiteral("pw"));
    ProxySignOn signOn(p);
    signOn.beginRequest("CONNECT", "sms.example.net:443");
    QCOMPARE(signOn.authorization(), QByteArray());
    QVERIFY(signOn.challenged({"NTLM", R"(Basic realm="r")"}));

    const QByteArray negotiate = ntlmMessage(signOn.authorization());
    // Signature 8, type 4, flags 4 and two empty 8-byte field descriptors make 32. At this size no
    // domain or workstation name can have been sent before the proxy has identified itself.
    QCOMPARE(negotiate.size(), 32);
    QCOMPARE(negotiate.left(8), QByteArray("NTLMSSP\0", 8));
    QCOMPARE(ntlmType(negotiate), 1u);
    // UNICODE, OEM, REQUEST_TARGET, NTLM, ALWAYS_SIGN, EXTENDED_SESSIONSECURITY, 128, 56.
    QCOMPARE(qFromLittleEndian<quint32>(negotiate.constData() + 12), 0xa0088207u);

    // The same bytes go into the challenge and into the check, so the answer must repeat the
    // target info unchanged.
    const QByteArray info = targetInfo(timestamp);
    QVERIFY(signOn.challenged({"NTLM " + ntlmChallenge(info).toBase64()}));
    const QByteArray authenticate = ntlmMessage(signOn.authorization());
    QVERIFY(ntlmAccepts(authenticate, info, QStringLiteral("ivan"), QStringLiteral("CORP"),
                        QStringLiteral("pw")));
    // Checks the checker: if ntlmAccepts took any password, the line before would prove nothing.
    QVERIFY(!ntlmAccepts(authenticate, info, QStringLiteral("ivan"), QStringLiteral("CORP"),
                         QStringLiteral("wrong")));
    signOn.answered();

    // Signed on: this connection's next requests go bare; a new connection starts its handshake
    // up front.
    signOn.beginRequest("CONNECT", "other.example.net:443");
    QCOMPARE(signOn.authorization(), QByteArray());
    signOn.answered();
    ProxySignOn next(p);
    next.beginRequest("GET", "http://sms.example.net/");
    // The new connection opens with NEGOTIATE, which saves the 407 it would otherwise wait for.
    // The handshake itself cannot be skipped, because NTLM signs on a connection and not a user.
    QCOMPARE(ntlmType(ntlmMessage(next.authorization())), 1u);
}

void tst_ProxySignOn::ntlmBrokenChallenge_data()
{
    QTest::addColumn<QByteArray>("token");
    // A valid message of 90 bytes: the 48-byte header and 42 of target info with a time. Most rows
    // damage one thing in it, so the rest stays correct.
    const QByteArray good = ntlmChallenge(targetInfo(true));
    // Overwrites as many bytes as it is given, so the message keeps its length and the other
    // offsets still hold. It works on a copy and leaves `good` whole for the next row.
    auto patched = [&](int at, const QByteArray& bytes) {
        return QByteArray(good).replace(at, bytes.size(), bytes).toBase64();
    };
    QTest::newRow("not base64") << QByteArray("TlRMTVNTUAACAAAA=A");
    // One byte short of the full server challenge, which occupies bytes 24 to 31.
    QTest::newRow("31 bytes") << good.left(31).toBase64();
    QTest::newRow("another signature") << patched(0, "NTLMSSQ");
    QTest::newRow("type 3") << patched(8, le32(3));
    QTest::newRow("target name beyond the end") << patched(12, le16(4) + le16(4) + le32(200));
    // The offset stays 48, so a length of 100 would end at 148, past the 90 bytes present.
    QTest::newRow("target info beyond the end") << patched(40, le16(100) + le16(100));
    // In 32-bit arithmetic 0xffffffff + 0xffff wraps round to 0xfffe, so the sum comes out smaller
    // than the offset. A bounds check on offset plus length needs a wider type or a subtraction.
    QTest::newRow("target info offset wraps")
        << patched(40, le16(0xffff) + le16(0xffff) + le32(0xffffffff));
    // Byte 50 is the length of the first attribute, CORP. It rises from 8 to 200 while the whole
    // field is 42 bytes, so walking the list has to check every step against the end of the field.
    QTest::newRow("AV pair overruns its field") << patched(48 + 2, le16(200));
    QTest::newRow("no MsvAvEOL") << (good.left(good.size() - 4)).toBase64();
    // A time is eight bytes. Reading eight from a value of four would run into the terminator
    // behind it.
    QTest::newRow("timestamp of four bytes")
        << ntlmChallenge(avPair(7, hex("01020304")) + avPair(0, {})).toBase64();
    QTest::newRow("MsvAvEOL with a length")
        << ntlmChallenge(avPair(2, NtlmCrypto::Unicode(QStringLiteral("CORP"))) +
                         avPair(0, hex("0000")))
               .toBase64();
    QTest::newRow("empty token") << QByteArray("====");
}

void tst_ProxySignOn::ntlmBrokenChallenge()
{
    QFETCH(QByteArray, token);
    ProxySignOn signOn(proxy(QStringLiteral("CORP\\ivan"), QStringLiteral("pw")));
    signOn.beginRequest("GET", "http://sms.example.net/");
    // The handshake is first brought to the point where a CHALLENGE is due, so the refusal below
    // comes from the token and not from a message out of turn.
    QVERIFY(signOn.challenged({"NTLM"}));
    QCOMPARE(ntlmType(ntlmMessage(signOn.authorization())), 1u);
    QVERIFY(!signOn.challenged({"NTLM " + token}));
}

void tst_ProxySignOn::ntlmAcrossReconnect()
{
    ProxySignOn signOn(proxy(QStringLiteral("CORP\\ivan"), QStringLiteral("pw")));
    signOn.beginRequest("GET", "http://sms.example.net/");
    QVERIFY(signOn.challenged({"NTLM"}));
    QCOMPARE(ntlmType(ntlmMessage(signOn.authorization())), 1u);
    const QByteArray type2 = "NTLM " + ntlmChallenge(targetInfo(false)).toBase64();
    QVERIFY(signOn.challenged({type2}));
    // The proxy closed the connection with its CHALLENGE: the handshake starts over, once.
    signOn.reconnected();
    // NEGOTIATE goes out again without waiting for a 407. NTLM belongs to the connection, so the
    // challenge received on the old one is of no use on the new.
    QCOMPARE(ntlmType(ntlmMessage(signOn.authorization())), 1u);
    QVERIFY(signOn.challenged({type2}));
    QCOMPARE(ntlmType(ntlmMessage(signOn.authorization())), 3u);
    signOn.reconnected();
    // The restart is spent, so a second loss of the connection leaves the request bare and the
    // next NTLM offer is turned down. Otherwise a proxy that closes after every answer would keep
    // the handshake going without end.
    QCOMPARE(signOn.authorization(), QByteArray());
    QVERIFY(!signOn.challenged({"NTLM"}));
}

void tst_ProxySignOn::signedOnConnectionChallengedAgain()
{
    ProxySignOn signOn(proxy(QStringLiteral("CORP\\ivan"), QStringLiteral("pw")));
    signOn.beginRequest("GET", "http://sms.example.net/");
    QVERIFY(signOn.challenged({"NTLM"}));
    // The header is taken and dropped, as a connection would take it to write the request. The
    // same is done after the CHALLENGE below, so that answered() follows a complete handshake.
    signOn.authorization();
    QVERIFY(signOn.challenged({"NTLM " + ntlmChallenge(targetInfo(false)).toBase64()}));
    signOn.authorization();
    signOn.answered();
    // Squid asks again when its credentials' time is up: a new handshake on this connection.
    signOn.beginRequest("GET", "http://sms.example.net/2");
    QCOMPARE(signOn.authorization(), QByteArray());
    // A bare NTLM offer after AUTHENTICATE would be a refusal within the same request. Here
    // answered() and beginRequest lie between, so it counts as a fresh demand and is met with
    // NEGOTIATE.
    QVERIFY(signOn.challenged({"NTLM"}));
    QCOMPARE(ntlmType(ntlmMessage(signOn.authorization())), 1u);
}

// No application object is created, so the code under test must work without an event loop. The
// .moc file is included below because the Q_OBJECT class is declared in this source file and not
// in a header.
QTEST_APPLESS_MAIN(tst_ProxySignOn)
#include "tst_ProxySignOn.moc"
