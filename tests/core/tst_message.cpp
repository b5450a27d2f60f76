// The one codec between the program and its helper: what is written reads
// back, and a body that is cut short, too long in a field, out of range or
// followed by more bytes is refused, never read past its end.
#include "core/Message.h"

#include <QTest>

using namespace snipwise::message;

namespace {

std::string bodyOf(const std::string &message)
{
    return message.substr(HeaderBytes);
}

} // namespace

class TestMessage final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip()
    {
        const std::string text("a\0b\xff", 4);
        const std::string message = Writer().u8(7).u64(0x0102030405060708u).text(text).take();
        QCOMPARE(BodyLength(message), std::uint64_t(1 + 8 + 8 + 4));
        QCOMPARE(message.size(), HeaderBytes + 1 + 8 + 8 + 4);
        const std::string body = bodyOf(message);
        Reader reader(body);
        QCOMPARE(reader.u8(), std::uint8_t(7));
        QCOMPARE(reader.u64(), std::uint64_t(0x0102030405060708u));
        QCOMPARE(reader.text(4), text);
        QVERIFY(reader.complete());
    }

    void malformedBodiesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("maxText");
        const std::string good = bodyOf(Writer().u8(2).text("abc").take());
        const QByteArray whole = QByteArray::fromStdString(good);
        QTest::newRow("cut in the length") << whole.left(5) << 16;
        QTest::newRow("cut in the text") << whole.chopped(1) << 16;
        QTest::newRow("bytes after it") << whole + 'x' << 16;
        QTest::newRow("text over its bound") << whole << 2;
        QTest::newRow("choice out of range")
            << QByteArray::fromStdString(bodyOf(Writer().u8(9).text("abc").take())) << 16;
        // A length that no body holds: refused without taking the memory.
        QTest::newRow("huge length")
            << QByteArray::fromStdString(bodyOf(Writer().u8(2).u64(~std::uint64_t(0)).take()))
            << (1 << 30);
        QTest::newRow("empty") << QByteArray() << 16;
    }

    void malformedBodiesAreRefused()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, maxText);
        Reader reader(std::string_view(body.constData(), std::size_t(body.size())));
        reader.choice(2);
        const std::string text = reader.text(std::uint64_t(maxText));
        QVERIFY(!reader.complete());
        QVERIFY(text.empty() || reader.ok());
        // Once failed, it stays failed and reads nothing more.
        if (!reader.ok()) {
            QCOMPARE(reader.u64(), std::uint64_t(0));
            QVERIFY(!reader.ok());
        }
    }
};

QTEST_GUILESS_MAIN(TestMessage)
#include "tst_message.moc"
