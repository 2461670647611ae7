/*
 * Checks that the built-in sender settings name a non-empty home site.
 */
#include <QTest>
#include "SenderSettings.h"
class tst_smoke : public QObject { Q_OBJECT
private slots:
    void builtIn() { QVERIFY(!SenderSettings::builtIn().homeSite.isEmpty()); }
};
QTEST_MAIN(tst_smoke)
#include "tst_smoke.moc"
