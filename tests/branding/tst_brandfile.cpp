/*
 * Tests the brand-file pieces: the AES state and its CBC helpers, base64, zero padding, trimming,
 * line splitting, encoding and decoding of brand lines, the brand-file path derived from a program
 * path, and reading the file from disk. Known-answer vectors come from the standard and from a
 * vector file under the test data folder, and byte comparisons go through hex so that zero bytes
 * compare and failures print readably. The path tests run a separate probe program through
 * symbolic links and read what it prints. The reading tests create files, a folder and a FIFO in a
 * temporary directory and check both the errors thrown and their messages.
 */
#include "branding/Base64.h"
#include "branding/BrandFile.h"
#include "branding/BrandLine.h"
#include "branding/Cipher.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace snipwise::branding;

namespace {

// Takes an explicit length so the string can hold zero bytes; the const char* constructor alone
// would stop at the first one.
std::string bytesOf(const char *data, std::size_t length)
{
    return std::string(data, length);
}

std::string fromHexText(QByteArray hex)
{
    // "-" marks an empty field in the vector file, because fields are split at spaces.
    if (hex == "-") return {};
    return QByteArray::fromHex(hex).toStdString();
}

QByteArray hexOf(const std::string &bytes)
{
    // Hex keeps zero and high bytes comparable and readable in QCOMPARE failure output.
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toHex();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Key material of the openssl-made vectors (see tests/data/branding/make-vectors.sh).
constexpr std::string_view VectorKey = "T3st!K";
constexpr std::string_view VectorIV = "TestVector-IV-16";

} // namespace

// Registers std::string so it can serve as a QTest data column.
Q_DECLARE_METATYPE(std::string)

class TestBrandFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aesKnownAnswer();
    void cipherStateWipes();
    void cipherStateRefusesBadSetUp();
    void tailRule_data();
    void tailRule();
    void splitLines_data();
    void splitLines();
    void base64Decode_data();
    void base64Decode();
    void base64Encode_data();
    void base64Encode();
    void padWithZeros_data();
    void padWithZeros();
    void trim_data();
    void trim();
    void decodeBrandLine();
    void brandFilePathFor_data();
    void brandFilePathFor();
    void programFolder_data();
    void programFolder();
    void brandFilePathOfThisProgram();
    void brandFilePathThroughLinks();
    void readBrandLines();
    void readBrandLinesRefuses();
    void lineIndexError();
};

void TestBrandFile::aesKnownAnswer()
{
    // FIPS 197 Appendix C.1. The last 16 bytes of the 32-byte key buffer must
    // take no part, so they are not zero here.
    std::string keyBuffer = fromHexText("000102030405060708090a0b0c0d0e0f");
    // Bytes 16 to 31 are 0xAA; with a 128-bit key size, the known answer only holds if setUp reads
    // the first 16 bytes alone.
    keyBuffer += std::string(16, '\xAA');
    const std::string iv(16, '\0');
    CipherState state;
    state.setUp(reinterpret_cast<const unsigned char *>(keyBuffer.data()), keyBuffer.size(), 128,
        reinterpret_cast<const unsigned char *>(iv.data()), iv.size());

    std::string block = fromHexText("00112233445566778899aabbccddeeff");
    auto *data = reinterpret_cast<unsigned char *>(block.data());
    // Encrypting in place, with the same input and output pointer, and then decrypting must give
    // back the original block.
    state.encryptBlock(data, data);
    QCOMPARE(hexOf(block), QByteArray("69c4e0d86a7b0430d8cdb78070b4c55a"));
    state.decryptBlock(data, data);
    QCOMPARE(hexOf(block), QByteArray("00112233445566778899aabbccddeeff"));

    // One full block through CBC with a zero IV is the same known answer.
    block = fromHexText("69c4e0d86a7b0430d8cdb78070b4c55a");
    data = reinterpret_cast<unsigned char *>(block.data());
    // With an all-zero IV, CBC decryption of one block equals the bare block decryption, since
    // plain = D(C) XOR IV.
    CbcDecrypt(state, data, block.size());
    QCOMPARE(hexOf(block), QByteArray("00112233445566778899aabbccddeeff"));
}

void TestBrandFile::cipherStateWipes()
{
    const std::string keyBuffer = PadWithZeros("abcdef", 32);
    const std::string ivBuffer = "0123456789ABCDEF";
    const auto *key = reinterpret_cast<const unsigned char *>(keyBuffer.data());
    const auto *iv = reinterpret_cast<const unsigned char *>(ivBuffer.data());

    CipherState state;
    QVERIFY(!state.initialised());
    state.setUp(key, keyBuffer.size(), 128, iv, ivBuffer.size());
    QVERIFY(state.initialised());
    // AES-128 has 10 rounds, and iv() and chainingValue() both start as the given IV.
    QCOMPARE(state.rounds(), 10);
    QVERIFY(std::equal(state.iv().begin(), state.iv().end(), iv));
    QVERIFY(state.chainingValue() == state.iv());

    // free() sets iv and chainingValue to all 0xFF bytes and rounds to 0, and any cipher call
    // afterwards throws.
    state.free();
    CipherState::Block ff;
    ff.fill(0xFF);
    QVERIFY(!state.initialised());
    QCOMPARE(state.rounds(), 0);
    QVERIFY(state.iv() == ff);
    QVERIFY(state.chainingValue() == ff);
    // The round keys went with the OpenSSL contexts: the state can no longer cipher.
    unsigned char block[16] = {};
    QVERIFY_THROWS_EXCEPTION(ECipherError, state.encryptBlock(block, block));
    QVERIFY_THROWS_EXCEPTION(ECipherError, CbcDecrypt(state, block, sizeof block));
    state.free(); // a second free is harmless

    // A state can be set up again after being freed.
    state.setUp(key, keyBuffer.size(), 128, iv, ivBuffer.size());
    QVERIFY(state.initialised());
}

void TestBrandFile::cipherStateRefusesBadSetUp()
{
    const std::string keyBuffer(32, 'k');
    const std::string ivBuffer(16, 'i');
    const auto *key = reinterpret_cast<const unsigned char *>(keyBuffer.data());
    const auto *iv = reinterpret_cast<const unsigned char *>(ivBuffer.data());
    CipherState state;
    // Of these set-ups only a 128-bit key size is accepted: 256 bits is refused even with 32
    // bytes, as are a 15-byte key and a 15-byte IV, and no refusal leaves the state half set up.
    QVERIFY_THROWS_EXCEPTION(ECipherError, state.setUp(key, 32, 256, iv, 16));
    QVERIFY(!state.initialised());
    QVERIFY_THROWS_EXCEPTION(ECipherError, state.setUp(key, 15, 128, iv, 16));
    QVERIFY_THROWS_EXCEPTION(ECipherError, state.setUp(key, 32, 128, iv, 15));
    QVERIFY(!state.initialised());
    QCOMPARE(state.rounds(), 0);
}

void TestBrandFile::tailRule_data()
{
    QTest::addColumn<std::string>("plain");
    QTest::addColumn<std::string>("cipher");
    QTest::addColumn<std::string>("line");

    // Each non-comment line has four space-separated fields: byte count, plain hex, cipher hex and
    // the base64 line, with "-" standing for empty; the count is checked against the decoded plain
    // length and also names the row.
    QFile file(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/branding/tail-rule.txt"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    int rows = 0;
    while (!file.atEnd()) {
        const QByteArray text = file.readLine().trimmed();
        if (text.isEmpty() || text.startsWith('#')) continue;
        const QList<QByteArray> fields = text.split(' ');
        QCOMPARE(fields.size(), 4);
        const std::string plain = fromHexText(fields[1]);
        QCOMPARE(QByteArray::number(static_cast<qulonglong>(plain.size())), fields[0]);
        const std::string line = fields[3] == "-" ? std::string() : fields[3].toStdString();
        QTest::addRow("%s bytes", fields[0].constData()) << plain << fromHexText(fields[2]) << line;
        ++rows;
    }
    // Requiring exactly eight rows stops a cut or misread file from passing with fewer cases.
    QCOMPARE(rows, 8);
}

void TestBrandFile::tailRule()
{
    QFETCH(std::string, plain);
    QFETCH(std::string, cipher);
    QFETCH(std::string, line);
    // The ciphertext is as long as the plaintext, so lengths that are not a multiple of 16 must
    // pass through CbcEncrypt and CbcDecrypt without growing.
    QCOMPARE(cipher.size(), plain.size());

    // Key and IV are padded with zeros to the 32 and 16 bytes that setUp takes.
    const std::string keyBuffer = PadWithZeros(VectorKey, 32);
    const std::string ivBuffer = PadWithZeros(VectorIV, 16);
    const auto setUp = [&](CipherState &state) {
        state.setUp(reinterpret_cast<const unsigned char *>(keyBuffer.data()), keyBuffer.size(),
            128, reinterpret_cast<const unsigned char *>(ivBuffer.data()), ivBuffer.size());
    };

    std::string buffer = cipher;
    {
        // Each direction gets a fresh state, because the chaining value moves on with each block
        // and would no longer start from the IV.
        CipherState state;
        setUp(state);
        CbcDecrypt(state, reinterpret_cast<unsigned char *>(buffer.data()), buffer.size());
    }
    QCOMPARE(hexOf(buffer), hexOf(plain));

    buffer = plain;
    {
        CipherState state;
        setUp(state);
        CbcEncrypt(state, reinterpret_cast<unsigned char *>(buffer.data()), buffer.size());
    }
    QCOMPARE(hexOf(buffer), hexOf(cipher));

    QCOMPARE(Base64Encode(cipher), line);
    QCOMPARE(hexOf(Base64Decode(line)), hexOf(cipher));
    QCOMPARE(EncodeBrandLine(plain, VectorKey, VectorIV), line);
    // Decoding trims its result, so the expected value is the trimmed plain text.
    QCOMPARE(DecodeBrandLine(line, VectorKey, VectorIV), TrimBrandText(plain));
}

void TestBrandFile::splitLines_data()
{
    QTest::addColumn<std::string>("bytes");
    QTest::addColumn<QByteArrayList>("lines");

    const auto row = [](const char *name, std::string bytes, QByteArrayList lines) {
        QTest::newRow(name) << std::move(bytes) << std::move(lines);
    };
    // The rows show the splitting rules: CR LF, a lone CR and a lone LF each end a line; LF
    // followed by CR is two breaks; a trailing break adds no empty line; a zero byte ends the
    // data, so one at the start yields no lines.
    row("empty", "", {});
    row("zero byte first", bytesOf("\0a\nb", 4), {});
    row("one line, no break", "abc", { "abc" });
    row("trailing CR LF adds no line", "a\r\nb\r\n", { "a", "b" });
    row("CR LF", "a\r\nb\r\nc", { "a", "b", "c" });
    row("lone CR", "a\rb\rc", { "a", "b", "c" });
    row("lone LF", "a\nb\nc", { "a", "b", "c" });
    row("LF CR gives an empty line", "a\n\rb\n\rc", { "a", "", "b", "", "c" });
    // The first CR ends "a", then CR LF ends an empty line.
    row("CR CR LF gives an empty line", "a\r\r\nb", { "a", "", "b" });
    row("empty lines count", "\r\n\r\nx", { "", "", "x" });
    row("zero byte ends the data", bytesOf("a\r\nb\0c\r\nd", 9), { "a", "b" });
    row("five lines", "1\r\n2\r\n3\r\n4\r\n5", { "1", "2", "3", "4", "5" });
    row("spaces kept", " a \r\n\tb", { " a ", "\tb" });
}

void TestBrandFile::splitLines()
{
    QFETCH(std::string, bytes);
    QFETCH(QByteArrayList, lines);
    const BrandLines result = SplitBrandLines(bytes);
    QByteArrayList got;
    for (const std::string &line : result.lines())
        got << QByteArray::fromStdString(line);
    QCOMPARE(got, lines);
    QCOMPARE(result.size(), static_cast<std::size_t>(lines.size()));
}

void TestBrandFile::base64Decode_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<QByteArray>("hex");

    const auto row = [](const char *name, std::string text, const char *hex) {
        QTest::newRow(name) << std::move(text) << QByteArray(hex);
    };
    row("empty", "", "");
    // Only whole groups of four characters decode: "QUJ" gives nothing, and 10 characters decode
    // their first 8 into 6 bytes.
    row("1 to 3 characters give nothing", "QUJ", "");
    // + is 62, / is 63, 9 is 61 and z is 51, giving 0xFB, 0xFF and 0x73.
    row("full alphabet ends", "+/9z", "fbff73");
    row("10 characters decode the first 8", "QUJDREVGR0", "414243444546");
    // Trailing spaces are dropped before grouping; a space inside a group is not.
    row("one trailing space ignored", "QUJDRA== ", "41424344");
    row("three trailing spaces ignored", "QUJDREU=   ", "4142434445");
    row("== yields one byte", "QQ==", "41");
    row("= yields two bytes", "QUI=", "4142");
    row("= third, letter fourth yields one byte", "QU=x", "41");
    // A padded group does not end decoding; the next group is read as well.
    row("two texts joined", "QUI=QUJD", "4142414243");
    row("= first enters the formulas", "=QID", "fd0203");
    row("= second enters the formulas", "Q=ID", "4ff203");
    row("all pads", "====", "ff");
    // Documented choice: a character outside the alphabet gives slot value 0.
    row("foreign character is slot 0", "QU!D", "414003");
    // Q=16, space=0, U=20, D=3: 16<<2 | 0 = 0x40, 0 | 20>>2 = 0x05, (20&3)<<6 | 3 = 0x03.
    row("space inside a group is slot 0", "Q UD", "400503");
}

void TestBrandFile::base64Decode()
{
    QFETCH(std::string, text);
    QFETCH(QByteArray, hex);
    QCOMPARE(hexOf(Base64Decode(text)), hex);
}

void TestBrandFile::base64Encode_data()
{
    QTest::addColumn<std::string>("bytes");
    QTest::addColumn<std::string>("text");
    // RFC 4648 section 10.
    QTest::newRow("empty") << std::string() << std::string();
    QTest::newRow("f") << std::string("f") << std::string("Zg==");
    QTest::newRow("fo") << std::string("fo") << std::string("Zm8=");
    QTest::newRow("foo") << std::string("foo") << std::string("Zm9v");
    QTest::newRow("foobar") << std::string("foobar") << std::string("Zm9vYmFy");
    QTest::newRow("high bytes") << bytesOf("\xfb\xff\x73\x00", 4) << std::string("+/9zAA==");
}

void TestBrandFile::base64Encode()
{
    QFETCH(std::string, bytes);
    QFETCH(std::string, text);
    QCOMPARE(Base64Encode(bytes), text);
    // Each encoded row must also decode back to its bytes.
    QCOMPARE(hexOf(Base64Decode(text)), hexOf(bytes));
}

void TestBrandFile::padWithZeros_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<int>("blockLength");
    QTest::addColumn<std::string>("expected");

    // The rows show padding to the next multiple of the block length: a text that is already a
    // multiple stays as it is, 33 bytes at block 32 become 64, and an empty text at 16 becomes 16
    // zeros rather than staying empty.
    QTest::newRow("empty, 16") << std::string() << 16 << std::string(16, '\0');
    QTest::newRow("6 chars, 32") << std::string("abcdef") << 32
                                 << std::string("abcdef") + std::string(26, '\0');
    QTest::newRow("16 chars, 16 unchanged")
        << std::string("0123456789abcdef") << 16 << std::string("0123456789abcdef");
    QTest::newRow("33 chars, 32") << std::string(33, 'x') << 32
                                  << std::string(33, 'x') + std::string(31, '\0');
    QTest::newRow("17 chars, 16") << std::string(17, 'y') << 16
                                  << std::string(17, 'y') + std::string(15, '\0');
    QTest::newRow("block 1") << std::string("ab") << 1 << std::string("ab");
}

void TestBrandFile::padWithZeros()
{
    QFETCH(std::string, text);
    QFETCH(int, blockLength);
    QFETCH(std::string, expected);
    QCOMPARE(hexOf(PadWithZeros(text, static_cast<std::size_t>(blockLength))), hexOf(expected));
    // A block length of 0 throws for every row.
    QVERIFY_THROWS_EXCEPTION(snipwise::Exception, PadWithZeros(text, 0));
}

void TestBrandFile::trim_data()
{
    QTest::addColumn<std::string>("bytes");
    QTest::addColumn<std::string>("expected");
    QTest::newRow("untouched") << std::string("Acme") << std::string("Acme");
    // Bytes 0x00 to 0x20 count as blanks and are cut only at the ends; 0x21 and bytes from 0x80 up
    // are kept, so bytes are compared as unsigned.
    QTest::newRow("blanks at both ends")
        << bytesOf("\0 \t\r\nAcme Links\r\n\0 ", 19) << std::string("Acme Links");
    QTest::newRow("blanks inside stay") << bytesOf("a\t\0\r\nb", 6) << bytesOf("a\t\0\r\nb", 6);
    QTest::newRow("only blanks") << bytesOf(" \t\0\x01\x20", 5) << std::string();
    QTest::newRow("high bytes are not blanks")
        << std::string("\x80x\xff") << std::string("\x80x\xff");
    QTest::newRow("0x21 stays") << std::string(" !\x1f") << std::string("!");
}

void TestBrandFile::trim()
{
    QFETCH(std::string, bytes);
    QFETCH(std::string, expected);
    QCOMPARE(hexOf(TrimBrandText(bytes)), hexOf(expected));
}

void TestBrandFile::decodeBrandLine()
{
    // The built key and IV have the fixed lengths BrandKeyLength and BrandIVLength.
    QCOMPARE(BuildBrandKey().size(), BrandKeyLength);
    QCOMPARE(BuildBrandIV().size(), BrandIVLength);

    const std::string title = "Acme\\Links\\ - the short way";
    const std::string line = EncodeBrandLine(title, BuildBrandKey(), BuildBrandIV());
    // The line is the base64 of a cipher as long as the title, so 27 bytes give (27 + 2) / 3 * 4 =
    // 36 characters.
    QCOMPARE(line.size(), (title.size() + 2) / 3 * 4);
    QCOMPARE(DecodeBrandLine(line), title);
    // Every line starts its chain from the same IV.
    QCOMPARE(EncodeBrandLine(title, BuildBrandKey(), BuildBrandIV()), line);

    // Another key or IV: no error, just another text.
    QVERIFY(DecodeBrandLine(line, "other!", BuildBrandIV()) != title);
    QVERIFY(DecodeBrandLine(line, BuildBrandKey(), "another-IV-text!") != title);

    // Lines shorter than one base64 group decode to nothing, and an empty title encodes to an
    // empty line.
    QCOMPARE(DecodeBrandLine(""), std::string());
    QCOMPARE(DecodeBrandLine("Q"), std::string());
    QCOMPARE(DecodeBrandLine("QUJ"), std::string());
    QCOMPARE(EncodeBrandLine("", BuildBrandKey(), BuildBrandIV()), std::string());
    // A damaged line still decodes to something, never an error.
    DecodeBrandLine(bytesOf("!!\0\xff\x80 =\t", 8));

    // BrandTextProblem allows empty text, inner spaces and UTF-8 letters but flags a leading blank
    // and a line break; a six-character key passes, while a five-character one or one holding 0x7F
    // fails; a 16-character IV passes, while a 17th character or a tab fails.
    QVERIFY(!BrandTextProblem(""));
    QVERIFY(!BrandTextProblem("a b"));
    QVERIFY(BrandTextProblem(" a"));
    QVERIFY(BrandTextProblem("a\n"));
    QVERIFY(!BrandTextProblem("\xc3\xa9t\xc3\xa9"));
    QVERIFY(!BrandKeyProblem("Ab3 ~!"));
    QVERIFY(BrandKeyProblem("Ab3~!"));
    QVERIFY(BrandKeyProblem("Ab3~!\x7f"));
    QVERIFY(!BrandIVProblem("0123456789abcdef"));
    QVERIFY(BrandIVProblem("0123456789abcdef0"));
    QVERIFY(BrandIVProblem("0123456789abcde\t"));
}

void TestBrandFile::brandFilePathFor_data()
{
    QTest::addColumn<QString>("exePath");
    QTest::addColumn<QString>("brandPath");
    const auto row = [](const char *exe, const char *brand) {
        QTest::newRow(exe) << QString::fromUtf8(exe) << QString::fromUtf8(brand);
    };
    // The rules shown: only "/" ends a folder, the text after the last "." in the final name is
    // replaced by "dat", a final name with no dot gets ".dat" appended, and an empty path gives
    // ".dat".
    row("/opt/snipwise/Snipwise.exe", "/opt/snipwise/Snipwise.dat");
    row("/opt/snipwise/my.tool.exe", "/opt/snipwise/my.tool.dat");
    row("/opt/snipwise/snipwise", "/opt/snipwise/snipwise.dat");
    row("/opt/sn.ip/snipwise", "/opt/sn.ip/snipwise.dat");
    row("C:\\Program Files\\Snip.wise\\Snipwise.exe", "C:\\Program Files\\Snip.wise\\Snipwise.dat");
    row("C:Snipwise.exe", "C:Snipwise.dat");
    row("Snipwise.exe", "Snipwise.dat");
    // The final name here is "e.f.g", so only ".g" is replaced.
    row("/opt/a\\b:c.d/e.f.g", "/opt/a\\b:c.d/e.f.dat");
    // "\\" and ":" are part of a Linux file name.
    row("/opt/x/a.b\\c", "/opt/x/a.dat");
    row("/opt/x/a.b:c", "/opt/x/a.dat");
    // No dot follows the last "/", so ".dat" is appended to the whole name, trailing backslash
    // included.
    row("/opt/x/snip:wise\\", "/opt/x/snip:wise\\.dat");
    // A trailing dot has an empty extension, which is replaced by "dat".
    row("/opt/trailing.", "/opt/trailing.dat");
    row("", ".dat");
}

void TestBrandFile::brandFilePathFor()
{
    QFETCH(QString, exePath);
    QFETCH(QString, brandPath);
    QCOMPARE(QString::fromStdString(BrandFilePathFor(exePath.toStdString())), brandPath);
}

void TestBrandFile::programFolder_data()
{
    QTest::addColumn<QString>("exePath");
    QTest::addColumn<QString>("folder");
    // ProgramFolder keeps everything up to and including the last "/", and yields empty when there
    // is none, even for a path divided by backslashes.
    QTest::newRow("slash") << QStringLiteral("/opt/snipwise/snipwise")
                           << QStringLiteral("/opt/snipwise/");
    // "\\" and ":" are part of a Linux file name.
    QTest::newRow("backslash in names")
        << QStringLiteral("/opt/sn\\ip/snip\\wise") << QStringLiteral("/opt/sn\\ip/");
    QTest::newRow("colon in names")
        << QStringLiteral("/opt/a:b/c:d") << QStringLiteral("/opt/a:b/");
    QTest::newRow("backslashes only") << QStringLiteral("C:\\Snip\\Snipwise.exe") << QString();
    QTest::newRow("none") << QStringLiteral("snipwise") << QString();
}

void TestBrandFile::programFolder()
{
    QFETCH(QString, exePath);
    QFETCH(QString, folder);
    QCOMPARE(QString::fromStdString(ProgramFolder(exePath.toStdString())), folder);
}

void TestBrandFile::brandFilePathOfThisProgram()
{
    const QString self = QCoreApplication::applicationFilePath();
    QCOMPARE(QString::fromStdString(ExecutablePath()), self);
    // The test binary's name has no dot, so ".dat" is appended to the whole path.
    QCOMPARE(QString::fromStdString(BrandFilePath()), self + QStringLiteral(".dat"));
}

// As installed: /usr/bin/snipwise -> ../lib/snipwise/snipwise. The brand file
// is the one beside the real program, never one beside a link.
void TestBrandFile::brandFilePathThroughLinks()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Canonical, as the system reports the running program's path.
    const QDir root(QDir(dir.path()).canonicalPath());
    QVERIFY(root.mkpath(QStringLiteral("usr/lib/snipwise"))
        && root.mkpath(QStringLiteral("usr/bin")) && root.mkpath(QStringLiteral("home/bin")));
    const QString program = root.filePath(QStringLiteral("usr/lib/snipwise/snipwise"));
    // The probe program, whose path is given at compile time, is copied in as the real program and
    // made executable by its owner.
    QVERIFY(QFile::copy(QStringLiteral(SNIPWISE_BRAND_PATH_PROBE), program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    const QString relativeLink = root.filePath(QStringLiteral("usr/bin/snipwise"));
    // A relative link, resolved from usr/bin, and then a link to that link; the probe must follow
    // both to the program.
    QCOMPARE(::symlink("../lib/snipwise/snipwise", relativeLink.toLocal8Bit().constData()), 0);
    const QString linkToLink = root.filePath(QStringLiteral("home/bin/sw.exe"));
    QCOMPARE(
        ::symlink(relativeLink.toLocal8Bit().constData(), linkToLink.toLocal8Bit().constData()), 0);

    const QString expected = root.filePath(QStringLiteral("usr/lib/snipwise/snipwise.dat"));
    // A link whose name holds what a Windows path would split at.
    const QString oddLink = root.filePath(QStringLiteral("home/bin/sn:ip\\wise"));
    QCOMPARE(::symlink(program.toLocal8Bit().constData(), oddLink.toLocal8Bit().constData()), 0);
    // Every way of starting the program must print the same path beside the real program.
    for (const QString &started : { program, relativeLink, linkToLink, oddLink }) {
        QProcess probe;
        probe.start(started, {});
        QVERIFY2(probe.waitForFinished(10000), qPrintable(started));
        QCOMPARE(probe.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed(), expected);
    }
    // A program so named finds its brand file beside it under that name.
    const QString oddProgram = root.filePath(QStringLiteral("usr/lib/snipwise/sn:ip\\wise"));
    // The copy keeps the odd name as a real program, so its brand path keeps ":" and "\" as part
    // of the file name.
    QVERIFY(QFile::copy(program, oddProgram));
    QProcess probe;
    probe.start(oddProgram, {});
    QVERIFY(probe.waitForFinished(10000));
    QCOMPARE(probe.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed(),
        root.filePath(QStringLiteral("usr/lib/snipwise/sn:ip\\wise.dat")));
}

void TestBrandFile::readBrandLines()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Snipwise.dat"));
    // 21 bytes using CR LF, LF, CR and a final CR LF give four lines, the final break adding none.
    writeFile(path, QByteArray("one\r\ntwo\nthree\rfour\r\n", 21));
    const BrandLines lines = ReadBrandLines(path.toStdString());
    QCOMPARE(lines.size(), std::size_t { 4 });
    QCOMPARE(lines.at(0), std::string("one"));
    QCOMPARE(lines.at(3), std::string("four"));

    // Exactly 1 MiB is still a brand file.
    writeFile(path, QByteArray(static_cast<qsizetype>(MaxBrandFileSize), 'A'));
    const BrandLines big = ReadBrandLines(path.toStdString());
    QCOMPARE(big.size(), std::size_t { 1 });
    QCOMPARE(big.at(0).size(), MaxBrandFileSize);

    writeFile(path, QByteArray());
    // An empty file reads as no lines, not as an error.
    QVERIFY(ReadBrandLines(path.toStdString()).empty());
}

void TestBrandFile::readBrandLinesRefuses()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string missing = dir.filePath(QStringLiteral("missing.dat")).toStdString();
    try {
        ReadBrandLines(missing);
        QFAIL("a missing file was read");
    } catch (const EFOpenError &error) {
        // The message holds the path in double quotes and the system's text for ENOENT, and
        // className() gives "EFOpenError".
        QVERIFY2(error.message().find("\"" + missing + "\"") != std::string::npos, error.what());
        QVERIFY2(error.message().find(std::strerror(ENOENT)) != std::string::npos, error.what());
        QCOMPARE(QString::fromStdString(error.className()), QStringLiteral("EFOpenError"));
    }
    // Reading must not create the missing file.
    QVERIFY2(!QFile::exists(QString::fromStdString(missing)), "reading created the file");

    const std::string folder = dir.path().toStdString();
    try {
        ReadBrandLines(folder);
        QFAIL("a directory was read");
    } catch (const EFOpenError &error) {
        QVERIFY2(error.message().find(folder) != std::string::npos, error.what());
        QVERIFY2(error.message().find(std::strerror(EISDIR)) != std::string::npos, error.what());
    }

    // A FIFO is refused at once rather than waiting for a writer.
    const std::string fifo = dir.filePath(QStringLiteral("fifo.dat")).toStdString();
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        ReadBrandLines(fifo);
        QFAIL("a FIFO was read");
    } catch (const EFOpenError &error) {
        QVERIFY2(error.message().find("not a regular file") != std::string::npos, error.what());
    }

    const QString large = dir.filePath(QStringLiteral("large.dat"));
    // One byte over the bound is refused, with the path and "larger than 1 MiB" in the message.
    writeFile(large, QByteArray(static_cast<qsizetype>(MaxBrandFileSize) + 1, 'A'));
    try {
        ReadBrandLines(large.toStdString());
        QFAIL("a file over 1 MiB was read");
    } catch (const EFOpenError &error) {
        QVERIFY2(error.message().find(large.toStdString()) != std::string::npos, error.what());
        QVERIFY2(error.message().find("larger than 1 MiB") != std::string::npos, error.what());
    }
    // The refused file is left at its full size.
    QCOMPARE(QFileInfo(large).size(), static_cast<qint64>(MaxBrandFileSize) + 1);
}

void TestBrandFile::lineIndexError()
{
    // Two lines, at indices 0 and 1.
    const BrandLines lines = SplitBrandLines("title\r\nbanner");
    QCOMPARE(lines.at(1), std::string("banner"));
    const auto messageFor = [&](int index) -> QString {
        try {
            lines.at(index);
        } catch (const EStringListError &error) {
            return QString::fromStdString(error.message());
        }
        return QStringLiteral("no error");
    };
    // Out-of-range indices, whether negative or far too large, throw EStringListError with the
    // index quoted in the message.
    QCOMPARE(messageFor(2), QStringLiteral("List index out of bounds (2)"));
    QCOMPARE(messageFor(-1), QStringLiteral("List index out of bounds (-1)"));
    QCOMPARE(messageFor(1000000), QStringLiteral("List index out of bounds (1000000)"));

    const BrandLines none = SplitBrandLines("");
    // An empty list has no index 0.
    QVERIFY_THROWS_EXCEPTION(EStringListError, none.at(0));
}

QTEST_GUILESS_MAIN(TestBrandFile)
#include "tst_brandfile.moc"
