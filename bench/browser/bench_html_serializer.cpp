#include "browser/Charset.h"
#include "browser/HtmlSerializer.h"

#include <QTest>

#include <string>

// Body serialisation of a page of about 1 MiB: nested blocks, links with
// entity-laden attributes, tables, comments and a script.
class BenchHtmlSerializer final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void serializeBody();
    void decodeAndSerialize();

private:
    std::string m_page;
};

void BenchHtmlSerializer::initTestCase()
{
    m_page = "<!DOCTYPE html><html><head><meta charset=utf-8><title>Bench</title></head><body>";
    for (int i = 0; m_page.size() < (1u << 20); ++i) {
        const std::string n = std::to_string(i);
        m_page += "<div class=row id=r" + n + "><p>Item " + n
            + " &amp; caf\xC3\xA9&nbsp;text <b>bold <i>nested</i></b><br>"
              "<a href=\"http://short.example/s?a=1&amp;b="
            + n
            + "\" title='say \"hi\"'>link</a>"
              "</p><!-- row "
            + n + " --><table><tr><td>" + n + "<td>x</table></div>\n";
        if (i % 100 == 0) m_page += "<script>if (a < b && c > d) { go(); }</script>";
    }
    m_page += "</body></html>";
}

void BenchHtmlSerializer::serializeBody()
{
    std::size_t size = 0;
    QBENCHMARK
    {
        size = snipwise::browser::SerializeBodyInnerHtml(m_page).size();
    }
    QVERIFY(size > m_page.size() / 2);
}

void BenchHtmlSerializer::decodeAndSerialize()
{
    std::size_t size = 0;
    QBENCHMARK
    {
        const std::string text
            = snipwise::browser::DecodeToUtf8(m_page, "text/html; charset=utf-8");
        size = snipwise::browser::SerializeBodyInnerHtml(text).size();
    }
    QVERIFY(size > m_page.size() / 2);
}

QTEST_GUILESS_MAIN(BenchHtmlSerializer)
#include "bench_html_serializer.moc"
