// quillbox-standin: the home site and the six web-SMS gateways on 127.0.0.1, for a demo
// of Quillbox without the outside world. Every message that reaches a gateway is printed
// on one line: network, number and text; so is every usage ping.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTime>
#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "DnsResponder.h"
#include "ForwardProxy.h"
#include "LatencyRelay.h"
#include "LoopbackHttpServer.h"

namespace {

// What printMessage needs to read one gateway's form: the display name, the path a request is
// expected on, and the names of the fields that carry the number and the text. The field names are
// compared byte for byte with the undecoded body, so their case matters.
struct Gateway {
    const char* network;
    const char* path;
    const char* numberField;
    const char* textField;
};

// Index = operator code - 1. Codes 3 and 5 share a path, so each gateway has a port of its own.
constexpr std::array<Gateway, 6> Gateways{{
    {"SMARTS", "/send_sms/", "phone", "sendtext"},
    {"MegaFon", "/sms/", "Addr", "smbody"},
    {"MTS", "/sms/cgi.exe", "To", "Msg"},
    {"Tele2", "/cgi-bin/sms33.cgi", "phone", "message"},
    {"MTS (регион 2)", "/sms/cgi.exe", "To", "Msg"},
    {"MTS (регион 3)", "/cgi-bin/cgi.exe", "To", "Msg"},
}};

// A connected socket pair that carries a signal into the event loop: onSignal writes to [1], and
// the notifier in main reads [0].
int signalPipe[2] = {-1, -1};
// With --latency each line carries the time, so the round trips of a send can be counted.
bool timeStamps = false;

// Runs in signal context, where Qt and stdio calls are not allowed but write() is. The byte's
// value means nothing; its arrival wakes the notifier, which quits the application from the event
// loop.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

void printLine(const QString& line)
{
    if (timeStamps)
        std::fputs(QTime::currentTime().toString(u"HH:mm:ss.zzz ").toUtf8().constData(), stdout);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // stdout is fully buffered when it goes to a file or a pipe; without the flush a line would
    // show up long after its request.
    std::fflush(stdout);
}

// application/x-www-form-urlencoded to text: "+" is a space, %XX a byte of UTF-8.
QString formDecode(QByteArray value)
{
    // The order matters: a real plus sign comes as %2B and must not turn into a space. "a%2Bb+c"
    // becomes "a b c" if the steps are swapped, but "a+b c" this way.
    value.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
}

// Returns the first matching field still encoded, for formDecode to finish. Splitting comes before
// decoding so that a %26 inside a value does not look like a separator. A missing field and an
// empty one both give an empty result.
QByteArray formField(const QByteArray& body, QByteArrayView name)
{
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        // A pair without "=" is skipped. The value runs from the first "=" to the end of the pair,
        // so a further "=" stays in it.
        if (eq >= 0 && QByteArrayView(pair).first(eq) == name)
            return pair.mid(eq + 1);
    }
    return {};
}

// Prints what one gateway received. `code` must be 1 to 6, as it indexes Gateways without a check;
// main's loop keeps to that range.
void printMessage(int code, const LoopbackHttpServer::Request& request)
{
    const Gateway& gateway = Gateways[code - 1];
    if (request.method != "POST") {
        printLine(QStringLiteral("%1: запрос %2 %3 без сообщения")
                      .arg(QString::fromUtf8(gateway.network), QString::fromLatin1(request.method),
                           QString::fromLatin1(request.target)));
        return;
    }
    QString number = formDecode(formField(request.body, gateway.numberField));
    // For example, a Prefix of "7900" and a phone of "1234567" print as +79001234567.
    if (code == 4) // Tele2 takes the number as "7" and three digits, then the other seven
        number = formDecode(formField(request.body, "Prefix")) + number;
    const QString text = formDecode(formField(request.body, gateway.textField));
    // The three strings go into one arg() call, which fills the places in a single pass; in
    // chained calls a "%2" typed in a message would be taken for a place to fill.
    QString line =
        QStringLiteral("%1 +%2: %3").arg(QString::fromUtf8(gateway.network), number, text);
    // The gateways are given just a default answer, with none tied to a path, so a wrong path is
    // noted at the end of the line and does not change the reply.
    if (request.path() != gateway.path)
        line += QStringLiteral("  (неожиданный путь %1)").arg(QString::fromLatin1(request.target));
    printLine(line);
}

} // namespace

// Checks the options, prepares the signal handling, opens the home site, the gateways and the
// optional proxy and DNS server, and then runs the event loop. A value rejected here ends the
// program with 2, and a failed socket pair, certificate or port with 1. The servers are locals of
// main, so they live until the loop has ended.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillbox-standin"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Домашний сайт и шесть шлюзов web-SMS на 127.0.0.1 для показа Quillbox."));
    parser.addHelpOption();
    const QCommandLineOption homePort(QStringLiteral("home-port"),
                                      QStringLiteral("Порт домашнего сайта."),
                                      QStringLiteral("порт"), QStringLiteral("18080"));
    // With the default the six gateways listen on 18081 to 18086, right after the home site's
    // default port.
    const QCommandLineOption gatewayPort(
        QStringLiteral("gateway-port"),
        QStringLiteral("Порт первого шлюза; шлюз N слушает порт + N - 1."), QStringLiteral("порт"),
        QStringLiteral("18081"));
    const QCommandLineOption status(QStringLiteral("status"), QStringLiteral("Код ответа шлюзов."),
                                    QStringLiteral("код"), QStringLiteral("200"));
    const QCommandLineOption delay(QStringLiteral("delay"),
                                   QStringLiteral("Задержка ответа шлюзов, мс."),
                                   QStringLiteral("мс"), QStringLiteral("0"));
    const QCommandLineOption drop(QStringLiteral("drop"),
                                  QStringLiteral("Шлюзы разрывают соединение, не ответив."));
    const QCommandLineOption versionText(QStringLiteral("version-text"),
                                         QStringLiteral("Текст версии на домашнем сайте."),
                                         QStringLiteral("текст"), QStringLiteral("4.0.0"));
    const QCommandLineOption versionDelay(QStringLiteral("version-delay"),
                                          QStringLiteral("Задержка ответа с текстом версии, мс."),
                                          QStringLiteral("мс"), QStringLiteral("0"));
    const QCommandLineOption refuseVersion(
        QStringLiteral("refuse-version"),
        QStringLiteral("Текст версии не называет 4.0.0: отправка запрещена."));
    const QCommandLineOption tls(
        QStringLiteral("tls"),
        QStringLiteral(
            "Все серверы отвечают по https с тестовым сертификатом (certs/server.crt)."));
    // This and --key are read by listenOn when --tls is set; without it they have no effect.
    const QCommandLineOption certificate(
        QStringLiteral("cert"), QStringLiteral("Сертификат сервера для --tls (PEM)."),
        QStringLiteral("файл"), LoopbackHttpServer::testCertificate(QStringLiteral("server.crt")));
    const QCommandLineOption key(
        QStringLiteral("key"), QStringLiteral("Закрытый ключ сертификата для --tls (PEM)."),
        QStringLiteral("файл"), LoopbackHttpServer::testCertificate(QStringLiteral("server.key")));
    // Misbehaving servers, for the version text ("version") or the gateways ("gateway").
    const QCommandLineOption endless(
        QStringLiteral("endless"),
        QStringLiteral("Ответ без конца (version или gateway): тело повторяется, пока клиент "
                       "читает; не дольше 3 минут."),
        QStringLiteral("кто"));
    const QCommandLineOption endlessHead(
        QStringLiteral("endless-head"),
        QStringLiteral("Заголовки ответа без конца (version или gateway), строка за строкой, пока "
                       "клиент читает; не дольше 3 минут."),
        QStringLiteral("кто"));
    const QCommandLineOption tinyChunks(
        QStringLiteral("tiny-chunks"),
        QStringLiteral("Тело без конца из фрагментов по одному байту (version или gateway), пока "
                       "клиент читает; не дольше 3 минут."),
        QStringLiteral("кто"));
    const QCommandLineOption trickleHead(
        QStringLiteral("trickle-head"),
        QStringLiteral("Заголовки ответа по байту в 2 с (version или gateway); не дольше 3 минут."),
        QStringLiteral("кто"));
    const QCommandLineOption trickleBody(
        QStringLiteral("trickle-body"),
        QStringLiteral("Заголовки сразу, тело по байту в 2 с (version или gateway); не дольше 3 "
                       "минут."),
        QStringLiteral("кто"));
    const QCommandLineOption gzipBomb(
        QStringLiteral("gzip-bomb"),
        QStringLiteral("Ответ, сжатый gzip без спроса (version, gateway или ping): около 1 МиБ, "
                       "а распакованный — 1 ГиБ нулей после обычного текста."),
        QStringLiteral("кто"));
    const QCommandLineOption earlyHints(
        QStringLiteral("early-hints"),
        QStringLiteral("Перед ответом — промежуточный «103 Early Hints» (version, gateway или "
                       "ping)."),
        QStringLiteral("кто"));
    // Qt sends nothing for 127.0.0.1 or localhost through a proxy: to try one, build with
    // hosts under a name only this proxy knows (it takes every name for 127.0.0.1).
    const QCommandLineOption proxyPort(
        QStringLiteral("proxy-port"),
        QStringLiteral("Ещё и прокси-сервер на этом порту: любое имя в запросе — это 127.0.0.1."),
        QStringLiteral("порт"));
    // Run in a network namespace whose resolv.conf names 127.0.0.1 (see the README): a name's
    // AAAA question lost, as behind a home router that drops them.
    const QCommandLineOption dns(
        QStringLiteral("dns"),
        QStringLiteral("Ещё и DNS-сервер на 127.0.0.1:53: любое имя — это 127.0.0.1, вопросы "
                       "AAAA остаются без ответа."));
    const QCommandLineOption latency(
        QStringLiteral("latency"),
        QStringLiteral("Серверы как бы далеко: каждый байт задерживается на мс в каждую сторону, "
                       "первый байт нового соединения ещё на 2×мс."),
        QStringLiteral("мс"), QStringLiteral("0"));
    parser.addOptions({homePort,     gatewayPort,   status,      delay,       drop,     versionText,
                       versionDelay, refuseVersion, tls,         certificate, key,      endless,
                       endlessHead,  tinyChunks,    trickleHead, trickleBody, gzipBomb, earlyHints,
                       proxyPort,    latency,       dns});
    // Handles --help and unknown options itself by ending the process, so the code below sees a
    // command line that parsed. Values can be read from here on.
    parser.process(app);

    // Reads an option as a whole number within min and max, both included. Text that is not a
    // number, an empty value included, is rejected like one out of range. It does not return then:
    // std::exit ends the process without unwinding main's locals. Defaults pass through the same
    // check.
    auto number = [&](const QCommandLineOption& option, int min, int max) {
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < min || value > max) {
            std::fprintf(stderr, "%s\n",
                         QStringLiteral("Недопустимое значение --%1: %2 (допустимо от %3 до %4)")
                             .arg(option.names().constFirst(), parser.value(option))
                             .arg(min)
                             .arg(max)
                             .toUtf8()
                             .constData());
            std::exit(2);
        }
        return value;
    };
    const int home = number(homePort, 1, 65535);
    // Leaves room for the other five gateways: a first port of 65530 puts the sixth on 65535.
    const int firstGateway = number(gatewayPort, 1, 65535 - 5);
    const int gatewayStatus = number(status, 100, 599);
    const int delayMs = number(delay, 0, 600000);
    const int versionDelayMs = number(versionDelay, 0, 600000);
    using Misbehaviour = LoopbackHttpServer::Misbehaviour;
    Misbehaviour versionMisbehaviour = Misbehaviour::None;
    Misbehaviour gatewayMisbehaviour = Misbehaviour::None;
    Misbehaviour pingMisbehaviour = Misbehaviour::None;
    // The table's order decides when one target is named under several options: the later row
    // overwrites the earlier, so --endless version with --gzip-bomb version gives the gzip answer,
    // whichever was typed first. The pairs hold pointers so that an option can be recognised by
    // its address below.
    for (const auto& [option, misbehaviour] : {std::pair{&endless, Misbehaviour::Endless},
                                               std::pair{&endlessHead, Misbehaviour::EndlessHead},
                                               std::pair{&tinyChunks, Misbehaviour::TinyChunks},
                                               std::pair{&trickleHead, Misbehaviour::TrickleHead},
                                               std::pair{&trickleBody, Misbehaviour::TrickleBody},
                                               std::pair{&gzipBomb, Misbehaviour::GzipBomb}}) {
        const bool pingToo = option == &gzipBomb;
        // values() returns repeated uses too, so --endless version --endless gateway sets both
        // targets.
        for (const QString& who : parser.values(*option)) {
            if (who == u"version") {
                versionMisbehaviour = misbehaviour;
            } else if (who == u"gateway") {
                gatewayMisbehaviour = misbehaviour;
            } else if (pingToo && who == u"ping") {
                pingMisbehaviour = misbehaviour;
            } else {
                std::fprintf(stderr, "%s\n",
                             QStringLiteral("Недопустимое значение --%1: %2 (%3)")
                                 .arg(option->names().constFirst(), who,
                                      pingToo ? QStringLiteral("version, gateway или ping")
                                              : QStringLiteral("version или gateway"))
                                 .toUtf8()
                                 .constData());
                return 2;
            }
        }
    }
    // Kept apart from the misbehaviours because it fills another field of the answer: a target can
    // have both an interim response and a misbehaviour.
    QStringList hinted;
    for (const QString& who : parser.values(earlyHints)) {
        if (who != u"version" && who != u"gateway" && who != u"ping") {
            std::fprintf(stderr, "%s\n",
                         QStringLiteral("Недопустимое значение --early-hints: %1 (version, gateway "
                                        "или ping)")
                             .arg(who)
                             .toUtf8()
                             .constData());
            return 2;
        }
        hinted.append(who);
    }
    // A complete response head of its own, ended by its blank line; the final answer's status line
    // has to follow it directly.
    const QByteArray hints =
        "HTTP/1.1 103 Early Hints\r\nLink: </quillbox.css>; rel=preload\r\n\r\n";
    const int latencyMs = number(latency, 0, 60000);
    // Set before the first printLine, so the whole output has one format.
    timeStamps = latencyMs > 0;

    // The pair must exist before the handlers are installed, or an early signal would write to
    // descriptor -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("socketpair");
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        // Takes the byte out, since the notifier fires again as long as something is left to read.
        // A signal that comes before exec() is not lost: its byte waits in the socket until the
        // loop starts.
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by the handler are resumed where the system can do so, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    const bool useTls = parser.isSet(tls);
    // Opens one server on the given port and returns whether it worked; on failure it has already
    // printed the reason, so callers just return 1. It reads the parser, useTls and latencyMs by
    // reference and therefore must not outlive main.
    auto listenOn = [&](LoopbackHttpServer& server, int port, const QString& what) {
        // The certificate is loaded before the server listens, and once for each server.
        if (useTls && !server.useTls(parser.value(certificate), parser.value(key))) {
            std::fprintf(stderr, "%s\n",
                         QStringLiteral("Не удалось прочитать сертификат %1 или ключ %2")
                             .arg(parser.value(certificate), parser.value(key))
                             .toUtf8()
                             .constData());
            return false;
        }
        QString error;
        if (latencyMs > 0) {
            // The server takes a free port; the relay in front of it takes the given one.
            if (!server.listen()) {
                error = server.errorString();
            } else {
                // The server's own port is known only after its listen() has succeeded, so the
                // relay is made here. The application owns it, which keeps it alive after this
                // lambda returns.
                auto* relay = new LatencyRelay(server.port(), latencyMs, &app);
                if (relay->listen(static_cast<quint16>(port))) {
                    // `port` is captured by value because the slot runs long after this call has
                    // ended.
                    QObject::connect(relay, &LatencyRelay::connectionAccepted, [port](int count) {
                        printLine(QStringLiteral("Новое соединение с портом %1 (всего %2)")
                                      .arg(port)
                                      .arg(count));
                    });
                    return true;
                }
                error = relay->errorString();
            }
        } else if (server.listen(static_cast<quint16>(port))) {
            return true;
        } else {
            error = server.errorString();
        }
        std::fprintf(stderr, "%s\n",
                     QStringLiteral("Не удалось открыть порт %1 (%2): %3")
                         .arg(port)
                         .arg(what, error)
                         .toUtf8()
                         .constData());
        return false;
    };

    // Knows two paths, the version text and the usage page, and answers 404 elsewhere.
    LoopbackHttpServer homeSite;
    LoopbackHttpServer::Answer notFound;
    notFound.status = 404;
    notFound.body = "<html><body>Not Found</body></html>";
    homeSite.setDefaultAnswer(notFound);
    LoopbackHttpServer::Answer version;
    version.headers = {{"Content-Type", "text/plain"}};
    // --refuse-version wins over --version-text when both are given.
    version.body =
        parser.isSet(refuseVersion) ? QByteArray("3.9.9") : parser.value(versionText).toUtf8();
    version.delayMs = versionDelayMs;
    version.misbehaviour = versionMisbehaviour;
    if (hinted.contains(u"version"))
        version.interim = hints;
    homeSite.setAnswer("/quillbox/version.txt", version);
    LoopbackHttpServer::Answer usagePage;
    usagePage.headers = {{"Content-Type", "text/html"}};
    usagePage.body = "<html><body></body></html>";
    usagePage.misbehaviour = pingMisbehaviour;
    if (hinted.contains(u"ping"))
        usagePage.interim = hints;
    homeSite.setAnswer("/quillbox/hiddenpage.htm", usagePage);
    // Requests for other paths get their 404 without a printed line.
    QObject::connect(&homeSite, &LoopbackHttpServer::requestReceived,
                     [](const LoopbackHttpServer::Request& request) {
                         if (request.path() == "/quillbox/hiddenpage.htm")
                             printLine(QStringLiteral("Пинг: запрошена страница использования"));
                         else if (request.path() == "/quillbox/version.txt")
                             printLine(QStringLiteral("Запрошен текст версии"));
                     });
    if (!listenOn(homeSite, home, QStringLiteral("домашний сайт")))
        return 1;

    // Held by pointer because a QObject can be neither copied nor moved; the array starts empty
    // and the loop below fills it.
    std::array<std::unique_ptr<LoopbackHttpServer>, 6> gateways;
    // One answer serves all six gateways, so --status, --delay, --drop and the misbehaviour cannot
    // differ between them.
    LoopbackHttpServer::Answer gatewayAnswer;
    gatewayAnswer.status = gatewayStatus;
    gatewayAnswer.headers = {{"Content-Type", "text/html"}};
    gatewayAnswer.body = "<html><body>Сообщение принято</body></html>";
    gatewayAnswer.delayMs = delayMs;
    gatewayAnswer.drop = parser.isSet(drop);
    gatewayAnswer.misbehaviour = gatewayMisbehaviour;
    if (hinted.contains(u"gateway"))
        gatewayAnswer.interim = hints;
    // Packing the gigabyte takes seconds: done before anyone asks, so the answer goes at once.
    for (const LoopbackHttpServer::Answer* packed : {&version, &usagePage, &gatewayAnswer}) {
        // Called for its effect, with the result ignored. It is given the very body that the
        // answer will carry, so it must come after the bodies are set.
        if (packed->misbehaviour == Misbehaviour::GzipBomb)
            LoopbackHttpServer::gzipBomb(packed->body);
    }
    // The operator code gives both the port and the table row: code 4 is Gateways[3] and, by
    // default, port 18084. The slot captures the code by value, as the loop variable is gone when
    // requests arrive.
    for (int code = 1; code <= 6; ++code) {
        auto& server = gateways[code - 1];
        server = std::make_unique<LoopbackHttpServer>();
        server->setDefaultAnswer(gatewayAnswer);
        QObject::connect(
            server.get(), &LoopbackHttpServer::requestReceived,
            [code](const LoopbackHttpServer::Request& request) { printMessage(code, request); });
        if (!listenOn(*server, firstGateway + code - 1,
                      QString::fromUtf8(Gateways[code - 1].network)))
            return 1;
    }

    // Declared outside the condition so that it is still alive during exec(); without the option
    // it never listens.
    ForwardProxy proxy;
    if (parser.isSet(proxyPort)) {
        // Checked here and not with the other ports because the option has no default: when it is
        // absent, number() would reject the empty value and end the program.
        const int port = number(proxyPort, 1, 65535);
        if (!proxy.listen(static_cast<quint16>(port))) {
            std::fprintf(stderr, "%s\n",
                         QStringLiteral("Не удалось открыть порт %1 (прокси-сервер)")
                             .arg(port)
                             .toUtf8()
                             .constData());
            return 1;
        }
        // Connecting after listen() misses nothing, since requests are handled in the event loop,
        // which is not running yet.
        QObject::connect(&proxy, &ForwardProxy::requestSeen,
                         [](const QString& line) { printLine(QStringLiteral("Прокси: ") + line); });
        printLine(QStringLiteral("Прокси-сервер: %1").arg(proxy.url()));
    }

    DnsResponder nameServer;
    if (parser.isSet(dns)) {
        // Ports below 1024 are normally reserved for privileged processes on Linux, so this can
        // fail for an ordinary user even when port 53 is free.
        if (!nameServer.listen()) {
            std::fprintf(stderr, "%s\n",
                         QStringLiteral("Не удалось открыть порт 53 на 127.0.0.1 (DNS-сервер)")
                             .toUtf8()
                             .constData());
            return 1;
        }
        DnsResponder::Answer loopback;
        loopback.addresses = {QHostAddress(QHostAddress::LocalHost)};
        nameServer.setDefaultAnswer(DnsResponder::A, loopback);
        // A dropped question differs from an empty answer: the client hears nothing and has to
        // wait for its own timeout.
        DnsResponder::Answer lost;
        lost.dropped = true;
        nameServer.setDefaultAnswer(DnsResponder::AAAA, lost);
        QObject::connect(
            &nameServer, &DnsResponder::asked, [](const QString& name, int family, bool answered) {
                // Question types other than A and AAAA are printed by their number.
                printLine(QStringLiteral("DNS: %1 %2%3")
                              .arg(family == DnsResponder::A      ? QStringLiteral("A")
                                   : family == DnsResponder::AAAA ? QStringLiteral("AAAA")
                                                                  : QString::number(family),
                                   name, answered ? QString() : QStringLiteral(" — без ответа")));
            });
        printLine(QStringLiteral("DNS-сервер: 127.0.0.1:53"));
    }

    // Printed last, so a script that waits for this line knows that the requested ports are open.
    // With --latency the ports named are those of the relays.
    printLine(
        QStringLiteral("Домашний сайт: %1://127.0.0.1:%2, шлюзы: порты %3-%4. Ctrl+C — выход.")
            .arg(useTls ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(home)
            .arg(firstGateway)
            .arg(firstGateway + 5));
    // Blocks until the signal notifier calls quit(), which makes the result 0. The socket pair is
    // closed only afterwards, because the notifier watches it while the loop runs.
    const int rc = app.exec();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    return rc;
}
