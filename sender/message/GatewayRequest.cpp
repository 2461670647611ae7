#include "message/GatewayRequest.h"

#include <algorithm>

QByteArray FormEncode(QStringView text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            u == '*' || u == '-' || u == '.' || u == '_') {
            out += c;
        } else if (u == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
    }
    return out;
}

QString GatewayRoot(const QString& host)
{
    QString root = host.trimmed();
    while (root.endsWith(u'/'))
        root.chop(1);
    // A host written with its scheme is taken as written; a bare one is plain http.
    if (!root.contains(QStringLiteral("://")))
        root.prepend(QStringLiteral("http://"));
    return root;
}

namespace {

QByteArray number(qint64 n)
{
    return QByteArray::number(n);
}

// The path and query of each gateway, by operator code.
constexpr const char* GatewayPaths[6] = {
    "/send_sms/",
    "/sms/",
    "/sms/cgi.exe?function=sms_send",
    "/cgi-bin/sms33.cgi",
    "/sms/cgi.exe?function=sms_send",
    "/cgi-bin/cgi.exe?function=sms_send",
};

} // namespace

std::optional<GatewayRequest> BuildGatewayRequest(int code, QStringView digits, QStringView text,
                                                  const QDateTime& now,
                                                  const std::array<QString, 6>& gatewayHosts)
{
    if (code < 1 || code > 6)
        return std::nullopt;
    // The number goes into the body as it stands, so it must be exactly the ten digits.
    if (digits.size() != 10 ||
        !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;

    const QByteArray phone = digits.toLatin1();
    const QByteArray message = FormEncode(text);
    // The length the gateways check is that of the text itself, not of its encoding.
    const qsizetype length = text.size();

    GatewayRequest request;
    request.url = QUrl(GatewayRoot(gatewayHosts[code - 1]) + QLatin1String(GatewayPaths[code - 1]));

    QByteArray& b = request.body;
    switch (code) {
    case 1:
        b = "object=smssender&mode=send_sms&phone=7" + phone + "&sendtext=" + message;
        // The gateway shows the count in green up to 70 characters, in orange beyond.
        b += length <= 70 ? "&chars=%3Cfont+color%3D%27green%27%3E"
                          : "&chars=%3Cfont+color%3D%27%23F09100%27%3E";
        b += number(length) + "%3C%2Ffont%3E&x=41&y=9";
        break;
    case 2:
        b = "flash=0&value=1&Addr=7" + phone + "&smbody=" + message + "&Ok.x=6&Ok.y=9";
        break;
    case 3:
    case 5:
    case 6: {
        // The form asks when to deliver; the moment one day after the send is what it expects.
        const QDate tomorrow = now.date().addDays(1);
        const QTime time = now.time();
        b = "MMObjectType=0&MMObjectID=&To=7" + phone + "&Msg=" + message +
            "&count=" + number(length) + "&Hour=" + number(time.hour()) +
            "&Min=" + number(time.minute()) + "&Day=" + number(tomorrow.day()) +
            "&Mon=" + number(tomorrow.month()) + "&Year=" + number(tomorrow.year()) + "&Lang=2";
        break;
    }
    case 4:
        b = "Prefix=7" + phone.left(3) + "&phone=" + phone.mid(3) + "&message=" + message +
            "&remainchars=" + number(160 - length);
        break;
    }
    return request;
}
