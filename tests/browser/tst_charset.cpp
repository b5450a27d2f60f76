#include "browser/Charset.h"

#include <QTest>

#include <string>

using snipwise::browser::DecodeToUtf8;
using snipwise::browser::DetectEncoding;
using snipwise::browser::EncodingForLabel;

class TestCharset final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decode_data();
    void decode();
    void labels_data();
    void labels();
};

namespace {

std::string_view view(const QByteArray &bytes)
{
    return { bytes.data(), std::size_t(bytes.size()) };
}

} // namespace

void TestCharset::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("no declaration is utf-8") << QByteArray("caf\xC3\xA9") << QByteArray("text/html")
                                             << QByteArray("utf-8") << QByteArray("caf\xC3\xA9");
    QTest::newRow("header charset")
        << QByteArray("caf\xE9") << QByteArray("text/html; charset=windows-1252")
        << QByteArray("windows-1252") << QByteArray("caf\xC3\xA9");
    QTest::newRow("quoted header charset, odd case and spaces")
        << QByteArray("caf\xE9") << QByteArray("text/html;Charset = \"ISO-8859-15\"")
        << QByteArray("iso-8859-15") << QByteArray("caf\xC3\xA9");
    QTest::newRow("latin1 is windows-1252: 0x80 is the euro sign")
        << QByteArray("\x80 \x93q\x94 \x81") << QByteArray("text/html; charset=latin1")
        << QByteArray("windows-1252")
        << QByteArray("\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xC2\x81");
    QTest::newRow("header wins over meta")
        << QByteArray("<meta charset=koi8-r>\xE9") << QByteArray("text/html; charset=iso-8859-1")
        << QByteArray("windows-1252") << QByteArray("<meta charset=koi8-r>\xC3\xA9");
    QTest::newRow("utf-8 bom wins over header")
        << QByteArray("\xEF\xBB\xBF\xC3\xA9") << QByteArray("text/html; charset=windows-1252")
        << QByteArray("utf-8") << QByteArray("\xC3\xA9");
    QTest::newRow("utf-16le bom") << QByteArray("\xFF\xFEh\0i\0\xAC\x20", 8)
                                  << QByteArray("text/html; charset=utf-8")
                                  << QByteArray("utf-16le") << QByteArray("hi\xE2\x82\xAC");
    QTest::newRow("utf-16be bom") << QByteArray("\xFE\xFF\0h\x20\xAC", 6) << QByteArray()
                                  << QByteArray("utf-16be") << QByteArray("h\xE2\x82\xAC");
    QTest::newRow("utf-16 lone surrogate replaced") << QByteArray("\xFF\xFE\x00\xD8x\0",
        6) << QByteArray() << QByteArray("utf-16le") << QByteArray("\xEF\xBF\xBDx");
    QTest::newRow("meta charset")
        << QByteArray("<!DOCTYPE html><html><head><meta charset=\"KOI8-R\"></head>\xC1")
        << QByteArray("text/html") << QByteArray("koi8-r")
        << QByteArray("<!DOCTYPE html><html><head><meta charset=\"KOI8-R\"></head>\xD0\xB0");
    QTest::newRow("meta http-equiv")
        << QByteArray(
               "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=windows-1251'>\xE0")
        << QByteArray() << QByteArray("windows-1251")
        << QByteArray("<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=windows-1251'>"
                      "\xD0\xB0");
    QTest::newRow("meta content without http-equiv ignored")
        << QByteArray("<meta content='text/html; charset=windows-1251'>\xE0") << QByteArray()
        << QByteArray("utf-8")
        << QByteArray("<meta content='text/html; charset=windows-1251'>\xEF\xBF\xBD");
    QTest::newRow("meta inside a comment ignored")
        << QByteArray("<!-- <meta charset=windows-1251> -->\xE0") << QByteArray()
        << QByteArray("utf-8") << QByteArray("<!-- <meta charset=windows-1251> -->\xEF\xBF\xBD");
    QTest::newRow("meta past the first 1024 bytes ignored")
        << QByteArray(1024, ' ') + "<meta charset=windows-1251>" << QByteArray()
        << QByteArray("utf-8") << QByteArray(1024, ' ') + "<meta charset=windows-1251>";
    QTest::newRow("meta naming utf-16 means utf-8")
        << QByteArray("<meta charset=utf-16>\xC3\xA9") << QByteArray() << QByteArray("utf-8")
        << QByteArray("<meta charset=utf-16>\xC3\xA9");
    QTest::newRow("unknown header label falls back to meta")
        << QByteArray("<meta charset=windows-1252>\xE9") << QByteArray("text/html; charset=bogus")
        << QByteArray("windows-1252") << QByteArray("<meta charset=windows-1252>\xC3\xA9");
    QTest::newRow("unknown meta label falls back to utf-8")
        << QByteArray("<meta charset=x-nothing>\xC3\xA9") << QByteArray() << QByteArray("utf-8")
        << QByteArray("<meta charset=x-nothing>\xC3\xA9");
    QTest::newRow("gb2312 decoded as gbk")
        << QByteArray("\xC4\xE3\xBA\xC3") << QByteArray("text/html; charset=gb2312")
        << QByteArray("gbk") << QByteArray("\xE4\xBD\xA0\xE5\xA5\xBD");
    QTest::newRow("shift_jis") << QByteArray("\x82\xA0") << QByteArray("text/html; charset=sjis")
                               << QByteArray("shift_jis") << QByteArray("\xE3\x81\x82");
    QTest::newRow("invalid byte in a single-byte encoding")
        << QByteArray("a\x98z") << QByteArray("text/html; charset=windows-1251")
        << QByteArray("windows-1251") << QByteArray("a\xEF\xBF\xBDz");
    QTest::newRow("invalid utf-8 replaced")
        << QByteArray("a\xFF"
                      "b\xC3(c\xE2\x82"
                      "d\xED\xA0\x80"
                      "e\xF0\x9F\x98")
        << QByteArray("text/html; charset=utf-8") << QByteArray("utf-8")
        << QByteArray("a\xEF\xBF\xBD"
                      "b\xEF\xBF\xBD(c\xEF\xBF\xBD"
                      "d\xEF\xBF\xBD\xEF\xBF\xBD"
                      "\xEF\xBF\xBD"
                      "e\xEF\xBF\xBD");
    QTest::newRow("overlong utf-8 replaced")
        << QByteArray("\xC0\xAF") << QByteArray() << QByteArray("utf-8")
        << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray("utf-8") << QByteArray();
}

void TestCharset::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(DetectEncoding(view(bytes), view(contentType))), encoding);
    QCOMPARE(QByteArray::fromStdString(DecodeToUtf8(view(bytes), view(contentType))), expected);
}

void TestCharset::labels_data()
{
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<QByteArray>("encoding");
    QTest::newRow("utf8") << QByteArray("UTF8") << QByteArray("utf-8");
    QTest::newRow("padded") << QByteArray("  utf-8\t") << QByteArray("utf-8");
    QTest::newRow("us-ascii") << QByteArray("us-ascii") << QByteArray("windows-1252");
    QTest::newRow("iso-8859-2") << QByteArray("ISO-8859-2") << QByteArray("iso-8859-2");
    QTest::newRow("iso-8859-9 is windows-1254")
        << QByteArray("iso-8859-9") << QByteArray("windows-1254");
    QTest::newRow("euc-jp") << QByteArray("EUC-JP") << QByteArray("euc-jp");
    QTest::newRow("big5") << QByteArray("big5") << QByteArray("big5");
    QTest::newRow("euc-kr") << QByteArray("ks_c_5601-1987") << QByteArray("euc-kr");
    QTest::newRow("utf-16") << QByteArray("utf-16") << QByteArray("utf-16le");
    QTest::newRow("unknown") << QByteArray("utf-9") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestCharset::labels()
{
    QFETCH(QByteArray, label);
    QFETCH(QByteArray, encoding);
    QCOMPARE(QByteArray::fromStdString(EncodingForLabel(view(label))), encoding);
}

QTEST_GUILESS_MAIN(TestCharset)
#include "tst_charset.moc"
