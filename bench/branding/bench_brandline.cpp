#include "branding/BrandFile.h"
#include "branding/BrandLine.h"

#include <QTest>

using namespace snipwise::branding;

// Start-up decodes three lines, each with a fresh cipher state; this shows
// what one line costs, short and long.
class BenchBrandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decode_data();
    void decode();
    void split();
};

void BenchBrandLine::decode_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("title, 20 bytes") << 20;
    QTest::newRow("URL, 120 bytes") << 120;
    QTest::newRow("long, 4096 bytes") << 4096;
}

void BenchBrandLine::decode()
{
    QFETCH(int, length);
    const std::string text(static_cast<std::size_t>(length), 'x');
    const std::string line = EncodeBrandLine(text, BuildBrandKey(), BuildBrandIV());
    std::string decoded;
    QBENCHMARK
    {
        decoded = DecodeBrandLine(line);
    }
    QCOMPARE(decoded, text);
}

void BenchBrandLine::split()
{
    std::string bytes;
    while (bytes.size() < MaxBrandFileSize - 100)
        bytes += std::string(60, 'A') + "\r\n";
    std::size_t lines = 0;
    QBENCHMARK
    {
        lines = SplitBrandLines(bytes).size();
    }
    QVERIFY(lines > 3);
}

QTEST_GUILESS_MAIN(BenchBrandLine)
#include "bench_brandline.moc"
