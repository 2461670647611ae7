// The keeper of open connections, against a real server on loopback: a connection it keeps is
// closed once idle, whether it was opened early or kept after an answer.
#include "ServerConnections.h"

#include <QTest>

#include "LoopbackHttpServer.h"
#include "net/ConnectionKeeper.h"
#include "net/HttpRequest.h"

class tst_ConnectionKeeper : public QObject {
    Q_OBJECT

private slots:
    void closedOnceIdle_data();
    void closedOnceIdle();
};

void tst_ConnectionKeeper::closedOnceIdle_data()
{
    QTest::addColumn<bool>("early"); // opened early, or kept after a keep-alive answer

    QTest::newRow("opened early") << true;
    QTest::newRow("kept after an answer") << false;
}

void tst_ConnectionKeeper::closedOnceIdle()
{
    QFETCH(bool, early);
    LoopbackHttpServer server;
    QVERIFY(server.listen());
    LoopbackHttpServer::Answer page;
    page.body = "<html>ok</html>";
    server.setDefaultAnswer(page);
    ServerConnections connections(server);
    ConnectionKeeper keeper;
    keeper.setIdleMs(300);

    const QUrl url(server.url() + QStringLiteral("/page"));
    if (early) {
        keeper.preconnect(url);
    } else {
        HttpRequest request(&keeper);
        request.setTimeouts({5000, 5000, 5000, 10000});
        request.Open("GET", url);
        request.Send({});
        QCOMPARE(request.Status(), 200);
    }
    QCOMPARE(keeper.kept(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(connections.opened(), 1, 5000);

    // Nobody takes it: it goes, and the server sees it go.
    QTRY_COMPARE_WITH_TIMEOUT(connections.closed(), 1, 5000);
    QCOMPARE(keeper.kept(), 0);
}

QTEST_GUILESS_MAIN(tst_ConnectionKeeper)
#include "tst_ConnectionKeeper.moc"
