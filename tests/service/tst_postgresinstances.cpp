// Two snipwise-service instances on one PostgreSQL database, as behind a load
// balancer: links made on one redirect from the other, and clients that
// shorten the same long URLs on both at once all get one code per URL.
#include "PostgresCluster.h"
#include "ServiceClient.h"
#include "shorten/ShortenRequest.h"

#include <QtTest>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using snipwise::shorten::PercentEncodeQueryValue;

namespace {

QStringList databaseArguments()
{
    return { QStringLiteral("--db"), PostgresUrl() };
}

QByteArray shortenTarget(const std::string &longUrl)
{
    return "/?url=" + QByteArray::fromStdString(PercentEncodeQueryValue(longUrl));
}

// The code of the short URL a result page links to, read as the program reads
// it; empty when the page holds none.
std::string codeIn(const QByteArray &page)
{
    const QByteArray prefix = ShortLinkPrefixBytes() + '/';
    const qsizetype at = page.indexOf(prefix);
    if (at < 0) return {};
    return page.mid(at + prefix.size(), 7).toStdString();
}

} // namespace

class TestPostgresInstances : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (PostgresUrl().isEmpty())
            QFAIL("No PostgreSQL cluster runs: run through ctest, which starts one");
    }

    void linkMadeOnOneRedirectsFromTheOther()
    {
        ServiceProcess first, second;
        QVERIFY2(first.start(databaseArguments()), first.lastLog().constData());
        QVERIFY2(second.start(databaseArguments()), second.lastLog().constData());
        const std::string longUrl = "https://example.org/a b?x=1&y=2+3%20#part-\xC3\xBC-"
            + std::to_string(QDateTime::currentMSecsSinceEpoch());
        const HttpReply made = Request(first.port(), "GET", shortenTarget(longUrl));
        QCOMPARE(made.status, 200);
        const std::string code = codeIn(made.body);
        QCOMPARE(code.size(), std::size_t(7));
        const HttpReply followed
            = Request(second.port(), "GET", "/" + QByteArray::fromStdString(code));
        QCOMPARE(followed.status, 301);
        QCOMPARE(followed.header("Location").toStdString(), longUrl);
        // Asked again on the other instance, the same URL keeps its code.
        QCOMPARE(codeIn(Request(second.port(), "GET", shortenTarget(longUrl)).body), code);
        QCOMPARE(first.stop(), 0);
        QCOMPARE(second.stop(), 0);
    }

    // 16 clients x 500 requests spread over both instances; half of each
    // client's URLs are shared with every other client.
    void concurrentClientsGetOneCodePerUrl()
    {
        ServiceProcess first, second;
        QVERIFY2(first.start(databaseArguments()), first.lastLog().constData());
        QVERIFY2(second.start(databaseArguments()), second.lastLog().constData());
        const std::string run = std::to_string(QDateTime::currentMSecsSinceEpoch());
        constexpr int clients = 16;
        constexpr int perClient = 500;
        std::mutex mutex;
        std::map<std::string, std::set<std::string>> codesByUrl;
        std::atomic<int> failures { 0 };
        std::vector<std::thread> workers;
        for (int client = 0; client < clients; ++client) {
            workers.emplace_back([&, client] {
                for (int i = 0; i < perClient; ++i) {
                    const std::string url = i % 2
                        ? "https://shared.example/" + run + "/" + std::to_string(i / 2)
                        : "https://own.example/" + run + "/" + std::to_string(client) + "/"
                            + std::to_string(i);
                    const quint16 port = (client + i) % 2 ? first.port() : second.port();
                    const HttpReply reply = Request(port, "GET", shortenTarget(url));
                    const std::string code = codeIn(reply.body);
                    if (reply.status != 200 || code.size() != 7) {
                        if (failures++ < 5)
                            qWarning("client %d: status %d, %s", client, reply.status,
                                reply.body.left(200).constData());
                        continue;
                    }
                    std::lock_guard lock(mutex);
                    codesByUrl[url].insert(code);
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(codesByUrl.size(), std::size_t(clients * perClient / 2 + perClient / 2));
        std::set<std::string> codes;
        for (const auto &[url, urlCodes] : codesByUrl) {
            QVERIFY2(urlCodes.size() == 1, url.c_str());
            QVERIFY2(codes.insert(*urlCodes.begin()).second, "one code for two URLs");
        }
        // Links redirect from either instance.
        int checked = 0;
        for (const auto &[url, urlCodes] : codesByUrl) {
            if (checked++ % 97) continue;
            const QByteArray target = "/" + QByteArray::fromStdString(*urlCodes.begin());
            QCOMPARE(Request(first.port(), "GET", target).header("Location").toStdString(), url);
            QCOMPARE(Request(second.port(), "GET", target).header("Location").toStdString(), url);
        }
        QCOMPARE(first.stop(), 0);
        QCOMPARE(second.stop(), 0);
    }

    void unreachableDatabaseIsAOneLineError()
    {
        ServiceProcess service;
        QVERIFY(!service.start({ QStringLiteral("--db"),
            QStringLiteral("postgresql://snipwise@127.0.0.1:1/snipwise?connect_timeout=5") }));
        QCOMPARE(service.exitCode(), 1);
        const QByteArray said = service.lastLog().trimmed();
        QVERIFY2(!said.isEmpty() && !said.contains('\n'), said.constData());
        QVERIFY2(said.contains("PostgreSQL"), said.constData());
    }
};

QTEST_GUILESS_MAIN(TestPostgresInstances)
#include "tst_postgresinstances.moc"
