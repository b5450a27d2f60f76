// The start-up helper seen from the program: its answer arrives whole, and a
// helper that is missing, fails, talks nonsense or hangs leaves the program
// unbranded with the reason, never waiting for ever.
#include "branding/BrandingProcess.h"

#include "ChildProcesses.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace snipwise::branding;
using namespace std::chrono_literals;

// Each row writes a shell script as the helper and gives the reason text that must follow the
// helper's path in the failure, so every way of breaking is checked against its own wording.
class TestBrandingProcess final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Two rows cover both shapes of an answer: one with a banner and a link failure, and one
    // stopped at the download step that carries only a failure text.
    void answerRoundTrip_data()
    {
        QTest::addColumn<bool>("failed");
        QTest::newRow("every step done") << false;
        QTest::newRow("failed at the download") << true;
    }

    void answerRoundTrip()
    {
        QFETCH(bool, failed);
        BrandTexts texts;
        texts.title = "Acme";
        texts.bannerUrl = "http://127.0.0.1/banner.gif";
        texts.bannerName = "banner.gif";
        if (failed) {
            texts.failedStep = BrandStep::Download;
            texts.failure = "HTTP status 404";
        } else {
            // The length 9 keeps the embedded zero byte in the banner; built from the literal
            // alone, the array would stop at the zero and hold only the first six bytes.
            texts.banner = QByteArray("GIF89a\0\x01\x02", 9);
            texts.linkFailure = "the brand file has no line 3";
        }
        const std::string bytes = EncodeBrandTexts(texts);
        const std::optional<BrandTexts> back = DecodeBrandTexts(bytes);
        QVERIFY(back);
        QCOMPARE(back->title, texts.title);
        QCOMPARE(back->bannerUrl, texts.bannerUrl);
        QCOMPARE(back->bannerName, texts.bannerName);
        QCOMPARE(back->banner, texts.banner);
        // Neither row sets a link, so decoding must give it back absent rather than empty.
        QVERIFY(!back->link);
        QCOMPARE(back->linkFailure, texts.linkFailure);
        QCOMPARE(back->failedStep.has_value(), failed);
        QCOMPARE(back->failure, texts.failure);
        // Cut short or with bytes after it, it is no answer.
        QVERIFY(!DecodeBrandTexts(std::string_view(bytes).substr(0, bytes.size() - 1)));
        // One extra byte after a complete answer must also be refused, so the decoder has to
        // consume the input exactly.
        QVERIFY(!DecodeBrandTexts(bytes + 'x'));
    }

    void brokenHelperLeavesTheCopyUnbranded_data()
    {
        QTest::addColumn<QByteArray>("script"); // empty: no helper at all
        QTest::addColumn<QString>("reason"); // after "the start-up helper <path> "
        QTest::newRow("missing") << QByteArray()
                                 << QStringLiteral("could not be started: No such file");
        QTest::newRow("crashes") << QByteArray("kill -SEGV $$")
                                 << QStringLiteral("was ended by signal SIGSEGV before answering");
        QTest::newRow("exits with an error")
            << QByteArray("exit 3") << QStringLiteral("ended with exit status 3 before answering");
        QTest::newRow("answers nonsense") << QByteArray(
            "printf nonsense") << QStringLiteral("gave an answer that could not be read");
        // Against the one-second limit given below, a sixty-second sleep must be cut off, and the
        // reason names that limit.
        QTest::newRow("hangs") << QByteArray("exec sleep 60")
                               << QStringLiteral("took more than 1 second");
        // exec >&- closes the script's standard output, so the program sees the end of output with
        // no answer while the process keeps running.
        QTest::newRow("closes its output and stays")
            << QByteArray("exec >&-; exec sleep 60")
            << QStringLiteral("closed its output without answering and did not end");
        QTest::newRow("answers and stays")
            << QByteArray("printf 'not read'; exec >&-; exec sleep 60")
            << QStringLiteral("answered but did not end");
        // The signal arrives after output has closed, so the reason must tell it apart from a
        // crash before answering.
        QTest::newRow("answers and crashes")
            << QByteArray("printf 'not read'; exec >&-; kill -SEGV $$")
            << QStringLiteral("was ended by signal SIGSEGV after answering");
    }

    // The missing-helper row writes no file, so the path names nothing and starting it fails.
    void brokenHelperLeavesTheCopyUnbranded()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString program = folder.filePath(QStringLiteral("snipwise-branding"));
        if (!script.isEmpty()) {
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n" + script + "\n");
            file.close();
            // Only the owner gets read, write and execute rights, which is enough for the test to
            // start the script.
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        // texts is declared outside the braces so the result outlives the helper; the helper is
        // destroyed before any check, so the count of leftover children is taken after teardown.
        BrandTexts texts;
        {
            BrandingProcess helper(program.toStdString(),
                folder.filePath(QStringLiteral("snipwise")).toStdString(), 1s);
            texts = helper.result();
        }
        QVERIFY(texts.failedStep == BrandStep::BrandFile);
        const QString said = QString::fromStdString(texts.failure);
        // startsWith rather than equality, because the reason may be followed by more text.
        QVERIFY2(said.startsWith(QStringLiteral("the start-up helper ") + program + u' ' + reason),
            qPrintable(said));
        QVERIFY(!texts.title && texts.banner.isEmpty());
        QCOMPARE(ChildProcesses().size(), 0); // killed and reaped
        try {
            // FinishBrand must refuse a result that has a failed step, and its message is "failed
            // at brand file: " followed by the same failure text.
            FinishBrand(texts);
            QFAIL("a failed helper gave a brand");
        } catch (const EBrandError &error) {
            QCOMPARE(QString::fromStdString(error.message()),
                QStringLiteral("failed at brand file: ") + said);
        }
    }
};

QTEST_GUILESS_MAIN(TestBrandingProcess)
#include "tst_brandingprocess.moc"
