// The history's file format, its file (mode, order, removal, keeping off) and
// its errors: a file that cannot be read is never written over.
#include "history/History.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <functional>

using namespace snipwise::history;

namespace {

// Gives the file's bytes, or the text "<unreadable>" when it cannot be opened, so a comparison
// with the expected bytes fails rather than matching an empty result.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Creates the parent folders first, so a path under a folder that does not exist yet can be
// written.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Both times are UTC with a trailing Z, since a line with an offset such as +01 is refused (see
// notALine). Second is a minute later and is added last, so newest-first loading puts it first.
const Entry First { "2026-12-18T05:00:00Z", "http://s.example/a", "https://example.org/1" };
const Entry Second { "2026-12-18T05:01:00Z", "http://s.example/b", "https://example.org/2" };

} // namespace

Q_DECLARE_METATYPE(Entry)

class TestHistory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs an entry with its exact line: three fields joined by tabs. Tab, newline,
    // carriage return and backslash in the long URL become two-character escapes, so "a<tab>b" is
    // written as a\tb. An empty long URL leaves the line ending on its second tab.
    void lineRoundTrip_data()
    {
        QTest::addColumn<Entry>("entry");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("plain") << First
                               << QByteArray("2026-12-18T05:00:00Z\thttp://s.example/a\t"
                                             "https://example.org/1");
        QTest::newRow("tab, line ends and backslash in the long URL")
            << Entry { "2026-12-18T05:00:00Z", "http://s/a", "a\tb\nc\rd\\e" }
            << QByteArray("2026-12-18T05:00:00Z\thttp://s/a\ta\\tb\\nc\\rd\\\\e");
        QTest::newRow("empty long URL") << Entry { "2026-12-18T05:00:00Z", "http://s/a", "" }
                                        << QByteArray("2026-12-18T05:00:00Z\thttp://s/a\t");
    }

    // Checks both directions: FormatLine must give the row's bytes exactly, and ParseLine must
    // turn those bytes back into an equal entry.
    void lineRoundTrip()
    {
        QFETCH(Entry, entry);
        QFETCH(QByteArray, line);
        QCOMPARE(QByteArray::fromStdString(FormatLine(entry)), line);
        const auto parsed = ParseLine(line.toStdString());
        QVERIFY(parsed);
        QVERIFY(*parsed == entry);
    }

    // Each row must be refused for one of these: a field count other than three, a time with no Z,
    // an empty short URL, an escape FormatLine never writes, or a backslash with nothing after it.
    void notALine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("two fields") << QByteArray("2026-12-18T05:00:00Z\thttp://s/a");
        QTest::newRow("four fields") << QByteArray("2026-12-18T05:00:00Z\ta\tb\tc");
        QTest::newRow("not a time") << QByteArray("yesterday\thttp://s/a\tb");
        QTest::newRow("local time") << QByteArray("2026-12-18T05:00:00+01\thttp://s/a\tb");
        QTest::newRow("no short URL") << QByteArray("2026-12-18T05:00:00Z\t\tb");
        QTest::newRow("unknown escape") << QByteArray("2026-12-18T05:00:00Z\thttp://s/a\t\\x");
        QTest::newRow("escape cut off") << QByteArray("2026-12-18T05:00:00Z\thttp://s/a\tb\\");
    }

    void notALine()
    {
        QFETCH(QByteArray, line);
        QVERIFY(!ParseLine(line.toStdString()));
    }

    void fileText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("wording");
        const QByteArray header = QByteArray(FileHeader.data(), FileHeader.size()) + '\n';
        QTest::newRow("empty history") << header << 0 << QString();
        QTest::newRow("two entries") << header
                + QByteArray::fromStdString(FormatLine(First) + '\n' + FormatLine(Second) + '\n')
                                     << 2 << QString();
        // A last line with no newline, as a crash mid-write leaves it, is dropped rather than
        // refused: one entry remains.
        QTest::newRow("last line cut short by a crash")
            << header + QByteArray::fromStdString(FormatLine(First) + '\n') + "2026-12-18T05:0" << 1
            << QString();
        QTest::newRow("no header") << QByteArray::fromStdString(FormatLine(First) + '\n') << 0
                                   << QStringLiteral("is not a Snipwise history file");
        // An empty file is no error, unlike a text whose first line is not the header.
        QTest::newRow("empty file") << QByteArray() << 0 << QString();
        QTest::newRow("a line that is no entry") << header + "junk\n"
                                                 << 0 << QStringLiteral("no entry on line 2");
    }

    // A text that parses must give the row's count and have no wording. One that throws must have
    // a message containing the wording.
    void fileText()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, entries);
        QFETCH(QString, wording);
        try {
            QCOMPARE(int(ParseFile(text.toStdString()).size()), entries);
            QVERIFY(wording.isEmpty());
        } catch (const EHistoryError &e) {
            QVERIFY2(QString::fromStdString(e.message()).contains(wording), e.what());
        }
    }

    // Follows one HistoryFile from a missing file, which loads as empty, through add, remove,
    // keeping off and on, and clear. The file's folder does not exist yet, so the first add must
    // create it.
    void keepsNewestFirstInAFileOnlyItsUserReads()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("snipwise/history"));
        HistoryFile file(path.toStdString());
        QVERIFY(file.load().empty());
        file.add(First);
        file.add(Second);
        struct stat status
        {
        };
        QCOMPARE(::stat(path.toLocal8Bit().constData(), &status), 0);
        // Masking with 0777 drops the file-type bits. The mode is checked again after remove, so
        // rewriting keeps the file readable by its user only.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
        const auto entries = file.load();
        QCOMPARE(int(entries.size()), 2);
        QVERIFY(entries[0] == Second);
        QVERIFY(entries[1] == First);

        file.remove(Second);
        QCOMPARE(int(file.load().size()), 1);
        QVERIFY(file.load()[0] == First);
        QCOMPARE(::stat(path.toLocal8Bit().constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0600));

        // With keeping off, add leaves the file as it was, still with one entry, until keeping is
        // turned back on.
        file.setKeeping(false);
        QVERIFY(!file.keeping());
        file.add(Second);
        QCOMPARE(int(file.load().size()), 1);
        file.setKeeping(true);
        file.add(Second);
        QCOMPARE(int(file.load().size()), 2);

        file.clear();
        QVERIFY(file.load().empty());
    }

    // A file that is not a history of ours, or not a file, is left exactly
    // as it is, and says why.
    void unreadableFileIsNeverWritten_data()
    {
        // Each row makes the path either a file with the given bytes or, when folder is true, a
        // folder. Wording is what every error must contain, and the last row is one byte over
        // MaxFileBytes.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("wording");
        QTest::newRow("another program's file")
            << QByteArray("my notes\n") << false << QStringLiteral("not a Snipwise history file");
        QTest::newRow("a damaged line") << QByteArray(FileHeader.data(), FileHeader.size())
                + "\nbroken\n" << false << QStringLiteral("no entry on line 2");
        QTest::newRow("too large")
            << QByteArray(int(MaxFileBytes) + 1, 'x') << false << QStringLiteral("larger than");
        QTest::newRow("a folder") << QByteArray() << true << QStringLiteral("not a regular file");
    }

    void unreadableFileIsNeverWritten()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, folder);
        QFETCH(QString, wording);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history"));
        if (folder)
            QVERIFY(QDir().mkpath(path));
        else
            writeFile(path, bytes);
        HistoryFile file(path.toStdString());
        // Tries load, add, remove and clear in turn, and each must throw EHistoryError with the
        // row's wording. Reaching QFAIL means a call returned instead.
        for (const auto &change :
            std::initializer_list<std::function<void()>> { [&] { file.load(); },
                [&] { file.add(First); }, [&] { file.remove(First); }, [&] { file.clear(); } }) {
            try {
                change();
                QFAIL("an unreadable history was taken");
            } catch (const EHistoryError &e) {
                QVERIFY2(QString::fromStdString(e.message()).contains(wording), e.what());
            }
        }
        // The bytes are unchanged after all four attempts. A folder has no bytes to compare.
        if (!folder) QCOMPARE(contents(path), bytes);

        // Recording says so once, and never fails.
        HistoryFile again(path.toStdString());
        // A Recorder over a fresh HistoryFile on the same path: the first record returns a message
        // and the second returns none, so the trouble is told once, and neither call throws or
        // writes.
        Recorder recorder(again);
        const auto first = recorder.record("http://s/a", "https://example.org/");
        QVERIFY(first);
        QVERIFY2(QString::fromStdString(*first).startsWith(
                     QStringLiteral("The short URL is not kept in the history")),
            first->c_str());
        QVERIFY(!recorder.record("http://s/b", "https://example.org/"));
        if (!folder) QCOMPARE(contents(path), bytes);
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
