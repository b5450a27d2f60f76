// The rule of a host with an optional :port, on the table every place that
// applies it reads.
#include "HostRuleTable.h"
#include "core/HostWithPort.h"

class TestHostWithPort : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rule_data() { AddHostRuleRows(); }

    void rule()
    {
        QFETCH(QString, host);
        QFETCH(bool, valid);
        QCOMPARE(snipwise::IsHostWithPort(host.toStdString()), valid);
    }
};

QTEST_GUILESS_MAIN(TestHostWithPort)
#include "tst_hostwithport.moc"
