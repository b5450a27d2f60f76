/*
 * Tests how the browser picks a page's character encoding and turns its bytes into UTF-8.
 * DetectEncoding and DecodeToUtf8 get the same page bytes and Content-Type header, so each decode
 * row checks both the chosen name and the decoded text. EncodingForLabel is tested alone as the
 * mapping from a label to a canonical encoding name. The legacy rows always declare their encoding
 * in the header, so they test each decoder's tables and its handling of bad bytes.
 */
#include "browser/Charset.h"

#include <QTest>

#include <string>

using snipwise::browser::DecodeToUtf8;
using snipwise::browser::DetectEncoding;
using snipwise::browser::EncodingForLabel;

// A Qt test object: QTEST_GUILESS_MAIN runs each private slot in turn, and runs each test once per
// row of its _data slot.
class TestCharset final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each test here reads its rows with QFETCH, using the column names that its _data partner
    // adds.
    void decode_data();
    void decode();
    void labels_data();
    void labels();
    void legacyDecoders_data();
    void legacyDecoders();
};

namespace {

// Lets a QByteArray be passed as a std::string_view over its own bytes, with the length cast from
// Qt's signed size; embedded zero bytes stay in the view.
std::string_view view(const QByteArray &bytes)
{
    return { bytes.data(), std::size_t(bytes.size()) };
}

} // namespace

// Each row gives the page bytes, its Content-Type (possibly empty), the encoding name
// DetectEncoding must return, and the UTF-8 that DecodeToUtf8 must produce.
void TestCharset::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("expected");

    // A page that declares nothing is read as a browser in an English locale
    // reads it, even when its bytes happen to be UTF-8.
    QTest::newRow("no declaration is windows-1252")
        << QByteArray("caf\xC3\xA9") << QByteArray("text/html") << QByteArray("windows-1252")
        << QByteArray("caf\xC3\x83\xC2\xA9");
    // An empty Content-Type also falls back to windows-1252; the expected output shows 0xE9
    // becoming two UTF-8 bytes and 0x80 becoming three.
    QTest::newRow("no declaration, windows-1252 text")
        << QByteArray("caf\xE9 \x80") << QByteArray() << QByteArray("windows-1252")
        << QByteArray("caf\xC3\xA9 \xE2\x82\xAC");
    // With the same windows-1252 bytes as above, an explicit header charset gives the same result
    // as the fallback.
    QTest::newRow("header charset")
        << QByteArray("caf\xE9") << QByteArray("text/html; charset=windows-1252")
        << QByteArray("windows-1252") << QByteArray("caf\xC3\xA9");
    // The header's parameter name is matched without regard to case, spaces around '=' are
    // skipped, and the quotes are removed from the value.
    QTest::newRow("quoted header charset, odd case and spaces")
        << QByteArray("caf\xE9") << QByteArray("text/html;Charset = \"ISO-8859-15\"")
        << QByteArray("iso-8859-15") << QByteArray("caf\xC3\xA9");
    // Undefined byte 0x81 passes through as the control character of the same number (C2 81 in
    // UTF-8), not as a replacement.
    QTest::newRow("latin1 is windows-1252: 0x80 is the euro sign")
        << QByteArray("\x80 \x93q\x94 \x81") << QByteArray("text/html; charset=latin1")
        << QByteArray("windows-1252")
        << QByteArray("\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xC2\x81");
    // The header's label is used, so the meta's koi8-r is never consulted; the meta text itself is
    // kept in the output.
    QTest::newRow("header wins over meta")
        << QByteArray("<meta charset=koi8-r>\xE9") << QByteArray("text/html; charset=iso-8859-1")
        << QByteArray("windows-1252") << QByteArray("<meta charset=koi8-r>\xC3\xA9");
    // The BOM decides the encoding and is removed from the output, leaving only the two bytes
    // after it.
    QTest::newRow("utf-8 bom wins over header")
        << QByteArray("\xEF\xBB\xBF\xC3\xA9") << QByteArray("text/html; charset=windows-1252")
        << QByteArray("utf-8") << QByteArray("\xC3\xA9");
    // A UTF-16 BOM also beats a header that says utf-8; the 8-byte length keeps the zero bytes,
    // which a plain string literal would cut off.
    QTest::newRow("utf-16le bom") << QByteArray("\xFF\xFEh\0i\0\xAC\x20", 8)
                                  << QByteArray("text/html; charset=utf-8")
                                  << QByteArray("utf-16le") << QByteArray("hi\xE2\x82\xAC");
    QTest::newRow("utf-16be bom") << QByteArray("\xFE\xFF\0h\x20\xAC", 6) << QByteArray()
                                  << QByteArray("utf-16be") << QByteArray("h\xE2\x82\xAC");
    // The high surrogate 0xD800 has no partner, so it becomes one replacement character and the
    // following 'x' still decodes.
    QTest::newRow("utf-16 lone surrogate replaced") << QByteArray("\xFF\xFE\x00\xD8x\0",
        6) << QByteArray() << QByteArray("utf-16le") << QByteArray("\xEF\xBF\xBDx");
    // With no charset in the header, the meta's label is used; it is matched without regard to
    // case and reported in lower case.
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
    // A content attribute alone is not enough: without http-equiv the charset inside it is
    // ignored.
    QTest::newRow("meta content without http-equiv ignored")
        << QByteArray("<meta content='text/html; charset=windows-1251'>\xE0") << QByteArray()
        << QByteArray("windows-1252")
        << QByteArray("<meta content='text/html; charset=windows-1251'>\xC3\xA0");
    QTest::newRow("meta inside a comment ignored")
        << QByteArray("<!-- <meta charset=windows-1251> -->\xE0") << QByteArray()
        << QByteArray("windows-1252") << QByteArray("<!-- <meta charset=windows-1251> -->\xC3\xA0");
    // The meta starts at offset 1024, just past the scanned prefix, so it is not seen and the
    // fallback applies.
    QTest::newRow("meta past the first 1024 bytes ignored")
        << QByteArray(1024, ' ') + "<meta charset=windows-1251>" << QByteArray()
        << QByteArray("windows-1252") << QByteArray(1024, ' ') + "<meta charset=windows-1251>";
    // A UTF-16 label in a meta cannot be right, since the meta was itself read as ASCII bytes, so
    // it is taken as utf-8.
    QTest::newRow("meta naming utf-16 means utf-8")
        << QByteArray("<meta charset=utf-16>\xC3\xA9") << QByteArray() << QByteArray("utf-8")
        << QByteArray("<meta charset=utf-16>\xC3\xA9");
    // A header label that maps to no encoding is treated as absent, so detection moves on to the
    // meta.
    QTest::newRow("unknown header label falls back to meta")
        << QByteArray("<meta charset=windows-1252>\xE9") << QByteArray("text/html; charset=bogus")
        << QByteArray("windows-1252") << QByteArray("<meta charset=windows-1252>\xC3\xA9");
    // Here both header and meta fail, so the UTF-8 bytes are read as two windows-1252 characters.
    QTest::newRow("unknown meta label falls back to windows-1252")
        << QByteArray("<meta charset=x-nothing>\xC3\xA9") << QByteArray()
        << QByteArray("windows-1252") << QByteArray("<meta charset=x-nothing>\xC3\x83\xC2\xA9");
    // Label gb2312 resolves to gbk: the four bytes form two two-byte characters, each giving three
    // UTF-8 bytes.
    QTest::newRow("gb2312 decoded as gbk")
        << QByteArray("\xC4\xE3\xBA\xC3") << QByteArray("text/html; charset=gb2312")
        << QByteArray("gbk") << QByteArray("\xE4\xBD\xA0\xE5\xA5\xBD");
    QTest::newRow("shift_jis") << QByteArray("\x82\xA0") << QByteArray("text/html; charset=sjis")
                               << QByteArray("shift_jis") << QByteArray("\xE3\x81\x82");
    // A byte with no character in the single-byte table becomes one replacement, and the bytes
    // around it are unaffected.
    QTest::newRow("invalid byte in a single-byte encoding")
        << QByteArray("a\xAAz") << QByteArray("text/html; charset=windows-1253")
        << QByteArray("windows-1253") << QByteArray("a\xEF\xBF\xBDz");
    // The expected output shows the replacement counts: one for a lone 0xFF, one for C3 before
    // '(', one for a cut-off E2 82, three for the surrogate bytes ED A0 80, and one for the
    // truncated F0 9F 98 at the end.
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
    // An overlong two-byte form is not taken as one sequence, so each of its two bytes becomes its
    // own replacement.
    QTest::newRow("overlong utf-8 replaced")
        << QByteArray("\xC0\xAF") << QByteArray("text/html; charset=utf-8") << QByteArray("utf-8")
        << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD");
    // Empty input still reports the windows-1252 fallback and decodes to nothing.
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray("windows-1252")
                           << QByteArray();
    // Named in a meta, x-user-defined is changed to windows-1252; from the header, as the next row
    // shows, it is kept.
    QTest::newRow("meta x-user-defined means windows-1252")
        << QByteArray("<meta charset=x-user-defined>\x80") << QByteArray()
        << QByteArray("windows-1252") << QByteArray("<meta charset=x-user-defined>\xE2\x82\xAC");
    // Under x-user-defined, ASCII passes through and each high byte becomes a single three-byte
    // UTF-8 character.
    QTest::newRow("header x-user-defined")
        << QByteArray("a\x80\xFF") << QByteArray("text/html; charset=x-user-defined")
        << QByteArray("x-user-defined") << QByteArray("a\xEF\x9E\x80\xEF\x9F\xBF");
    // A replacement encoding turns the whole non-empty input into exactly one replacement
    // character, whatever the bytes.
    QTest::newRow("iso-2022-kr is the replacement encoding")
        << QByteArray("\x1B$)C<p>\x0E!!\x0F</p>") << QByteArray("text/html; charset=iso-2022-kr")
        << QByteArray("replacement") << QByteArray("\xEF\xBF\xBD");
    QTest::newRow("replacement encoding named by meta")
        << QByteArray("<meta charset=hz-gb-2312>~{x~}") << QByteArray() << QByteArray("replacement")
        << QByteArray("\xEF\xBF\xBD");
}

// Detection and decoding are checked separately, so a row fails if the text is right but the
// reported name is wrong.
void TestCharset::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(DetectEncoding(view(bytes), view(contentType))), encoding);
    QCOMPARE(QByteArray::fromStdString(DecodeToUtf8(view(bytes), view(contentType))), expected);
}

// Each row maps a label to the canonical name EncodingForLabel must return, with an empty name for
// no match.
void TestCharset::labels_data()
{
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<QByteArray>("encoding");
    QTest::newRow("utf8") << QByteArray("UTF8") << QByteArray("utf-8");
    // Surrounding ASCII whitespace, including a tab, is trimmed before the lookup.
    QTest::newRow("padded") << QByteArray("  utf-8\t") << QByteArray("utf-8");
    QTest::newRow("us-ascii") << QByteArray("us-ascii") << QByteArray("windows-1252");
    QTest::newRow("iso-8859-2") << QByteArray("ISO-8859-2") << QByteArray("iso-8859-2");
    QTest::newRow("iso-8859-9 is windows-1254")
        << QByteArray("iso-8859-9") << QByteArray("windows-1254");
    QTest::newRow("euc-jp") << QByteArray("EUC-JP") << QByteArray("euc-jp");
    QTest::newRow("big5") << QByteArray("big5") << QByteArray("big5");
    QTest::newRow("euc-kr") << QByteArray("ks_c_5601-1987") << QByteArray("euc-kr");
    // A bare utf-16 label resolves to the little-endian form.
    QTest::newRow("utf-16") << QByteArray("utf-16") << QByteArray("utf-16le");
    QTest::newRow("x-user-defined") << QByteArray("X-User-Defined") << QByteArray("x-user-defined");
    QTest::newRow("x-mac-cyrillic") << QByteArray("x-mac-cyrillic") << QByteArray("x-mac-cyrillic");
    QTest::newRow("x-mac-ukrainian")
        << QByteArray("x-mac-ukrainian") << QByteArray("x-mac-cyrillic");
    QTest::newRow("iso-2022-kr") << QByteArray("ISO-2022-KR") << QByteArray("replacement");
    QTest::newRow("csiso2022kr") << QByteArray("csiso2022kr") << QByteArray("replacement");
    QTest::newRow("hz-gb-2312") << QByteArray("hz-gb-2312") << QByteArray("replacement");
    QTest::newRow("iso-2022-cn") << QByteArray("iso-2022-cn") << QByteArray("replacement");
    QTest::newRow("iso-2022-cn-ext") << QByteArray("iso-2022-cn-ext") << QByteArray("replacement");
    QTest::newRow("replacement") << QByteArray("replacement") << QByteArray("replacement");
    // An unknown label gives an empty string rather than a fallback; decode uses that result to
    // move on to the next source.
    QTest::newRow("unknown") << QByteArray("utf-9") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestCharset::labels()
{
    QFETCH(QByteArray, label);
    QFETCH(QByteArray, encoding);
    QCOMPARE(QByteArray::fromStdString(EncodingForLabel(view(label))), encoding);
}

// Bytes in a declared legacy encoding, against the Encoding standard's index
// tables and decoders.
void TestCharset::legacyDecoders_data()
{
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");
    // The three UTF-8 bytes of U+FFFD, joined with '+' so each row's expected output shows one
    // copy per error.
    const QByteArray fffd("\xEF\xBF\xBD");

    // Bytes Windows leaves undefined in 0x80-0x9F are the C1 controls.
    QTest::newRow("windows-874 0x81, 0x99")
        << QByteArray("windows-874") << QByteArray("\x81\x99") << QByteArray("\xC2\x81\xC2\x99");
    QTest::newRow("windows-874 0xDB undefined")
        << QByteArray("windows-874") << QByteArray("\xDB") << fffd;
    QTest::newRow("windows-1250 0x81 0x83 0x88 0x90 0x98")
        << QByteArray("windows-1250") << QByteArray("\x81\x83\x88\x90\x98")
        << QByteArray("\xC2\x81\xC2\x83\xC2\x88\xC2\x90\xC2\x98");
    QTest::newRow("windows-1251 0x98")
        << QByteArray("windows-1251") << QByteArray("\x98") << QByteArray("\xC2\x98");
    QTest::newRow("windows-1252 0x81 0x8D 0x8F 0x90 0x9D")
        << QByteArray("windows-1252") << QByteArray("\x81\x8D\x8F\x90\x9D")
        << QByteArray("\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
    QTest::newRow("windows-1253 0x81 0x88 0x9F")
        << QByteArray("windows-1253") << QByteArray("\x81\x88\x9F")
        << QByteArray("\xC2\x81\xC2\x88\xC2\x9F");
    QTest::newRow("windows-1253 0xAA 0xD2 0xFF undefined")
        << QByteArray("windows-1253") << QByteArray("\xAA\xD2\xFF") << fffd + fffd + fffd;
    QTest::newRow("windows-1254 0x8E 0x9E")
        << QByteArray("windows-1254") << QByteArray("\x8E\x9E") << QByteArray("\xC2\x8E\xC2\x9E");
    QTest::newRow("windows-1255 0x8A 0x9F")
        << QByteArray("windows-1255") << QByteArray("\x8A\x9F") << QByteArray("\xC2\x8A\xC2\x9F");
    QTest::newRow("windows-1255 0xCA is holam haser for vav")
        << QByteArray("windows-1255") << QByteArray("\xCA") << QByteArray("\xD6\xBA");
    QTest::newRow("windows-1255 0xD9 0xFF undefined")
        << QByteArray("windows-1255") << QByteArray("\xD9\xFF") << fffd + fffd;
    QTest::newRow("windows-1256 is complete")
        << QByteArray("windows-1256") << QByteArray("\x81\x90") << QByteArray("\xD9\xBE\xDA\xAF");
    QTest::newRow("windows-1257 0x83 0x9F")
        << QByteArray("windows-1257") << QByteArray("\x83\x9F") << QByteArray("\xC2\x83\xC2\x9F");
    QTest::newRow("windows-1257 0xA1 0xA5 undefined")
        << QByteArray("windows-1257") << QByteArray("\xA1\xA5") << fffd + fffd;
    QTest::newRow("windows-1258 0x8A 0x9E")
        << QByteArray("windows-1258") << QByteArray("\x8A\x9E") << QByteArray("\xC2\x8A\xC2\x9E");
    // One byte, one character: a tone mark is not composed with its letter.
    QTest::newRow("windows-1258 combining mark kept apart")
        << QByteArray("windows-1258") << QByteArray("a\xEC") << QByteArray("a\xCC\x81");
    QTest::newRow("windows-1255 point kept apart")
        << QByteArray("windows-1255") << QByteArray("\xE9\xC4") << QByteArray("\xD7\x99\xD6\xB4");
    QTest::newRow("x-mac-cyrillic") << QByteArray("x-mac-cyrillic") << QByteArray("\x80\xA2\xFF")
                                    << QByteArray("\xD0\x90\xD2\x90\xE2\x82\xAC");

    // Shift_JIS
    QTest::newRow("shift_jis 81 AD is one error")
        << QByteArray("shift_jis") << QByteArray("\x81\xAD") << fffd;
    // The lead byte 0x81 with a space as trail byte is one error; the space is then read again as
    // its own character, not swallowed.
    QTest::newRow("shift_jis ASCII trail byte read again")
        << QByteArray("shift_jis") << QByteArray("\x81\x20") << fffd + " ";
    // Bytes 0x80 and 0xA1 each decode alone, while 0xA0 and 0xFD are errors, one replacement each.
    QTest::newRow("shift_jis single bytes")
        << QByteArray("shift_jis") << QByteArray("\x80\xA1\xA0\xFD")
        << QByteArray("\xC2\x80\xEF\xBD\xA1") + fffd + fffd;
    QTest::newRow("shift_jis wave dash, NEC, IBM rows")
        << QByteArray("shift_jis") << QByteArray("\x81\x60\x87\x40\xFA\x40")
        << QByteArray("\xEF\xBD\x9E\xE2\x91\xA0\xE2\x85\xB0");
    QTest::newRow("shift_jis user-defined rows are private use") << QByteArray(
        "shift_jis") << QByteArray("\xF0\x40\xF9\xFC") << QByteArray("\xEE\x80\x80\xEE\x9D\x97");
    // A lead byte at the end of input with no trail byte left gives one replacement after the 'a'.
    QTest::newRow("shift_jis lead at the end")
        << QByteArray("shift_jis") << QByteArray("a\x82") << "a" + fffd;

    // EUC-JP: the same two-byte table as Shift_JIS
    QTest::newRow("euc-jp A1 C1 is the fullwidth tilde") << QByteArray(
        "euc-jp") << QByteArray("\xA1\xC1\xA1\xDD") << QByteArray("\xEF\xBD\x9E\xEF\xBC\x8D");
    QTest::newRow("euc-jp NEC row 13")
        << QByteArray("euc-jp") << QByteArray("\xAD\xA1") << QByteArray("\xE2\x91\xA0");
    // 0x8E starts a two-byte half-width katakana, and 0x8F starts a three-byte JIS X 0212
    // character; each yields one character.
    QTest::newRow("euc-jp katakana and jis0212")
        << QByteArray("euc-jp") << QByteArray("\x8E\xB1\x8F\xB0\xA1")
        << QByteArray("\xEF\xBD\xB1\xE4\xB8\x82");
    // Each bad sequence gives one error: 8E 41 and 8F A1 41 also hand back their ASCII 'A' to be
    // read again, while A1 FF and the lone 80 give an error only.
    QTest::newRow("euc-jp errors")
        << QByteArray("euc-jp") << QByteArray("\x8E\x41\xA1\xFF\x8F\xA1\x41\x80")
        << fffd + "A" + fffd + fffd + "A" + fffd;

    // EUC-KR
    QTest::newRow("euc-kr") << QByteArray("euc-kr") << QByteArray("\xB0\xA1\x81\x41")
                            << QByteArray("\xEA\xB0\x80\xEA\xB0\x82");
    // Same pattern: the lone 0x80 is one error, B0 then space is one error plus the space, and A1
    // FF is one error.
    QTest::newRow("euc-kr errors")
        << QByteArray("euc-kr") << QByteArray("\x80\xB0\x20\xA1\xFF") << fffd + fffd + " " + fffd;

    // Big5
    QTest::newRow("big5") << QByteArray("big5") << QByteArray("\xA4\x40\x88\x62")
                          << QByteArray("\xE4\xB8\x80\xC3\x8A\xCC\x84");
    // A lone 0x80 is an error, A4 then space gives an error and the space, and A4 80 is a single
    // error.
    QTest::newRow("big5 errors") << QByteArray("big5") << QByteArray("\x80\xA4\x20\xA4\x80")
                                 << fffd + fffd + " " + fffd;

    // gb18030 and gbk
    QTest::newRow("gbk 0x80 is the euro sign")
        << QByteArray("gbk") << QByteArray("\x80") << QByteArray("\xE2\x82\xAC");
    QTest::newRow("gb18030 0x80 is the euro sign")
        << QByteArray("gb18030") << QByteArray("\x80") << QByteArray("\xE2\x82\xAC");
    QTest::newRow("gbk A3 A0 is the ideographic space")
        << QByteArray("gbk") << QByteArray("\xA3\xA0") << QByteArray("\xE3\x80\x80");
    // Twelve bytes form three four-byte sequences, giving three characters; the last one is
    // outside the Basic Multilingual Plane and takes four UTF-8 bytes.
    QTest::newRow("gb18030 four bytes")
        << QByteArray("gb18030") << QByteArray("\x81\x30\x81\x30\x81\x35\xF4\x37\x90\x30\x81\x30")
        << QByteArray("\xC2\x80\xEE\x9F\x87\xF0\x90\x80\x80");
    // When the third byte is not valid, only the lead byte counts as the error, and the '0' and
    // 'A' after it are read again as ASCII.
    QTest::newRow("gb18030 bad third byte: the rest read again")
        << QByteArray("gb18030") << QByteArray("\x81\x30\x41") << fffd + "0A";
    // All four bytes have the right form, but the number they give falls in no range, so together
    // they form one error, and 'x' decodes normally.
    QTest::newRow("gb18030 pointer past the ranges is one error")
        << QByteArray("gb18030") << QByteArray("\x84\x31\xA5\x30x") << fffd + "x";
    // The lone 0xFF is one error, 81 then space is one error plus the space, and 81 FF at the end
    // is one error.
    QTest::newRow("gb18030 errors")
        << QByteArray("gb18030") << QByteArray("\xFF\x81\x20\x81\xFF") << fffd + fffd + " " + fffd;
}

// The charset always comes through the header, so DetectEncoding must return it unchanged; each
// row's charset therefore has to be a canonical name, not an alias.
void TestCharset::legacyDecoders()
{
    QFETCH(QByteArray, charset);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    const QByteArray contentType = "text/html; charset=" + charset;
    QCOMPARE(QByteArray::fromStdString(DetectEncoding(view(bytes), view(contentType))), charset);
    QCOMPARE(QByteArray::fromStdString(DecodeToUtf8(view(bytes), view(contentType))), expected);
}

// Runs the tests with a non-GUI Qt application, since no window is needed.
QTEST_GUILESS_MAIN(TestCharset)
#include "tst_charset.moc"
