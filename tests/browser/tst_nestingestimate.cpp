/*
 * Checks EstimatedNestingDepth against short HTML fragments, each paired with the deepest count of
 * open elements it should report. The rows cover how svg and math content lets table and void tag
 * names nest, which tags end that content, and how comments, bogus comments and processing
 * instructions hide the tags inside them.
 */
#include "browser/NestingEstimate.h"

#include <QTest>

using snipwise::browser::EstimatedNestingDepth;

class TestNestingEstimate final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void estimate_data();
    void estimate();
};

void TestNestingEstimate::estimate_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<int>("depth");
    // svg plus three td elements gives 4; once the svg is closed, the same td tags stop nesting,
    // as the closed-svg row shows.
    QTest::newRow("td nests inside svg") << QByteArray("<svg><td><td><td>") << 4;
    QTest::newRow("tr and td nest inside math") << QByteArray("<math><tr><td><mi>") << 4;
    QTest::newRow("p ends the math element") << QByteArray("<math><p><li><tr>") << 1;
    QTest::newRow("void names nest inside svg") << QByteArray("<svg><input><param>") << 3;
    QTest::newRow("self-closed in svg") << QByteArray("<svg><td/><td/><td/>") << 1;
    QTest::newRow("svg closed, td stops nesting")
        << QByteArray("<svg><g></g></svg><td><td><td>") << 2;
    QTest::newRow("div ends the foreign content")
        << QByteArray("<svg><g><g><div><td><td>") << 3; // svg g g, then div alone
    QTest::newRow("empty comment <!-->") << QByteArray("<!--><div><div>") << 2;
    QTest::newRow("empty comment <!--->") << QByteArray("<!---><div><div>") << 2;
    QTest::newRow("comment <!---->") << QByteArray("<!----><div>") << 1;
    QTest::newRow("comment ended by --!>") << QByteArray("<!-- x --!><div><div>") << 2;
    QTest::newRow("comment ended by --->") << QByteArray("<!-- x ---><div><div>") << 2;
    // The comment ends at the first --!>, so the later --> is plain text and both divs count,
    // giving 2.
    QTest::newRow("the first end counts") << QByteArray("<!-- a --!> <div> --><div>") << 2;
    QTest::newRow("dashes inside a comment") << QByteArray("<!-- a -- b - -> <div> --><div>") << 1;
    QTest::newRow("many comments, one tag each")
        << QByteArray("<div><!-- 1 --><div><!-- 2 --!><div><!-- 3 -->") << 3;
    QTest::newRow("unterminated comment hides the rest") << QByteArray("<div><!-- <div><div>") << 1;
    // A bogus comment runs to the first >, which here is the one closing the inner div tag, so
    // only the last div counts.
    QTest::newRow("bogus comment hides its tags") << QByteArray("<!x <div>><div>") << 1;
    QTest::newRow("processing instruction") << QByteArray("<?xml <div>?><div>") << 1;
}

void TestNestingEstimate::estimate()
{
    QFETCH(QByteArray, html);
    QFETCH(int, depth);
    // The int column is widened to std::size_t, the type the estimate returns.
    QCOMPARE(EstimatedNestingDepth(std::string_view(html.data(), html.size())), std::size_t(depth));
}

QTEST_GUILESS_MAIN(TestNestingEstimate)
#include "tst_nestingestimate.moc"
