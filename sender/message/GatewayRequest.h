#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <array>
#include <optional>

// The six web-SMS gateways: where each one's form is posted and how its body is laid out.

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a space becomes
// "+", every other byte of the UTF-8 text becomes %XX with upper-case hex digits.
QByteArray FormEncode(QStringView text);

// The scheme, host and port of a gateway from its built-in setting: "host[:port]" is plain
// http, "https://host[:port]" and "http://host[:port]" are taken as written.
QString GatewayRoot(const QString& host);

struct GatewayRequest {
    QUrl url;
    QByteArray body;
};

// The request for operator code 1..6 (nullopt for any other code, or digits that are not
// exactly ten ASCII digits). `digits` are the ten
// digits behind +7, `text` the encoded message, `now` the local time of the send, and
// `gatewayHosts[code - 1]` the gateway's host, possibly with a scheme and ":port".
std::optional<GatewayRequest> BuildGatewayRequest(int code, QStringView digits, QStringView text,
                                                  const QDateTime& now,
                                                  const std::array<QString, 6>& gatewayHosts);
