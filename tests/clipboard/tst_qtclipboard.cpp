// The Qt clipboard backend inside one process (offscreen platform): what the
// writer leaves on the clipboard and how the backend reports misuse.
#include "clipboard/Clipboard.h"
#include "clipboard/QtClipboardPlatform.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTest>

#include <cerrno>
#include <cstring>

using namespace snipwise::clipboard;

namespace {

// Puts three formats on the clipboard, so a test can tell that a copy removes all of them and not
// just text/plain.
void putOldContent()
{
    auto *mime = new QMimeData; // owned by the clipboard
    mime->setText(QStringLiteral("old text"));
    mime->setHtml(QStringLiteral("<b>old</b>"));
    mime->setData(QStringLiteral("application/x-old"), "old");
    QGuiApplication::clipboard()->setMimeData(mime);
}

// Yields an empty list when the clipboard holds no mime data at all, so "nothing left" compares
// equal to `QStringList()`.
QStringList clipboardFormats()
{
    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    return mime ? mime->formats() : QStringList();
}

// Forwards to the real backend but refuses the hand-over, to see what a
// failure after emptying leaves behind.
class RefusingHandOver final : public ClipboardPlatform
{
public:
    bool open() override { return m_real.open(); }
    bool empty() override { return m_real.empty(); }
    // Fails with EBUSY without passing the block to the real backend. The writer then releases it
    // through `free`, which still forwards to the backend.
    bool setData(unsigned, BlockHandle) override
    {
        errno = EBUSY;
        return false;
    }
    bool close() override { return m_real.close(); }
    BlockHandle allocate(unsigned flags, std::size_t size) override
    {
        return m_real.allocate(flags, size);
    }
    void *lock(BlockHandle block) override { return m_real.lock(block); }
    bool unlock(BlockHandle block) override { return m_real.unlock(block); }
    void free(BlockHandle block) override { m_real.free(block); }

    // Public, so the test can reopen and close the real backend afterwards.
    QtClipboardPlatform m_real;
};

} // namespace

class TestQtClipboard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void replacesContentWithTextPlain_data();
    void replacesContentWithTextPlain();
    void emptyTextLeavesContent();
    void failureAfterEmptyingLeavesClipboardEmpty();
    void backendReportsMisuse();
    void blocksAreZeroFilledAndFreeKeepsErrno();
    void otherFormatsGetPrivateMimeType();
    void pictureIsOfferedAsImagePng();
};

void TestQtClipboard::replacesContentWithTextPlain_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("abc") << QByteArray("abc");
    QTest::newRow("utf-8") << QByteArray("Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xE6\x97\xA5");
}

void TestQtClipboard::replacesContentWithTextPlain()
{
    QFETCH(QByteArray, text);
    putOldContent();
    // The replacement is only visible if more than one format was there before.
    QVERIFY(clipboardFormats().size() > 1);

    QtClipboardPlatform platform;
    CopyTextToClipboard(platform, text.toStdString());

    QCOMPARE(clipboardFormats(), QStringList { QStringLiteral("text/plain") });
    // The zero byte ends the text; it is not part of the offered data.
    QCOMPARE(QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("text/plain")), text);
    // Reading back as text must give the same characters as decoding the bytes as UTF-8.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8(text));

    // Closed again: a second copy through the same backend works.
    CopyTextToClipboard(platform, "second");
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("second"));
}

void TestQtClipboard::emptyTextLeavesContent()
{
    QGuiApplication::clipboard()->setText(QStringLiteral("keep me"));
    QtClipboardPlatform platform;
    // Empty text must not open the clipboard, so the earlier text stays.
    CopyTextToClipboard(platform, std::string());
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("keep me"));
}

void TestQtClipboard::failureAfterEmptyingLeavesClipboardEmpty()
{
    putOldContent();
    RefusingHandOver platform;
    // The hand-over is refused after the clipboard was emptied, so the writer throws and no
    // formats remain.
    QVERIFY_THROWS_EXCEPTION(EclipboardError, CopyTextToClipboard(platform, "abc"));
    QCOMPARE(clipboardFormats(), QStringList());
    // The clipboard was closed again.
    QVERIFY(platform.m_real.open());
    QVERIFY(platform.m_real.close());
}

void TestQtClipboard::backendReportsMisuse()
{
    QtClipboardPlatform platform;

    errno = 0;
    // Empty and close before open fail with EPERM, and a second open while open fails with EBUSY.
    QVERIFY(!platform.empty());
    QCOMPARE(errno, EPERM);
    QVERIFY(!platform.close());
    QCOMPARE(errno, EPERM);

    QVERIFY(platform.open());
    errno = 0;
    QVERIFY(!platform.open());
    QCOMPARE(errno, EBUSY);

    errno = 0;
    // An unknown handle is refused with EINVAL and cannot be locked.
    QVERIFY(!platform.setData(CF_TEXT, static_cast<BlockHandle>(12345)));
    QCOMPARE(errno, EINVAL);
    QVERIFY(!platform.lock(static_cast<BlockHandle>(12345)));

    const BlockHandle block = platform.allocate(ClipboardBlockFlags, 4);
    QVERIFY(block != NullBlock);
    void *bytes = platform.lock(block);
    QVERIFY(bytes);
    // Four bytes: "xyz" and its terminating zero.
    std::memcpy(bytes, "xyz", 4);
    errno = 0;
    // A block cannot be handed over while locked or under format 0. Unlocking works once, and a
    // second unlock fails.
    QVERIFY(!platform.setData(CF_TEXT, block)); // still locked
    QCOMPARE(errno, EINVAL);
    QVERIFY(!platform.setData(0, block));
    QVERIFY(platform.unlock(block));
    QVERIFY(!platform.unlock(block));
    QVERIFY(platform.setData(CF_TEXT, block));
    // The terminating zero ends the text, so the clipboard shows "xyz".
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("xyz"));

    // Handed over: the block is no longer the caller's.
    QVERIFY(!platform.lock(block));
    QVERIFY(!platform.setData(CF_TEXT, block));
    platform.free(block); // ignored
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("xyz"));

    QVERIFY(platform.close());
}

void TestQtClipboard::blocksAreZeroFilledAndFreeKeepsErrno()
{
    QtClipboardPlatform platform;
    // Every one of the 4096 bytes of a new block reads as zero.
    const BlockHandle block = platform.allocate(ClipboardBlockFlags, 4096);
    QVERIFY(block != NullBlock);
    const auto *bytes = static_cast<const unsigned char *>(platform.lock(block));
    QVERIFY(bytes);
    for (int i = 0; i < 4096; ++i)
        QCOMPARE(bytes[i], 0u);
    QVERIFY(platform.unlock(block));

    // `free` must leave errno as it found it, here EACCES, and the freed handle can no longer be
    // locked.
    errno = EACCES;
    platform.free(block);
    QCOMPARE(errno, EACCES);
    QVERIFY(!platform.lock(block));

    errno = 0;
    // Half of the largest `size_t` cannot be allocated; the result is `NullBlock` with ENOMEM.
    QCOMPARE(platform.allocate(ClipboardBlockFlags, std::size_t(-1) / 2), NullBlock);
    QCOMPARE(errno, ENOMEM);
}

void TestQtClipboard::otherFormatsGetPrivateMimeType()
{
    QtClipboardPlatform platform;
    const char text[] = "hello";
    const unsigned char raw[] = { 0x01, 0x00, 0x02 };
    // `sizeof text` is 6, counting the zero. Format 13 is then added without clearing, so both
    // formats must be present.
    SetClipboardBuffer(platform, CF_TEXT, text, sizeof text, true);
    SetClipboardBuffer(platform, 13, raw, sizeof raw, false);

    const QStringList formats = clipboardFormats();
    QCOMPARE(formats.size(), 2);
    QVERIFY(formats.contains(QStringLiteral("text/plain")));
    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    // A format other than text is offered under a private mime type named with its number, with
    // all raw bytes kept, including the zero.
    QCOMPARE(mime->data(QStringLiteral("application/x-snipwise-format-13")),
        QByteArray("\x01\x00\x02", 3));
    QCOMPARE(mime->text(), QStringLiteral("hello"));
}

void TestQtClipboard::pictureIsOfferedAsImagePng()
{
    putOldContent();
    // A small all-black grayscale image is encoded to PNG in memory, giving real PNG bytes to
    // copy.
    QImage image(8, 8, QImage::Format_Grayscale8);
    image.fill(0);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(image.save(&buffer, "PNG"));

    QtClipboardPlatform platform;
    CopyPngToClipboard(platform, std::string_view(png.constData(), std::size_t(png.size())));

    // The picture replaces all three old formats, and its bytes come back unchanged.
    QCOMPARE(clipboardFormats(), QStringList { QStringLiteral("image/png") });
    QCOMPARE(QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("image/png")), png);
    // The text path is untouched: a later text replaces the picture.
    CopyTextToClipboard(platform, "http://sho.rt/Ab3");
    QCOMPARE(clipboardFormats(), QStringList { QStringLiteral("text/plain") });
}

// `QTEST_MAIN` builds a GUI application, so a clipboard exists here, unlike in the GUI-less test.
QTEST_MAIN(TestQtClipboard)
#include "tst_qtclipboard.moc"
