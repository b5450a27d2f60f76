/*
 * Runs the brand tool as a separate program and checks its make, show and check commands and its
 * refusals from outside. makeThenShow and ownKeyAndIV write a brand file with the tool and read it
 * back both through the library's ReadBrandLines and DecodeBrandLine and through show. refusals
 * and nonUtf8TextIsRefused require an error on standard error, a positive exit status and no file
 * written. check runs one row per case from the BrandCaseHosts created once in initTestCase, with
 * the tool's TMPDIR pointed at a fresh folder so that anything it leaves behind is seen.
 */
#include "BrandCases.h"
#include "branding/BrandFile.h"
#include "branding/BrandLine.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace snipwise::branding;

namespace {

// exitCode stays -1 when the tool did not finish in time or did not exit normally, and a test
// expecting 0 or a positive status then fails.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// An empty tmpdir leaves the inherited environment alone; otherwise TMPDIR is replaced only for
// this one run.
Run runTool(const QStringList &arguments, const QString &tmpdir = {})
{
    QProcess process;
    if (!tmpdir.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), tmpdir);
        process.setProcessEnvironment(environment);
    }
    // SNIPWISE_BRAND_TOOL is a path fixed when the test is built.
    process.start(QStringLiteral(SNIPWISE_BRAND_TOOL), arguments);
    Run run;
    // The slowest hostile host is given up after 10 s of trickling.
    if (!process.waitForFinished(90000) || process.exitStatus() != QProcess::NormalExit) return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QByteArray readAllOf(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a comparison with it fails instead of
    // aborting the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The backslashes are part of the title; show prints it as "AcmeLinks Shortener", with each
// backslash dropped.
const QString Title = QStringLiteral("Acme\\Links\\ Shortener");
const QString Banner = QStringLiteral("http://127.0.0.1:8080/img/banner.gif");
const QString Link = QStringLiteral("http://acme.example/?from=snipwise");

} // namespace

class TestBrandTool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void makeThenShow();
    void makeToStandardOutput();
    void ownKeyAndIV();
    void refusals_data();
    void refusals();
    void nonUtf8TextIsRefused();
    void showReportsMissingLines();
    void check_data();
    void check();
    void checkUsage();
    void help();

private:
    // One temporary folder is shared by every test; each test uses its own file name inside it.
    QTemporaryDir m_dir;
    std::unique_ptr<BrandCaseHosts> m_hosts;
};

void TestBrandTool::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The hosts are created once and must report ready before any check row runs.
    m_hosts = std::make_unique<BrandCaseHosts>();
    QVERIFY(m_hosts->ready());
}

void TestBrandTool::makeThenShow()
{
    const QString path = m_dir.filePath(QStringLiteral("Snipwise.dat"));
    const Run make = runTool(
        { QStringLiteral("make"), QStringLiteral("--title"), Title, QStringLiteral("--banner"),
            Banner, QStringLiteral("--link"), Link, QStringLiteral("-o"), path });
    QCOMPARE(make.exitCode, 0);
    QVERIFY2(make.err.isEmpty(), make.err.constData());

    // Three lines, CR LF between them, no break after the last.
    const QByteArray bytes = readAllOf(path);
    // Two CR LF pairs and no trailing newline means exactly three lines.
    QCOMPARE(bytes.count("\r\n"), 2);
    QVERIFY(!bytes.endsWith('\n'));
    const BrandLines lines = ReadBrandLines(path.toStdString());
    QCOMPARE(lines.size(), std::size_t { 3 });
    // DecodeBrandLine without a key or IV must read what make wrote, so the tool's default key and
    // IV match the library's.
    QCOMPARE(QString::fromStdString(DecodeBrandLine(lines.at(0))), Title);
    QCOMPARE(QString::fromStdString(DecodeBrandLine(lines.at(1))), Banner);
    QCOMPARE(QString::fromStdString(DecodeBrandLine(lines.at(2))), Link);

    const Run show = runTool({ QStringLiteral("show"), path });
    QCOMPARE(show.exitCode, 0);
    const QString out = QString::fromUtf8(show.out);
    QVERIFY2(out.contains(QStringLiteral("Title:  AcmeLinks Shortener\n")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("Banner: ") + Banner + u'\n'), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("Link:   ") + Link + u'\n'), qPrintable(out));
}

void TestBrandTool::makeToStandardOutput()
{
    const QString path = m_dir.filePath(QStringLiteral("stdout-check.dat"));
    const QStringList common { QStringLiteral("make"), QStringLiteral("--title"),
        QStringLiteral("T"), QStringLiteral("--banner"), QStringLiteral("b"),
        QStringLiteral("--link"), QStringLiteral("l") };
    // The same arguments are run twice, once with -o and once without, and standard output must
    // match the file byte for byte, CR LF included.
    const Run toFile = runTool(common + QStringList { QStringLiteral("-o"), path });
    QCOMPARE(toFile.exitCode, 0);
    const Run toStdout = runTool(common);
    QCOMPARE(toStdout.exitCode, 0);
    QCOMPARE(toStdout.out, readAllOf(path));
    QCOMPARE(toStdout.out.count("\r\n"), 2);
}

void TestBrandTool::ownKeyAndIV()
{
    const QString path = m_dir.filePath(QStringLiteral("own-key.dat"));
    // The key "K3y \"\\" is exactly six characters, with a quote and a backslash to test argument
    // handling, and the IV is sixteen printable characters.
    const QStringList keys { QStringLiteral("--key"), QStringLiteral("K3y \"\\"),
        QStringLiteral("--iv"), QStringLiteral("IV for the test!") };
    const Run make
        = runTool(QStringList { QStringLiteral("make"), QStringLiteral("--title"),
                      QStringLiteral("Own"), QStringLiteral("--banner"), QStringLiteral("b.jpg"),
                      QStringLiteral("--link"), QStringLiteral("l"), QStringLiteral("-o"), path }
            + keys);
    QCOMPARE(make.exitCode, 0);
    const BrandLines lines = ReadBrandLines(path.toStdString());
    QCOMPARE(DecodeBrandLine(lines.at(0), "K3y \"\\", "IV for the test!"), std::string("Own"));

    // show must be given the same key and IV, or it could not decode the title.
    const Run show = runTool(QStringList { QStringLiteral("show"), path } + keys);
    QCOMPARE(show.exitCode, 0);
    QVERIFY2(show.out.contains("Title:  Own\n"), show.out.constData());
}

void TestBrandTool::refusals_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("message");

    // row pairs each set of extra arguments with the text the tool's error output must contain.
    const auto row = [](const char *name, QStringList extra, const char *message) {
        QTest::newRow(name) << extra << QString::fromUtf8(message);
    };
    row("leading blank title", { QStringLiteral("--title"), QStringLiteral(" Acme") },
        "--title: the text begins with a space");
    row("trailing tab in link", { QStringLiteral("--link"), QStringLiteral("http://x/\t") },
        "--link: the text ends with a space");
    // Five characters against the six the key must have.
    row("key too short", { QStringLiteral("--key"), QStringLiteral("12345") },
        "The key must be exactly 6 characters long");
    // Sixteen characters, so only the 0x01 byte breaks the rule.
    row("IV not printable", { QStringLiteral("--iv"), QStringLiteral("0123456789abcd\x01z") },
        "The IV must consist of printable ASCII");
    row("unknown option", { QStringLiteral("--colour"), QStringLiteral("red") },
        "unknown option --colour");
    // Texts the program could not use.
    row("empty link", { QStringLiteral("--link"), QString() },
        "--link: the link is empty; the file would then hold only two lines");
    row("empty title", { QStringLiteral("--title"), QString() }, "--title: the title is empty");
    // Two backslashes and nothing else: once they are removed, nothing is left.
    row("title of backslashes", { QStringLiteral("--title"), QStringLiteral("\\\\") },
        "--title: the title is empty once the program removes its");
    row("empty banner address", { QStringLiteral("--banner"), QString() },
        "--banner: the banner address is empty");
    row("banner address ending in /",
        { QStringLiteral("--banner"), QStringLiteral("http://a/img/") },
        "--banner: the banner address names no file");
    row("banner address ending in ..",
        { QStringLiteral("--banner"), QStringLiteral("http://a/..") },
        "--banner: the banner address names no file");
    row("banner address ending in \\",
        { QStringLiteral("--banner"), QStringLiteral("http://a/b\\") },
        "--banner: the banner address names no file");
    // The banner name differs from the brand file name "refused.dat" only in case, and it is still
    // refused.
    row("banner named like the brand file",
        { QStringLiteral("--banner"), QStringLiteral("http://a/Refused.DAT") },
        "--banner: the banner would bear the name \"Refused.DAT\"");
    // "refused" is the brand file's name without its extension, and it is refused as well.
    row("banner named like the program",
        { QStringLiteral("--banner"), QStringLiteral("http://a/refused") },
        "--banner: the banner would bear the name \"refused\"");
}

void TestBrandTool::refusals()
{
    QFETCH(QStringList, extra);
    QFETCH(QString, message);
    const QString path = m_dir.filePath(QStringLiteral("refused.dat"));
    QStringList arguments { QStringLiteral("make"), QStringLiteral("-o"), path };
    for (const QString &option :
        { QStringLiteral("--title"), QStringLiteral("--banner"), QStringLiteral("--link") }) {
        // Each required option the row does not supply gets the value "ok", so the row's own
        // argument is the only fault; extra comes last, after any filled-in values.
        if (!extra.contains(option)) arguments << option << QStringLiteral("ok");
    }
    arguments << extra;
    const Run run = runTool(arguments);
    // Requiring a status above zero also fails the row when the tool crashed or hung, since
    // runTool leaves -1 then.
    QVERIFY(run.exitCode > 0);
    QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
    QVERIFY(run.out.isEmpty());
    QVERIFY2(!QFile::exists(path), "a refused brand file was written");

    // A required text left out.
    const Run noLink = runTool({ QStringLiteral("make"), QStringLiteral("--title"),
        QStringLiteral("t"), QStringLiteral("--banner"), QStringLiteral("b") });
    QVERIFY(noLink.exitCode > 0);
    QVERIFY2(noLink.err.contains("make needs --link"), noLink.err.constData());
}

void TestBrandTool::nonUtf8TextIsRefused()
{
    // Arguments of arbitrary bytes can only be made by a shell.
    const QString path = m_dir.filePath(QStringLiteral("latin1.dat"));
    QProcess process;
    // $0 is the tool and $1 the path; printf turns the octal escape 351 into one byte above 0x7F
    // with no continuation byte, which cannot be valid UTF-8.
    process.start(QStringLiteral("sh"),
        { QStringLiteral("-c"),
            QStringLiteral(
                "exec \"$0\" make --title \"$(printf 'caf\\351')\" --banner b --link l -o \"$1\""),
            QStringLiteral(SNIPWISE_BRAND_TOOL), path });
    QVERIFY(process.waitForFinished(10000));
    QVERIFY(process.exitCode() > 0);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains("--title: the text is not valid UTF-8"), err.constData());
    QVERIFY(!QFile::exists(path));
}

void TestBrandTool::showReportsMissingLines()
{
    const QString path = m_dir.filePath(QStringLiteral("two-lines.dat"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is written by hand with only a title and a banner line, so show prints what it
        // can, marks the link missing and exits with 1.
        file.write(QByteArray::fromStdString(EncodeBrandLine("Two", BuildBrandKey(), BuildBrandIV())
            + "\r\n" + EncodeBrandLine("http://b/x.gif", BuildBrandKey(), BuildBrandIV())));
    }
    const Run show = runTool({ QStringLiteral("show"), path });
    QCOMPARE(show.exitCode, 1);
    QVERIFY2(show.out.contains("Title:  Two\n"), show.out.constData());
    QVERIFY2(show.out.contains("Link:   (missing"), show.out.constData());
    QVERIFY2(show.err.contains("missing"), show.err.constData());

    // The error for a missing file must name the path and the system's reason.
    const QString missing = m_dir.filePath(QStringLiteral("nothing-here.dat"));
    const Run none = runTool({ QStringLiteral("show"), missing });
    QVERIFY(none.exitCode > 0);
    QVERIFY2(QString::fromUtf8(none.err).contains(missing), none.err.constData());
    QVERIFY2(none.err.contains("No such file or directory"), none.err.constData());
}

void TestBrandTool::check_data()
{
    // Rows carry only an index, and check fetches the case again from m_hosts.
    QTest::addColumn<int>("index");
    const QList<BrandCase> cases = m_hosts->cases();
    for (int i = 0; i < cases.size(); ++i)
        QTest::newRow(cases[i].name) << i;
}

void TestBrandTool::check()
{
    QFETCH(int, index);
    const BrandCase brandCase = m_hosts->cases().at(index);
    QTemporaryDir folder;
    QTemporaryDir tmp; // the tool's TMPDIR: its banner folder goes there
    QVERIFY(folder.isValid() && tmp.isValid());
    const QString path = folder.filePath(QStringLiteral("snipwise.dat"));
    // The brand file comes from the library's writer, not from the tool, so check reads a file it
    // did not make.
    QVERIFY(WriteBrandFile(path, brandCase.texts));
    const QByteArray before = readAllOf(path);

    const Run run = runTool({ QStringLiteral("check"), path }, tmp.path());
    const QByteArray report = run.out + run.err;
    // An empty failingStep means the case must brand fully: title, banner address, banner size and
    // name, link, and a closing line saying the program shows this brand.
    if (brandCase.failingStep.isEmpty()) {
        QVERIFY2(run.exitCode == 0, report.constData());
        // The title line may open the report or follow an earlier line.
        QVERIFY2(run.out.contains("\ntitle: Acme\n") || run.out.startsWith("title: Acme\n"),
            report.constData());
        QVERIFY2(run.out.contains("\nbanner address: " + brandCase.texts.at(1) + '\n'),
            report.constData());
        QVERIFY2(run.out.contains("bytes, " + brandCase.banner + ")\n"), report.constData());
        QVERIFY2(run.out.contains("\nlink: " + brandCase.texts.at(2) + '\n'), report.constData());
        QVERIFY2(run.out.endsWith("branded: the program shows this brand\n"), report.constData());
    } else {
        // A failing case must exit with 1, name its step, and never print the branded line.
        QVERIFY2(run.exitCode == 1, report.constData());
        QVERIFY2(run.out.contains("failed at " + brandCase.failingStep + ": "), report.constData());
        QVERIFY2(!run.out.contains("branded:"), report.constData());
    }
    // Nothing left behind, and the brand file untouched.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("snipwise.dat") });
    QCOMPARE(readAllOf(path), before);
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

void TestBrandTool::checkUsage()
{
    const Run missing
        = runTool({ QStringLiteral("check"), m_dir.filePath(QStringLiteral("none.dat")) });
    // A missing file is a check result, reported on standard output with status 1, while a usage
    // error such as a missing FILE gives status 2.
    QCOMPARE(missing.exitCode, 1);
    QVERIFY2(missing.out.startsWith("failed at brand file: "), missing.out.constData());
    QVERIFY2(missing.out.contains("No such file or directory"), missing.out.constData());

    const Run noFile = runTool({ QStringLiteral("check") });
    QCOMPARE(noFile.exitCode, 2);
    QVERIFY2(noFile.err.contains("check needs exactly one FILE"), noFile.err.constData());
}

void TestBrandTool::help()
{
    const Run run = runTool({ QStringLiteral("--help") });
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.contains("snipwise-brand make --title"));

    // With no arguments at all the tool must fail and explain on standard error.
    const Run bare = runTool({});
    QVERIFY(bare.exitCode > 0);
    QVERIFY(!bare.err.isEmpty());
}

QTEST_GUILESS_MAIN(TestBrandTool)
#include "tst_brandtool.moc"
