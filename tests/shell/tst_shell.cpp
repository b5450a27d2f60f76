// XdgOpenShell against a stub xdg-open found first in PATH. The stub writes
// every argument it gets, each ended by a zero byte, so the test sees exactly
// how many arguments arrived and what they were.
#include "shorten/Shell.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using snipwise::shorten::XdgOpenShell;

namespace {

const char stubScript[]
    = "#!/bin/sh\n"
      "out=\"$SNIPWISE_STUB_OUT\"\n"
      "if [ -n \"$SNIPWISE_STUB_DELAY\" ]; then sleep \"$SNIPWISE_STUB_DELAY\"; fi\n"
      "for arg in \"$@\"; do printf '%s\\000' \"$arg\"; done > \"$out.part\"\n"
      "mv \"$out.part\" \"$out\"\n";

// Texts a shell would act on if one were in between.
const char *const injectedFiles[] = { "pwned1", "pwned2", "pwned3", "pwned4", "pwned5" };

} // namespace

class TestShell : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void passesTextAsOneArgument_data();
    void passesTextAsOneArgument();
    void returnsWithoutWaiting();
    void missingProgramIsNotReported();

private:
    QString nextOutputFile();

    QTemporaryDir m_dir;
    QString m_stub;
    QString m_work;
    int m_calls = 0;
};

void TestShell::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("bin")));
    m_stub = m_dir.filePath(QStringLiteral("bin/xdg-open"));
    QFile stub(m_stub);
    QVERIFY(stub.open(QIODevice::WriteOnly));
    QVERIFY(stub.write(stubScript) > 0);
    stub.close();
    QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_dir.filePath(QStringLiteral("bin"))) + ':' + path);

    // The shell and anything it might run work in here, next to a victim
    // folder that "rm -rf x" would remove.
    m_work = m_dir.filePath(QStringLiteral("work"));
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("work/x")));
    QFile victim(m_work + QStringLiteral("/x/keep"));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.close();
    QVERIFY(QDir::setCurrent(m_work));
}

QString TestShell::nextOutputFile()
{
    const QString file = m_dir.filePath(QStringLiteral("call%1").arg(++m_calls));
    qputenv("SNIPWISE_STUB_OUT", QFile::encodeName(file));
    return file;
}

void TestShell::passesTextAsOneArgument_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("short url") << QByteArray("http://sho.rt/Ab3");
    QTest::newRow("capitals") << QByteArray("HTTP://X");
    QTest::newRow("spaces") << QByteArray("http://a b  c ");
    QTest::newRow("quotes") << QByteArray("http://x/'a'\"b\"\\");
    QTest::newRow("rm") << QByteArray("http://x/;rm -rf x");
    QTest::newRow("semicolon") << QByteArray("http://x; touch pwned1");
    QTest::newRow("command substitution") << QByteArray("$(touch pwned2)");
    QTest::newRow("backticks") << QByteArray("`touch pwned3`");
    QTest::newRow("and, pipe") << QByteArray("a && touch pwned4 | touch pwned5");
    QTest::newRow("newlines") << QByteArray("http://x/\nsecond line\n");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("leading dash") << QByteArray("--help");
    QTest::newRow("utf-8") << QByteArray("http://gr\xC3\xBC\xC3\x9F\x65.example/\xE2\x82\xAC");
}

void TestShell::passesTextAsOneArgument()
{
    QFETCH(QByteArray, text);
    const QString output = nextOutputFile();

    XdgOpenShell().open(text.toStdString());

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(output), 10000);
    QFile file(output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Exactly one argument: the text and its terminating zero byte.
    QCOMPARE(file.readAll(), text + QByteArray(1, '\0'));

    for (const char *name : injectedFiles)
        QVERIFY2(!QFile::exists(m_work + u'/' + QLatin1StringView(name)), name);
    QVERIFY(QFile::exists(m_work + QStringLiteral("/x/keep")));
}

void TestShell::returnsWithoutWaiting()
{
    const QString output = nextOutputFile();
    qputenv("SNIPWISE_STUB_DELAY", "2");
    XdgOpenShell(m_stub.toStdString()).open("http://slow.example/");
    qunsetenv("SNIPWISE_STUB_DELAY");
    // The stub is still sleeping when open() is back.
    QVERIFY(!QFile::exists(output));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(output), 15000);
}

// A missing opener is nobody's business but the desktop's: open() returns,
// throws nothing and says nothing. The program is looked up again at the next
// call, so an opener installed meanwhile is used.
void TestShell::missingProgramIsNotReported()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    const QString late = m_dir.filePath(QStringLiteral("bin/late-opener"));
    XdgOpenShell byPath(late.toStdString());
    XdgOpenShell byName("snipwise-late-opener");
    byPath.open("http://x/");
    byName.open("http://x/");

    QVERIFY(QFile::copy(m_stub, late));
    QVERIFY(QFile::link(late, m_dir.filePath(QStringLiteral("bin/snipwise-late-opener"))));
    for (XdgOpenShell *shell : { &byPath, &byName }) {
        const QString output = nextOutputFile();
        shell->open("http://x/now");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(output), 15000);
        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("http://x/now", 13));
    }
}

QTEST_GUILESS_MAIN(TestShell)
#include "tst_shell.moc"
