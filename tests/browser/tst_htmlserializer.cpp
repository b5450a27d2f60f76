/*
 * Tests SerializeBodyInnerHtml, which parses a whole HTML document and returns the serialized
 * content of its body, and EstimatedNestingDepth, which gives a depth for raw markup that is
 * compared with MaxNestingDepth. Data-driven cases pair input bytes with the exact expected
 * output. They cover general parsing and escaping rules, NUL and invalid UTF-8 handling, and
 * noscript read as raw text as with scripting on. The remaining cases check that a page exactly at
 * the depth bound serializes in full, check depth estimates on small inputs, and check that one
 * level more makes SerializeBodyInnerHtml throw EBrowserError.
 */
#include "browser/BrowserErrors.h"
#include "browser/HtmlSerializer.h"

#include <QTest>

#include <string>

using snipwise::browser::EstimatedNestingDepth;
using snipwise::browser::MaxNestingDepth;
using snipwise::browser::SerializeBodyInnerHtml;

// Expected values are what a browser's document.body.innerHTML gives for the
// same document.
class TestHtmlSerializer final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void serialize_data();
    void serialize();
    void tagNamesAndNul_data();
    void tagNamesAndNul();
    void noscript_data();
    void noscript();
    void deepNestingDoesNotExhaustTheStack();
    void nestingDepthEstimate_data();
    void nestingDepthEstimate();
    void tooDeepAPageIsRefusedBeforeParsing();
};

void TestHtmlSerializer::serialize_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("expected");

    // An empty input still yields a body, and its content is empty.
    QTest::newRow("empty document") << QByteArray("") << QByteArray("");
    QTest::newRow("empty body") << QByteArray("<html><body></body></html>") << QByteArray("");
    QTest::newRow("plain text") << QByteArray("hello") << QByteArray("hello");
    QTest::newRow("head content excluded") << QByteArray(
        "<!DOCTYPE html><html><head><title>T</title></head><body><p>x</p></body></html>")
                                           << QByteArray("<p>x</p>");
    // Attribute values are written in double quotes, with & escaped as &amp; even where the source
    // left it bare.
    QTest::newRow("unquoted attribute with ampersand")
        << QByteArray("<a href=x&y>") << QByteArray("<a href=\"x&amp;y\"></a>");
    QTest::newRow("service link") << QByteArray("<body><a href='http://short.example/Ab3'>go</a>")
                                  << QByteArray("<a href=\"http://short.example/Ab3\">go</a>");
    // Inside an attribute a double quote becomes &quot;, while an apostrophe is kept, as the
    // "apostrophe kept" row shows.
    QTest::newRow("double quote in attribute")
        << QByteArray("<p title='a\"b'>") << QByteArray("<p title=\"a&quot;b\"></p>");
    // < and > in attribute values are escaped too, so title='<b>' comes out as title="&lt;b&gt;".
    QTest::newRow("less-than and greater-than in attribute escaped")
        << QByteArray("<p title='<b>'>") << QByteArray("<p title=\"&lt;b&gt;\"></p>");
    QTest::newRow("escaped greater-than in attribute round trip")
        << QByteArray("<div bar=\"ZZ&gt;YY\">") << QByteArray("<div bar=\"ZZ&gt;YY\"></div>");
    QTest::newRow("service link with markup in a later attribute")
        << QByteArray("<a title='a<b' href=http://short.example/Ab3>x</a>")
        << QByteArray("<a title=\"a&lt;b\" href=\"http://short.example/Ab3\">x</a>");
    QTest::newRow("apostrophe kept")
        << QByteArray("<p title=\"it's\">it's</p>") << QByteArray("<p title=\"it's\">it's</p>");
    // Both the &nbsp; entity and the raw U+00A0 bytes come out as &nbsp;, in text as in
    // attributes.
    QTest::newRow("nbsp in text and attribute")
        << QByteArray("<p title='a&nbsp;b'>c&nbsp;d\xC2\xA0</p>")
        << QByteArray("<p title=\"a&nbsp;b\">c&nbsp;d&nbsp;</p>");
    // Character references are decoded and re-escaped only where needed: &quot; in text becomes a
    // plain quote, &#65; becomes A, and &eacute; becomes its UTF-8 bytes.
    QTest::newRow("entities round trip")
        << QByteArray("<p>&lt;tag&gt; &amp; &quot;q&quot; &#65;&eacute;</p>")
        << QByteArray("<p>&lt;tag&gt; &amp; \"q\" A\xC3\xA9</p>");
    // Void elements get no end tag and lose the self-closing slash.
    QTest::newRow("void elements")
        << QByteArray("<br/><img src=a.png><hr><input type=text><wbr>x")
        << QByteArray("<br><img src=\"a.png\"><hr><input type=\"text\"><wbr>x");
    QTest::newRow("self-closing non-void element is not closed")
        << QByteArray("<div/>x") << QByteArray("<div>x</div>");
    QTest::newRow("end tag for void element") << QByteArray("a</br>b") << QByteArray("a<br>b");
    // Raw-text elements are written without escaping, so a < or && inside stays as in the source;
    // textarea, further down, is escaped instead.
    QTest::newRow("script is raw")
        << QByteArray("<body><script>a<b && c</script>") << QByteArray("<script>a<b && c</script>");
    QTest::newRow("style is raw") << QByteArray("<body><style>p > a { }</style>")
                                  << QByteArray("<style>p > a { }</style>");
    QTest::newRow("xmp is raw") << QByteArray("<xmp><b>&amp;</xmp>")
                                << QByteArray("<xmp><b>&amp;</xmp>");
    QTest::newRow("noscript is raw, as with scripting on")
        << QByteArray("<body><noscript>a &amp; b < c <b>x</b></noscript>d")
        << QByteArray("<noscript>a &amp; b < c <b>x</b></noscript>d");
    // plaintext runs to the end of input, so everything after it is its text; the serializer then
    // adds its end tag.
    QTest::newRow("iframe, noembed, noframes, plaintext are raw")
        << QByteArray("<body><iframe>&amp;<b></iframe><noembed>&lt;</noembed>"
                      "<noframes>&gt;</noframes><plaintext>a &amp; <b>")
        << QByteArray("<iframe>&amp;<b></iframe><noembed>&lt;</noembed>"
                      "<noframes>&gt;</noframes><plaintext>a &amp; <b></plaintext>");
    QTest::newRow("textarea text is escaped") << QByteArray("<textarea><b>&amp;</textarea>")
                                              << QByteArray("<textarea>&lt;b&gt;&amp;</textarea>");
    QTest::newRow("comment") << QByteArray("a<!--c-->b") << QByteArray("a<!--c-->b");
    QTest::newRow("comment with markup")
        << QByteArray("<body><!-- <a href=\"x\"> & -->") << QByteArray("<!-- <a href=\"x\"> & -->");
    QTest::newRow("table gets tbody")
        << QByteArray("<table><tr><td>1</table>")
        << QByteArray("<table><tbody><tr><td>1</td></tr></tbody></table>");
    QTest::newRow("upper-case tags and attributes lowered")
        << QByteArray("<DIV CLASS=X><A HREF=\"Y\">Z</A></DIV>")
        << QByteArray("<div class=\"X\"><a href=\"Y\">Z</a></div>");
    QTest::newRow("unknown element") << QByteArray("<My-Widget Data-X=1>t</My-Widget>")
                                     << QByteArray("<my-widget data-x=\"1\">t</my-widget>");
    QTest::newRow("implicit end of p") << QByteArray("<p>one<p>two<div>three</div>")
                                       << QByteArray("<p>one</p><p>two</p><div>three</div>");
    QTest::newRow("attribute without value")
        << QByteArray("<input disabled>") << QByteArray("<input disabled=\"\">");
    // Whitespace after </body> and after </html> is moved into the body, which gives the three
    // trailing newlines.
    QTest::newRow("whitespace text kept")
        << QByteArray("<body>\n  <p>a</p>\n  <p>b</p>\n</body>\n</html>\n")
        << QByteArray("\n  <p>a</p>\n  <p>b</p>\n\n\n");
    // The script is parsed before the body starts, so it lands in the head and is not part of the
    // output.
    QTest::newRow("script before body belongs to head")
        << QByteArray("<script>x</script><p>y</p>") << QByteArray("<p>y</p>");
    QTest::newRow("leading newline of pre dropped")
        << QByteArray("<pre>\nx\n</pre>") << QByteArray("<pre>x\n</pre>");
    // SVG element and attribute names get their camel-case forms back, and self-closing SVG
    // elements get explicit end tags.
    QTest::newRow("svg camel case")
        << QByteArray("<svg viewbox='0 0 1 1'><foreignobject><p>x</p></foreignobject>"
                      "<lineargradient/><path/></svg>")
        << QByteArray("<svg viewBox=\"0 0 1 1\"><foreignObject><p>x</p></foreignObject>"
                      "<linearGradient></linearGradient><path></path></svg>");
    QTest::newRow("foreign attribute namespaces")
        << QByteArray("<svg xmlns:xlink='http://www.w3.org/1999/xlink'>"
                      "<use xlink:href='#a' xml:lang='en'/></svg>")
        << QByteArray("<svg xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                      "<use xlink:href=\"#a\" xml:lang=\"en\"></use></svg>");
    // Inside SVG, style is an ordinary foreign element, so its text is escaped.
    QTest::newRow("style inside svg is escaped") << QByteArray("<svg><style>a>b</style></svg>")
                                                 << QByteArray("<svg><style>a&gt;b</style></svg>");
    QTest::newRow("mathml") << QByteArray("<math><mi>x</mi></math>")
                            << QByteArray("<math><mi>x</mi></math>");
    QTest::newRow("template contents") << QByteArray("<body><template><b>t</b></template>")
                                       << QByteArray("<template><b>t</b></template>");
    // The parser splits misnested formatting, so i is closed inside b and reopened around y.
    QTest::newRow("misnested formatting")
        << QByteArray("<b><i>x</b>y</i>") << QByteArray("<b><i>x</i></b><i>y</i>");
    QTest::newRow("carriage returns normalised")
        << QByteArray("<p>a\r\nb\rc</p>") << QByteArray("<p>a\nb\nc</p>");
    // In a frameset page the frameset element takes the body's place, so its children are the
    // output.
    QTest::newRow("frameset is the body")
        << QByteArray("<frameset><frame src=a></frameset>") << QByteArray("<frame src=\"a\">");
    QTest::newRow("frameset page")
        << QByteArray("<frameset><frame src=\"x\"></frameset>") << QByteArray("<frame src=\"x\">");
    // Only the outer frameset takes the body's place; the inner frameset and noframes are written
    // as its children.
    QTest::newRow("nested frameset and noframes")
        << QByteArray("<frameset><frameset><frame></frameset><noframes>n</noframes></frameset>")
        << QByteArray("<frameset><frame></frameset><noframes>n</noframes>");
    QTest::newRow("utf-8 text passes through")
        << QByteArray("<p>\xE2\x82\xAC \xF0\x9F\x98\x80</p>")
        << QByteArray("<p>\xE2\x82\xAC \xF0\x9F\x98\x80</p>");
}

void TestHtmlSerializer::serialize()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, expected);
    // The string_view is built with an explicit size, so embedded NUL bytes in the input are kept.
    const std::string actual = SerializeBodyInnerHtml(std::string_view(html.data(), html.size()));
    QCOMPARE(QByteArray::fromStdString(actual), expected);
}

namespace {

// A byte string that may hold NUL bytes.
template <std::size_t N> QByteArray bytes(const char (&text)[N])
{
    // N - 1 drops the literal's terminating NUL but keeps embedded ones, which the plain const
    // char* constructor would stop at; for example, bytes("a\0b") has size 3.
    return QByteArray(text, N - 1);
}

} // namespace

// Names as the tokenizer reads them, and no NUL byte in the output, where a
// browser's parser replaces or drops it.
void TestHtmlSerializer::tagNamesAndNul_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("expected");
    // \xEF\xBF\xBD is the UTF-8 encoding of U+FFFD. The literal is split before "b" because a hex
    // escape would otherwise swallow the b as another hex digit.
    QTest::newRow("NUL in a tag name") << bytes("<a\0b>x</a\0b>")
                                       << QByteArray("<a\xEF\xBF\xBD"
                                                     "b>x</a\xEF\xBF\xBD"
                                                     "b>");
    QTest::newRow("NUL in an upper-case unknown name") << bytes("<Foo\0Bar>")
                                                       << QByteArray("<foo\xEF\xBF\xBD"
                                                                     "bar></foo\xEF\xBF\xBD"
                                                                     "bar>");
    QTest::newRow("vertical tab is part of a tag name")
        << QByteArray("<my\vtag>x") << QByteArray("<my\vtag>x</my\vtag>");
    QTest::newRow("unknown name inside svg keeps no case")
        << QByteArray("<svg><Foo-Bar/></svg>") << QByteArray("<svg><foo-bar></foo-bar></svg>");
    // Unlike in names, attributes, comments, script and textarea, a NUL in body text is dropped
    // rather than replaced.
    QTest::newRow("NUL in text dropped") << bytes("<p>a\0b</p>") << QByteArray("<p>ab</p>");
    QTest::newRow("NUL in attribute name and value") << bytes("<p d\0e='a\0b'>")
                                                     << QByteArray("<p d\xEF\xBF\xBD"
                                                                   "e=\"a\xEF\xBF\xBD"
                                                                   "b\"></p>");
    QTest::newRow("NUL in a comment") << bytes("<body><!--a\0b-->")
                                      << QByteArray("<!--a\xEF\xBF\xBD"
                                                    "b-->");
    QTest::newRow("NUL in svg CDATA") << bytes("<svg><![CDATA[a\0b]]></svg>")
                                      << QByteArray("<svg>a\xEF\xBF\xBD"
                                                    "b</svg>");
    QTest::newRow("NUL in script") << bytes("<body><script>a\0b</script>")
                                   << QByteArray("<script>a\xEF\xBF\xBD"
                                                 "b</script>");
    QTest::newRow("NUL in textarea") << bytes("<textarea>a\0b")
                                     << QByteArray("<textarea>a\xEF\xBF\xBD"
                                                   "b</textarea>");
    // Each invalid byte becomes U+FFFD, and the unclosed a element gets an end tag carrying the
    // replaced name.
    QTest::newRow("invalid UTF-8 in names, values, text and noscript")
        << QByteArray("<a\xFF"
                      "b t\xFFu='\xFE'>\xE2\x82<noscript>\xC3</noscript>")
        << QByteArray("<a\xEF\xBF\xBD"
                      "b t\xEF\xBF\xBDu=\"\xEF\xBF\xBD\">\xEF\xBF\xBD"
                      "<noscript>\xEF\xBF\xBD</noscript></a\xEF\xBF\xBD"
                      "b>");
    // gumbo writes a lone lead byte for these; a browser has U+FFFD.
    QTest::newRow("overflowing character reference") << QByteArray("a&#11111111111;b")
                                                     << QByteArray("a\xEF\xBF\xBD"
                                                                   "b");
    QTest::newRow("overflowing character reference at the end")
        << QByteArray("&#11111111111") << QByteArray("\xEF\xBF\xBD");
    // Values above U+10FFFF lie outside Unicode, so both the attribute and the text get U+FFFD.
    QTest::newRow("character reference past U+10FFFF")
        << QByteArray("<p title='&#x110000;'>&#x110000;")
        << QByteArray("<p title=\"\xEF\xBF\xBD\">\xEF\xBF\xBD</p>");
}

void TestHtmlSerializer::tagNamesAndNul()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, expected);
    const std::string actual = SerializeBodyInnerHtml(std::string_view(html.data(), html.size()));
    QCOMPARE(QByteArray::fromStdString(actual), expected);
    // On top of the exact match, the output holds no NUL, and decoding it as UTF-8 and encoding it
    // again changes nothing; any invalid sequence left behind would be replaced during decoding
    // and break this equality.
    QVERIFY(!QByteArray::fromStdString(actual).contains('\0'));
    QVERIFY(QString::fromUtf8(actual).toUtf8() == QByteArray::fromStdString(actual));
}

// With scripting on, as in a browser, noscript holds its source up to the
// next "</noscript" as raw text, in the head as in the body.
void TestHtmlSerializer::noscript_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("expected");
    // Raw text ends at the first </noscript, even inside what looks like a comment. The leftover
    // --> becomes body text, hence --&gt;, and the second </noscript> closes nothing and
    // disappears.
    QTest::newRow("end tag inside a comment ends it")
        << QByteArray("<div><noscript><!-- </noscript> --><b>b</b></noscript></div>")
        << QByteArray("<div><noscript><!-- </noscript> --&gt;<b>b</b></div>");
    // In the head, noscript stays in the head, so neither its markup here nor the tracking pixel
    // below reaches the body.
    QTest::newRow("in the head, markup stays in the head")
        << QByteArray("<head><noscript><p>x</p></noscript></head><body>y") << QByteArray("y");
    QTest::newRow("tracking pixel in the head")
        << QByteArray("<head><noscript><img src=\"pixel.gif\"></noscript></head><body><p>z</p>")
        << QByteArray("<p>z</p>");
    QTest::newRow("first thing in the page belongs to the head")
        << QByteArray("<noscript><b>x</noscript>y") << QByteArray("y");
    QTest::newRow("unclosed formatting inside is text") << QByteArray(
        "<body><noscript><b>x</noscript>y") << QByteArray("<noscript><b>x</noscript>y");
    QTest::newRow("nested start tag is text")
        << QByteArray("<body><noscript><noscript>a</noscript>b</noscript>")
        << QByteArray("<noscript><noscript>a</noscript>b");
    QTest::newRow("start tag gumbo saw inside a comment")
        << QByteArray("<body><noscript><!--</noscript><noscript>--></noscript>z")
        << QByteArray("<noscript><!--</noscript><noscript>--></noscript>z");
    // The </p> inside is raw text, so the paragraph stays open and closes after z.
    QTest::newRow("closes no paragraph") << QByteArray("<p>x<noscript></p><p>y</noscript>z")
                                         << QByteArray("<p>x<noscript></p><p>y</noscript>z</p>");
    // Content inside a table that is not table markup is moved out to just before the table.
    QTest::newRow("foster-parented out of a table")
        << QByteArray("<table><noscript><tr></noscript></table>")
        << QByteArray("<noscript><tr></noscript><table></table>");
    QTest::newRow("runs to the end without an end tag")
        << QByteArray("<body><noscript><p>a") << QByteArray("<noscript><p>a</noscript>");
    // Without its closing > the end tag is only text, and the element is closed at the end of
    // input.
    QTest::newRow("end tag at the very end is text") << QByteArray(
        "<body><noscript>a</noscript") << QByteArray("<noscript>a</noscript</noscript>");
    QTest::newRow("end tag in upper case with a blank")
        << QByteArray("<body><noscript>a</NOSCRIPT >b") << QByteArray("<noscript>a</noscript>b");
    // Only the exact name ends the element, so "</noscriptx>" stays text.
    QTest::newRow("longer name is no end tag")
        << QByteArray("<body><noscript>a</noscriptx>b</noscript>")
        << QByteArray("<noscript>a</noscriptx>b</noscript>");
    QTest::newRow("newlines normalised, NUL replaced")
        << bytes("<body><noscript>a\r\nb\rc\0</noscript>")
        << QByteArray("<noscript>a\nb\nc\xEF\xBF\xBD</noscript>");
    QTest::newRow("inside svg it is an svg element")
        << QByteArray("<svg><noscript>a&amp;b</noscript></svg>")
        << QByteArray("<svg><noscript>a&amp;b</noscript></svg>");
    // Inside select the noscript tag is ignored, while its option is kept.
    QTest::newRow("ignored in select")
        << QByteArray("<select><noscript><option>x</noscript></select>")
        << QByteArray("<select><option>x</option></select>");
}

void TestHtmlSerializer::noscript()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, expected);
    const std::string actual = SerializeBodyInnerHtml(std::string_view(html.data(), html.size()));
    QCOMPARE(QByteArray::fromStdString(actual), expected);
}

void TestHtmlSerializer::deepNestingDoesNotExhaustTheStack()
{
    // The deepest page that is accepted at all.
    constexpr int depth = int(MaxNestingDepth);
    std::string html;
    // Exactly MaxNestingDepth levels, which is still accepted; one more is refused in the last
    // case.
    for (int i = 0; i < depth; ++i)
        html += "<span>";
    html += "x";
    const std::string actual = SerializeBodyInnerHtml(html);
    QVERIFY(actual.starts_with("<span><span>"));
    QVERIFY(actual.ends_with("</span></span>"));
    // Each level adds "<span>" and "</span>", 6 + 7 bytes, plus one byte for x; a depth of 2, for
    // example, gives 2 * 13 + 1 = 27 bytes.
    QCOMPARE(actual.size(), depth * (6 + 7) + 1);
}

void TestHtmlSerializer::nestingDepthEstimate_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<int>("depth");
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("flat") << QByteArray("<div>a</div><div>b</div>") << 1;
    // Depth counts open elements at their deepest point: html, body, div and span give 4.
    QTest::newRow("nested") << QByteArray("<html><body><div><span>x</span></div></body></html>")
                            << 4;
    QTest::newRow("unclosed") << QByteArray("<b><i><u>x") << 3;
    // br and img are void and add nothing; svg adds one level under div, and <path/> inside svg
    // closes itself, so the deepest point is 2.
    QTest::newRow("void, and self-closing in svg")
        << QByteArray("<div><br><img src=x><svg><path/></svg></div>") << 2;
    // In HTML the slash of <div/> is ignored, so the three divs nest to depth 3.
    QTest::newRow("/> opens an HTML element") << QByteArray("<div/><div/><div/>") << 3;
    QTest::newRow("stray end tags close nothing") << QByteArray("<div></x><div></x>") << 2;
    // div, b and i reach 3; </div> closes all three, and span alone is back at 1.
    QTest::newRow("end tag closes what lies inside") << QByteArray("<div><b><i></div><span>") << 3;
    // Tags inside script text and inside comments are not counted, leaving the single level of p.
    QTest::newRow("tags inside script and comments")
        << QByteArray("<script>'<div><div>'</script><!-- <b><b> --><p>") << 1;
    // The whole string is expected to reach only 1, so neither the list items nor the run of
    // unclosed p elements stack up.
    QTest::newRow("implied end tags") << QByteArray("<ul><li>a<li>b<li>c</ul><p>1<p>2<p>3") << 1;
    QTest::newRow("upper case") << QByteArray("<DIV><Span>x</SPAN></div>") << 2;
    // A bare < followed by a blank or a digit opens nothing; only div counts.
    QTest::newRow("comments, doctype and text")
        << QByteArray("<!DOCTYPE html><!-- x --> a < b <3 <div>") << 1;
    // End tags with nothing open leave the depth at zero, not below it, so the div then reaches 1.
    QTest::newRow("stray end tags") << QByteArray("</div></div><div>") << 1;
}

void TestHtmlSerializer::nestingDepthEstimate()
{
    QFETCH(QByteArray, html);
    QFETCH(int, depth);
    QCOMPARE(EstimatedNestingDepth(std::string_view(html.data(), html.size())), std::size_t(depth));
}

void TestHtmlSerializer::tooDeepAPageIsRefusedBeforeParsing()
{
    // <body> followed by MaxNestingDepth + 1 b elements, since i runs from 0 to MaxNestingDepth
    // inclusive, one level past the depth accepted above.
    std::string html = "<body>";
    for (std::size_t i = 0; i <= MaxNestingDepth; ++i)
        html += "<b>";
    QVERIFY_THROWS_EXCEPTION(snipwise::browser::EBrowserError, SerializeBodyInnerHtml(html));
}

QTEST_GUILESS_MAIN(TestHtmlSerializer)
#include "tst_htmlserializer.moc"
