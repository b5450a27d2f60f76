// The clipboard writer against an in-memory clipboard, its error messages, and
// the Qt backend when there is no GUI application.
#include "FakeClipboardPlatform.h"
#include "clipboard/Clipboard.h"
#include "clipboard/QtClipboardPlatform.h"

#include <QTest>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>

using namespace snipwise::clipboard;
using Step = FakeClipboardPlatform::Step;

// Registers the fake's step enum with Qt's meta-type system, so that `failures_data` can hold it
// in a test column and `QFETCH` can read it back.
Q_DECLARE_METATYPE(Step)

namespace {

// Stops at the first zero byte of `text`. Rows that need inner zeros build their array with an
// explicit length instead.
QByteArray bytes(const char *text)
{
    return QByteArray(text);
}

// The three-line message written out by hand.
QString expectedMessage(const QString &step, int code, const QString &text)
{
    // The lines are joined by CR LF. For example, step "x" with code -5 and text "Unknown error
    // -5" gives "APIClipboard: x\r\nSystem error code: -5\r\nSystem error message: Unknown error
    // -5".
    return QStringLiteral("APIClipboard: %1\r\nSystem error code: %2\r\nSystem error message: %3")
        .arg(step)
        .arg(code)
        .arg(text);
}

// Two formats that stand for content already on the clipboard. Tests compare against a fresh copy
// to prove that a call did or did not touch it, and `withoutClearKeepsOtherFormats` overwrites
// format 49161 while 13 must survive.
std::map<unsigned, QByteArray> oldContent()
{
    return { { 13, bytes("old unicode") }, { 49161, bytes("old private") } };
}

} // namespace

// QtTest runs each private slot in declaration order. A slot with a `_data` partner runs once for
// each row added there.
class TestClipboard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyTextDoesNotOpen();
    void copiesTextAsCfText_data();
    void copiesTextAsCfText();
    void copiesPngAsItIs_data();
    void copiesPngAsItIs();
    void failures_data();
    void failures();
    void nonPositiveSizeDoesNothing_data();
    void nonPositiveSizeDoesNothing();
    void withoutClearKeepsOtherFormats();
    void textBlockSizeLimit_data();
    void textBlockSizeLimit();
    void trimSystemMessage_data();
    void trimSystemMessage();
    void systemErrorText_data();
    void systemErrorText();
    void realBackendWithoutGuiApplicationFailsToOpen();
};

// An empty string must return before any platform call, so not even "open" is recorded and both
// old formats stay.
void TestClipboard::emptyTextDoesNotOpen()
{
    FakeClipboardPlatform fake;
    fake.content = oldContent();
    CopyTextToClipboard(fake, std::string());
    QVERIFY(fake.calls.isEmpty());
    QVERIFY(fake.content == oldContent());
}

void TestClipboard::copiesTextAsCfText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("abc") << bytes("abc");
    QTest::newRow("default caption") << bytes("No URL currently generated");
    QTest::newRow("short url") << bytes("http://sho.rt/Ab3");
    QTest::newRow("utf-8") << QByteArray("Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC");
    QTest::newRow("one char") << bytes("x");
}

// The rows cover ASCII, a multi-byte UTF-8 sequence and a single byte. The writer must pass every
// byte through unchanged.
void TestClipboard::copiesTextAsCfText()
{
    QFETCH(QByteArray, text);
    FakeClipboardPlatform fake;
    fake.content = oldContent();

    CopyTextToClipboard(fake, text.toStdString());

    // The block holds the text plus a terminating zero, so "abc" gives a 4-byte allocation and the
    // recorded call "allocate 0x2042 4".
    const QString size = QString::number(text.size() + 1);
    // The whole sequence is checked: open, empty the old content, allocate, lock and unlock block
    // #1, hand it over under format 1, and close. Any extra, missing or reordered call fails the
    // comparison.
    const QStringList expectedCalls { QStringLiteral("open"), QStringLiteral("empty"),
        QStringLiteral("allocate 0x2042 ") + size, QStringLiteral("lock #1"),
        QStringLiteral("unlock #1"), QStringLiteral("setData 1 #1"), QStringLiteral("close") };
    QCOMPARE(fake.calls, expectedCalls);
    QCOMPARE(fake.allocations.size(), std::size_t(1));
    QCOMPARE(fake.allocations.front().flags, 0x2042u);
    QCOMPARE(fake.allocations.front().size, std::size_t(text.size() + 1));

    // Only CF_TEXT is left, with its terminating zero.
    QCOMPARE(fake.content.size(), std::size_t(1));
    QCOMPARE(fake.content.begin()->first, 1u);
    QCOMPARE(fake.content.begin()->second, text + QByteArray(1, '\0'));
    QVERIFY(!fake.isOpen());
    // No out-of-order use was noted by the fake, and no block is left live once the clipboard has
    // taken it.
    QCOMPARE(fake.misuse, QStringList());
    QCOMPARE(fake.liveBlocks(), std::size_t(0));
}

void TestClipboard::copiesPngAsItIs_data()
{
    QTest::addColumn<QByteArray>("png");
    // Zero bytes inside a picture belong to it: nothing ends at the first one.
    QTest::newRow("png signature and zeros") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    QTest::newRow("one byte") << bytes("x");
    // An empty picture must take the same early return as empty text.
    QTest::newRow("none: clipboard untouched") << QByteArray();
}

void TestClipboard::copiesPngAsItIs()
{
    QFETCH(QByteArray, png);
    FakeClipboardPlatform fake;
    fake.content = oldContent();

    // The view is built with an explicit size, so embedded zeros reach the writer.
    CopyPngToClipboard(fake, std::string_view(png.constData(), std::size_t(png.size())));

    if (png.isEmpty()) {
        QVERIFY(fake.calls.isEmpty());
        QVERIFY(fake.content == oldContent());
        return;
    }
    // The picture replaces everything, exactly its own size, no zero added.
    QCOMPARE(fake.content.size(), std::size_t(1));
    QCOMPARE(fake.content.begin()->first, CF_PNG);
    QCOMPARE(fake.content.begin()->second, png);
    // Unlike text, no byte is added: the 16-byte row allocates exactly 16.
    QCOMPARE(fake.allocations.front().size, std::size_t(png.size()));
    QVERIFY(!fake.isOpen());
    QCOMPARE(fake.misuse, QStringList());
    QCOMPARE(fake.liveBlocks(), std::size_t(0));
}

void TestClipboard::failures_data()
{
    // The columns are: the step the fake fails at, the errno it sets there, the errno set when a
    // block is freed, and the expected step message, code and text.
    QTest::addColumn<Step>("step");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("errnoOnFree");
    QTest::addColumn<QString>("stepMessage");
    QTest::addColumn<int>("expectedCode");
    QTest::addColumn<QString>("expectedText");

    const QString open = QStringLiteral("could not open the clipboard.");
    const QString allocate = QStringLiteral("could not allocate memory for clipboard data.");
    const QString lock = QStringLiteral("could not lock global memory handle.");
    const QString handOver = QStringLiteral("could not copy data block to clipboard.");
    const QString busy = QStringLiteral("Device or resource busy");
    const QString noMemory = QStringLiteral("Cannot allocate memory");
    const QString invalid = QStringLiteral("Invalid argument");
    const QString denied = QStringLiteral("Permission denied");

    // A zero errno-on-free leaves the failing step's code in place, so the first four rows report
    // that step's own error.
    QTest::newRow("held open by another program")
        << Step::Open << EBUSY << 0 << open << EBUSY << busy;
    QTest::newRow("out of memory")
        << Step::Allocate << ENOMEM << 0 << allocate << ENOMEM << noMemory;
    QTest::newRow("lock") << Step::Lock << EINVAL << 0 << lock << EINVAL << invalid;
    QTest::newRow("hand-over") << Step::HandOver << EACCES << 0 << handOver << EACCES << denied;
    // The code is read after the failed step's block has been freed.
    QTest::newRow("lock, code read after free")
        << Step::Lock << EINVAL << ENOMEM << lock << ENOMEM << noMemory;
    // Here free overwrites EACCES with EBUSY, and the message must carry EBUSY.
    QTest::newRow("hand-over, code read after free")
        << Step::HandOver << EACCES << EBUSY << handOver << EBUSY << busy;
    // A negative code still yields a message, and the sign is kept in both the code line and the
    // text.
    QTest::newRow("negative code")
        << Step::Open << -5 << 0 << open << -5 << QStringLiteral("Unknown error -5");
}

void TestClipboard::failures()
{
    QFETCH(Step, step);
    QFETCH(int, error);
    QFETCH(int, errnoOnFree);
    QFETCH(QString, stepMessage);
    QFETCH(int, expectedCode);
    QFETCH(QString, expectedText);

    FakeClipboardPlatform fake;
    fake.content = oldContent();
    // `failAt` makes the chosen step fail with `error` as errno. `errnoOnFree` then replaces errno
    // whenever a block is freed.
    fake.failAt(step, error);
    fake.errnoOnFree = errnoOnFree;

    // Held in an optional so the test can first assert that an exception came out and then inspect
    // it after the catch.
    std::optional<EclipboardError> caught;
    try {
        CopyTextToClipboard(fake, "abc");
    } catch (const EclipboardError &e) {
        caught = e;
    }
    QVERIFY(caught.has_value());
    QCOMPARE(QString::fromStdString(caught->message()),
        expectedMessage(stepMessage, expectedCode, expectedText));
    QCOMPARE(QString::fromStdString(caught->className()), QStringLiteral("EclipboardError"));

    // Whatever step fails, the clipboard ends closed, without misuse and with no block left
    // allocated.
    QVERIFY(!fake.isOpen());
    QCOMPARE(fake.misuse, QStringList());
    QCOMPARE(fake.liveBlocks(), std::size_t(0));
    // A failed open means nothing else is called and the old content survives, because it was
    // never emptied.
    if (step == Step::Open) {
        QCOMPARE(fake.calls, QStringList { QStringLiteral("open") });
        QVERIFY(fake.content == oldContent());
    } else {
        // After a successful open, close runs exactly once and as the very last call. The content
        // is gone because "empty" ran before the failing step.
        QCOMPARE(fake.calls.count(QStringLiteral("close")), 1);
        QCOMPARE(fake.calls.last(), QStringLiteral("close"));
        QVERIFY(fake.content.empty());
    }
    // Only a failure at lock or hand-over leaves a block to release. An allocate failure has none,
    // so "free #1" must not appear then.
    if (step == Step::Lock || step == Step::HandOver) {
        QCOMPARE(fake.calls.count(QStringLiteral("free #1")), 1);
        // The free comes right before the final close, which is the second-to-last entry.
        QCOMPARE(fake.calls.at(fake.calls.size() - 2), QStringLiteral("free #1"));
    } else {
        QVERIFY(!fake.calls.contains(QStringLiteral("free #1")));
    }
}

void TestClipboard::nonPositiveSizeDoesNothing_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("zero") << 0;
    QTest::newRow("minus one") << -1;
    // `INT32_MIN` checks that the most negative size is refused like -1, not treated as a huge
    // length.
    QTest::newRow("most negative") << int(INT32_MIN);
}

void TestClipboard::nonPositiveSizeDoesNothing()
{
    QFETCH(int, size);
    const char data[] = "abc";

    FakeClipboardPlatform direct;
    direct.content = oldContent();
    // `PutClipboardBlock` returns before opening when the size is zero or below.
    PutClipboardBlock(direct, CF_TEXT, data, size);
    QVERIFY(direct.calls.isEmpty());
    QVERIFY(direct.content == oldContent());

    // Through the buffer layer the clipboard is still opened, emptied and closed.
    FakeClipboardPlatform buffered;
    buffered.content = oldContent();
    // With clear set, opening and emptying happen before the size is looked at, so the old content
    // is lost even though nothing is allocated.
    SetClipboardBuffer(buffered, CF_TEXT, data, size, true);
    QCOMPARE(buffered.calls,
        (QStringList { QStringLiteral("open"), QStringLiteral("empty"), QStringLiteral("close") }));
    QVERIFY(buffered.allocations.empty());
    QVERIFY(buffered.content.empty());
    QCOMPARE(buffered.misuse, QStringList());
}

void TestClipboard::withoutClearKeepsOtherFormats()
{
    FakeClipboardPlatform fake;
    fake.content = oldContent();
    const unsigned char data[] = { 0x00, 0xFF, 0x10 };
    // With the last argument false, "empty" is skipped. Format 13 must survive while 49161 is
    // replaced by three raw bytes, one of them zero.
    SetClipboardBuffer(fake, 49161, data, 3, false);
    QVERIFY(!fake.calls.contains(QStringLiteral("empty")));
    QCOMPARE(fake.content.size(), std::size_t(2));
    QCOMPARE(fake.content[13], bytes("old unicode"));
    QCOMPARE(fake.content[49161], QByteArray("\x00\xFF\x10", 3));
    QVERIFY(!fake.isOpen());
}

void TestClipboard::textBlockSizeLimit_data()
{
    // `length` is the text length, and `size` is the block size expected when it fits.
    QTest::addColumn<qulonglong>("length");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<int>("size");
    // A block is the length plus one, for the terminating zero, and must fit in `int32`. So 3
    // gives 4, and `INT32_MAX - 1` gives exactly `INT32_MAX`.
    QTest::newRow("short") << qulonglong(3) << true << 4;
    QTest::newRow("largest") << qulonglong(INT32_MAX - 1) << true << int(INT32_MAX);
    // `INT32_MAX` plus one no longer fits, so there is no size.
    QTest::newRow("one too long") << qulonglong(INT32_MAX) << false << 0;
    // For the largest `size_t`, adding one would wrap to zero, and this must also be refused
    // rather than give a tiny block.
    QTest::newRow("far too long") << qulonglong(std::numeric_limits<std::size_t>::max()) << false
                                  << 0;
}

void TestClipboard::textBlockSizeLimit()
{
    QFETCH(qulonglong, length);
    QFETCH(bool, fits);
    QFETCH(int, size);
    const std::optional<std::int32_t> result = textBlockSize(std::size_t(length));
    QCOMPARE(result.has_value(), fits);
    // The value is only read when one is present.
    if (fits) QCOMPARE(*result, size);
}

void TestClipboard::trimSystemMessage_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("expected");

    // Rows show the tail rules: periods, blanks, CR LF and other control bytes are removed from
    // the end only, repeatedly, until another byte is reached.
    QTest::newRow("clean") << bytes("Invalid argument") << bytes("Invalid argument");
    QTest::newRow("period") << bytes("Access is denied.") << bytes("Access is denied");
    QTest::newRow("windows line end") << bytes("The operation completed successfully.\r\n")
                                      << bytes("The operation completed successfully");
    QTest::newRow("mixed tail") << bytes("Busy . .\t\x01\x7F. ") << bytes("Busy");
    // Periods and blanks inside the message stay; only the tail is cut.
    QTest::newRow("inner periods and blanks") << bytes("a. b .c") << bytes("a. b .c");
    // A message made only of junk trims to nothing.
    QTest::newRow("only junk") << bytes(" ...\r\n") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
    // A last byte at or above 0x80 is not treated as junk and is kept.
    QTest::newRow("non-ascii last byte") << QByteArray("Caf\xC3\xA9") << QByteArray("Caf\xC3\xA9");
    // The message ends at its first zero byte, even when the view's length is 7.
    QTest::newRow("zero byte ends it") << QByteArray("abc\0def", 7) << bytes("abc");
    // The text is cut to 255 bytes first, so 300 'a's become 255.
    QTest::newRow("cut at 255") << QByteArray(300, 'a') << QByteArray(255, 'a');
    // 253 'a's plus ". bbbb" is 259 bytes. The cut to 255 leaves 253 'a's plus ". ", and the
    // trailing blank and period are then stripped.
    QTest::newRow("cut, then stripped")
        << QByteArray(253, 'a') + bytes(". bbbb") << QByteArray(253, 'a');
    // Exactly 255 bytes are kept whole, including the final 'z'.
    QTest::newRow("255 exactly") << QByteArray(254, 'a') + bytes("z") << QByteArray(254, 'a') + "z";
}

void TestClipboard::trimSystemMessage()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, expected);
    const std::string result
        = snipwise::clipboard::TrimSystemMessage(std::string_view(raw.constData(), raw.size()));
    QCOMPARE(QByteArray::fromStdString(result), expected);
}

void TestClipboard::systemErrorText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expected");
    // Zero yields "Success", and an unrecognized code falls back to "Unknown error" followed by
    // the number.
    QTest::newRow("EBUSY") << EBUSY << QStringLiteral("Device or resource busy");
    QTest::newRow("ENOMEM") << ENOMEM << QStringLiteral("Cannot allocate memory");
    QTest::newRow("ENODEV") << ENODEV << QStringLiteral("No such device");
    QTest::newRow("zero") << 0 << QStringLiteral("Success");
    QTest::newRow("unknown") << 987654 << QStringLiteral("Unknown error 987654");
}

void TestClipboard::systemErrorText()
{
    QFETCH(int, code);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(snipwise::clipboard::SystemErrorText(code)), expected);
}

// Under `QTEST_GUILESS_MAIN` there is no GUI application, so the Qt backend cannot open a
// clipboard and the writer must report ENODEV at the open step.
void TestClipboard::realBackendWithoutGuiApplicationFailsToOpen()
{
    QtClipboardPlatform platform;
    try {
        CopyTextToClipboard(platform, "abc");
        // Reached only if no exception was thrown.
        QFAIL("no error raised");
    } catch (const EclipboardError &e) {
        QCOMPARE(QString::fromStdString(e.message()),
            expectedMessage(QStringLiteral("could not open the clipboard."), ENODEV,
                QStringLiteral("No such device")));
    }
    // A close after the failed open must return false.
    QVERIFY(!platform.close()); // it was never opened
}

// Runs the tests with only a core application, which the Qt backend test above depends on.
QTEST_GUILESS_MAIN(TestClipboard)
#include "tst_clipboard.moc"
