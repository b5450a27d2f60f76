#pragma once
// The cases of the host-with-port rule (tests/data/host-with-port.txt) as
// rows of a Qt Test table: columns "host" (QString) and "valid" (bool).

#include <QFile>
#include <QTest>

inline void AddHostRuleRows()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("valid");
    QFile table(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/host-with-port.txt"));
    QVERIFY2(table.open(QIODevice::ReadOnly), "tests/data/host-with-port.txt is missing");
    int rows = 0;
    for (const QByteArray &line : table.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#')) continue;
        const qsizetype tab = line.indexOf('\t');
        QVERIFY2(tab > 0, line.constData());
        const QByteArray kind = line.left(tab);
        QVERIFY2(kind == "valid" || kind == "invalid", line.constData());
        const QString host = QString::fromUtf8(line.mid(tab + 1));
        QTest::addRow("%s '%s'", kind.constData(), qPrintable(host)) << host << (kind == "valid");
        ++rows;
    }
    QVERIFY(rows > 0);
}
