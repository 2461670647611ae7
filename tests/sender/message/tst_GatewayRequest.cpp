/*
 * Data-driven tests that pin, byte for byte, the addresses and form bodies BuildGatewayRequest
 * makes for codes 1 to 6, the escaping done by FormEncode, and the codes and numbers that must
 * yield no request. Expected values are written out as literals instead of being computed by the
 * code under test. The clock and the six hosts are passed in as arguments, so the bodies that
 * carry a date stay reproducible.
 */
#include <QTest>

#include "message/GatewayRequest.h"

class tst_GatewayRequest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs a slot ending in _data by itself before its namesake, then calls the namesake
    // once per row. QFETCH finds columns by name, so its variable names and types must match the
    // addColumn calls.
    void formEncode_data();
    void formEncode();
    void bodies_data();
    void bodies();
    void gatewayAddress_data();
    void gatewayAddress();
    void noRequest_data();
    void noRequest();
};

// Code n is sent to entry n - 1: code 1 to h1.test, code 6 to h6.test:18086. The names all differ,
// so picking the wrong entry shows up in the expected address.
static const std::array<QString, 6> Hosts{
    QStringLiteral("h1.test"), QStringLiteral("h2.test:8081"), QStringLiteral("h3.test"),
    QStringLiteral("h4.test"), QStringLiteral("h5.test"),      QStringLiteral("h6.test:18086"),
};

void tst_GatewayRequest::formEncode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("empty") << "" << QByteArray("");
    QTest::newRow("letters and digits") << "abcXYZ0189" << QByteArray("abcXYZ0189");
    // Besides letters and digits, these four marks stay as they are. QUrl::toPercentEncoding would
    // differ here: by default it escapes the asterisk and keeps the tilde, which the punctuation
    // row below expects as %7E.
    QTest::newRow("unreserved marks") << "*-._" << QByteArray("*-._");
    // Each space becomes its own plus sign, so a literal plus has to be escaped as %2B, as the
    // next row expects.
    QTest::newRow("space") << "a b  c" << QByteArray("a+b++c");
    QTest::newRow("field separators") << "& = + % #" << QByteArray("%26+%3D+%2B+%25+%23");
    QTest::newRow("other punctuation")
        << "~'!()/?:@,;\"<>" << QByteArray("%7E%27%21%28%29%2F%3F%3A%40%2C%3B%22%3C%3E");
    // Carriage return and line feed are escaped one by one, with no line-end conversion.
    QTest::newRow("control characters") << "\t\r\n\x7f" << QByteArray("%09%0D%0A%7F");
    // Escapes are made per UTF-8 byte, in upper-case hex: two for the Cyrillic letter, three for
    // the euro sign.
    QTest::newRow("non-ASCII as UTF-8") << QString::fromUtf8("я€") << QByteArray("%D1%8F%E2%82%AC");
}

void tst_GatewayRequest::formEncode()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, encoded);
    QCOMPARE(FormEncode(text), encoded);
}

void tst_GatewayRequest::bodies_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("digits");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("body");

    const QDateTime ordinary(QDate(2024, 3, 15), QTime(14, 30));
    // These two lengths lie on either side of the point where code 1 changes the colour of its
    // character count.
    const QString seventy(70, u'a');
    const QString seventyOne(71, u'a');

    // The ten digits get a 7 in front and are handled as text, so the tail 0045 keeps its zeros.
    // The chars field is the escaped form of <font color='green'>6</font>, where 6 is the length
    // of "Privet".
    QTest::newRow("1 SMARTS, tail with leading zeros")
        << 1 << "9171230045"
        << "Privet" << ordinary << QByteArray("http://h1.test/send_sms/")
        << QByteArray("object=smssender&mode=send_sms&phone=79171230045&sendtext=Privet"
                      "&chars=%3Cfont+color%3D%27green%27%3E6%3C%2Ffont%3E&x=41&y=9");
    QTest::newRow("1 SMARTS, 70 characters stay green")
        << 1 << "9171234567" << seventy << ordinary << QByteArray("http://h1.test/send_sms/")
        << "object=smssender&mode=send_sms&phone=79171234567&sendtext=" + seventy.toLatin1() +
               "&chars=%3Cfont+color%3D%27green%27%3E70%3C%2Ffont%3E&x=41&y=9";
    // One character more than the row above changes green to #F09100, whose hash sign must itself
    // be escaped as %23.
    QTest::newRow("1 SMARTS, 71 characters turn orange")
        << 1 << "9171234567" << seventyOne << ordinary << QByteArray("http://h1.test/send_sms/")
        << "object=smssender&mode=send_sms&phone=79171234567&sendtext=" + seventyOne.toLatin1() +
               "&chars=%3Cfont+color%3D%27%23F09100%27%3E71%3C%2Ffont%3E&x=41&y=9";
    // An empty text is no reason to refuse: the field is sent empty and the count is 0.
    QTest::newRow("1 SMARTS, empty message")
        << 1 << "9171234567"
        << "" << ordinary << QByteArray("http://h1.test/send_sms/")
        << QByteArray("object=smssender&mode=send_sms&phone=79171234567&sendtext="
                      "&chars=%3Cfont+color%3D%27green%27%3E0%3C%2Ffont%3E&x=41&y=9");
    // The text has 9 characters but takes 19 once escaped; the count must be 9.
    QTest::newRow("1 SMARTS, length counted before encoding")
        << 1 << "9171234567"
        << "& = + % #" << ordinary << QByteArray("http://h1.test/send_sms/")
        << QByteArray("object=smssender&mode=send_sms&phone=79171234567"
                      "&sendtext=%26+%3D+%2B+%25+%23"
                      "&chars=%3Cfont+color%3D%27green%27%3E9%3C%2Ffont%3E&x=41&y=9");

    QTest::newRow("2 MegaFon") << 2 << "9270000001"
                               << "Privet, kak dela?" << ordinary
                               << QByteArray("http://h2.test:8081/sms/")
                               << QByteArray("flash=0&value=1&Addr=79270000001"
                                             "&smbody=Privet%2C+kak+dela%3F&Ok.x=6&Ok.y=9");
    QTest::newRow("2 MegaFon, empty message")
        << 2 << "9271234567"
        << "" << ordinary << QByteArray("http://h2.test:8081/sms/")
        << QByteArray("flash=0&value=1&Addr=79271234567&smbody=&Ok.x=6&Ok.y=9");

    // The body carries the date one day after "now" at the same time, so day, month and year must
    // all come from the shifted date: 31 December 2005 gives 1, 1 and 2006. Numbers are not
    // padded: 09:05 is sent as 9 and 5.
    QTest::newRow("3 MTS, 09:05 on 31 December 2005")
        << 3 << "9171230045"
        << "Hi there" << QDateTime(QDate(2005, 12, 31), QTime(9, 5))
        << QByteArray("http://h3.test/sms/cgi.exe?function=sms_send")
        << QByteArray("MMObjectType=0&MMObjectID=&To=79171230045&Msg=Hi+there&count=8"
                      "&Hour=9&Min=5&Day=1&Mon=1&Year=2006&Lang=2");
    // The count is again that of the raw text: "a&b=c" has 5 characters, its escaped form 9.
    QTest::newRow("3 MTS, ordinary day")
        << 3 << "9179876543"
        << "a&b=c" << ordinary << QByteArray("http://h3.test/sms/cgi.exe?function=sms_send")
        << QByteArray("MMObjectType=0&MMObjectID=&To=79179876543&Msg=a%26b%3Dc&count=5"
                      "&Hour=14&Min=30&Day=16&Mon=3&Year=2024&Lang=2");
    // The day after 28 February 2024 is the 29th, so the shift has to follow the calendar.
    QTest::newRow("5 MTS, 23:59 before a leap day")
        << 5 << "9170000000"
        << "x" << QDateTime(QDate(2024, 2, 28), QTime(23, 59))
        << QByteArray("http://h5.test/sms/cgi.exe?function=sms_send")
        << QByteArray("MMObjectType=0&MMObjectID=&To=79170000000&Msg=x&count=1"
                      "&Hour=23&Min=59&Day=29&Mon=2&Year=2024&Lang=2");
    // Midnight is sent as 0 and 0, and 31 March rolls over to 1 April.
    QTest::newRow("6 MTS, empty message at midnight")
        << 6 << "9001000009"
        << "" << QDateTime(QDate(2024, 3, 31), QTime(0, 0))
        << QByteArray("http://h6.test:18086/cgi-bin/cgi.exe?function=sms_send")
        << QByteArray("MMObjectType=0&MMObjectID=&To=79001000009&Msg=&count=0"
                      "&Hour=0&Min=0&Day=1&Mon=4&Year=2024&Lang=2");

    // The number is sent in two fields: 7 plus the first three digits, then the other seven as
    // text, so 0000045 keeps its zeros. The last field is what remains of 160 characters: 160 - 6
    // = 154.
    QTest::newRow("4 Tele2, prefix and seven digits with leading zeros")
        << 4 << "9020000045"
        << "Privet" << ordinary << QByteArray("http://h4.test/cgi-bin/sms33.cgi")
        << QByteArray("Prefix=7902&phone=0000045&message=Privet&remainchars=154");
    QTest::newRow("4 Tele2, empty message")
        << 4 << "9021234567"
        << "" << ordinary << QByteArray("http://h4.test/cgi-bin/sms33.cgi")
        << QByteArray("Prefix=7902&phone=1234567&message=&remainchars=160");
    QTest::newRow("4 Tele2, full 160 characters")
        << 4 << "9021234567" << QString(160, u'z') << ordinary
        << QByteArray("http://h4.test/cgi-bin/sms33.cgi")
        << "Prefix=7902&phone=1234567&message=" + QByteArray(160, 'z') + "&remainchars=0";
    // 19 raw characters leave 141, however long the escaped text is.
    QTest::newRow("4 Tele2, separators in the text")
        << 4 << "9021234567"
        << "& = + % # and space" << ordinary << QByteArray("http://h4.test/cgi-bin/sms33.cgi")
        << QByteArray("Prefix=7902&phone=1234567&message=%26+%3D+%2B+%25+%23+and+space"
                      "&remainchars=141");
}

void tst_GatewayRequest::bodies()
{
    QFETCH(int, code);
    QFETCH(QString, digits);
    QFETCH(QString, text);
    QFETCH(QDateTime, now);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, body);

    const auto request = BuildGatewayRequest(code, digits, text, now, Hosts);
    // QVERIFY returns from the test on failure, so the request is not dereferenced when there is
    // none.
    QVERIFY(request.has_value());
    QCOMPARE(request->url.toEncoded(), url);
    QCOMPARE(request->body, body);
}

void tst_GatewayRequest::gatewayAddress_data()
{
    QTest::addColumn<QString>("host"); // the built-in setting
    QTest::addColumn<QString>("url");  // of code 3's form

    const QString path = QStringLiteral("/sms/cgi.exe?function=sms_send");
    QTest::newRow("bare host is http") << "sms.example.net"
                                       << "http://sms.example.net" + path;
    QTest::newRow("host and port") << "127.0.0.1:18083"
                                   << "http://127.0.0.1:18083" + path;
    QTest::newRow("https as written") << "https://sms.example.net"
                                      << "https://sms.example.net" + path;
    QTest::newRow("https with port") << "https://localhost:8443"
                                     << "https://localhost:8443" + path;
    QTest::newRow("http as written") << "http://sms.example.net:81"
                                     << "http://sms.example.net:81" + path;
    // The slash that ends the setting must not be doubled by the one that starts the path.
    QTest::newRow("trailing slash") << "https://sms.example.net/"
                                    << "https://sms.example.net" + path;
}

void tst_GatewayRequest::gatewayAddress()
{
    QFETCH(QString, host);
    QFETCH(QString, url);
    std::array<QString, 6> hosts;
    // The same host in all six entries makes the result independent of which one the code picks.
    // The current time is good enough here, as only the address is compared.
    hosts.fill(host);
    const auto request =
        BuildGatewayRequest(3, u"9171234567", u"x", QDateTime::currentDateTime(), hosts);
    QVERIFY(request);
    QCOMPARE(request->url.toString(), url);
}

void tst_GatewayRequest::noRequest_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("digits");

    QTest::newRow("code 0, not served") << 0 << "9171234567";
    QTest::newRow("code 7") << 7 << "9171234567";
    QTest::newRow("negative code") << -1 << "9171234567";
    QTest::newRow("nine digits") << 1 << "917123456";
    QTest::newRow("eleven digits") << 2 << "91712345678";
    // Exactly ten characters, so a length check alone would let it through, and "&a=45" would then
    // become a form field of its own.
    QTest::newRow("separator among the digits") << 3 << "91712&a=45";
    // The last character counts as a digit for QChar::isDigit, so the check has to accept 0 to 9
    // only.
    QTest::newRow("non-ASCII digit") << 4 << QString::fromUtf8("917123456٣");
}

void tst_GatewayRequest::noRequest()
{
    QFETCH(int, code);
    QFETCH(QString, digits);
    QVERIFY(!BuildGatewayRequest(code, digits, u"text", QDateTime::currentDateTime(), Hosts));
}

// Runs the tests without creating an application object, so the code under test must work without
// one. The moc include after it is needed because a Q_OBJECT class is defined in this .cpp.
QTEST_APPLESS_MAIN(tst_GatewayRequest)
#include "tst_GatewayRequest.moc"
