// Two snipwise-service instances on one PostgreSQL database, as behind a load
// balancer: links made on one redirect from the other, and clients that
// shorten the same long URLs on both at once all get one code per URL.
#include <curl/curl.h>

#include <QtTest>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

const QByteArray PublicHost = "localhost:8808";

quint16 FreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) return 0;
    return probe.serverPort();
}

struct Reply
{
    long status = 0;
    std::string body;
    std::string location;
    std::string error;
};

size_t Append(char *data, size_t size, size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

// One GET against 127.0.0.1:port with the public host in the Host header.
Reply Get(quint16 port, const std::string &pathAndQuery)
{
    Reply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
    curl_slist *headers = curl_slist_append(nullptr, ("Host: " + PublicHost).constData());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK) {
        reply.error = curl_easy_strerror(result);
    } else {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
        char *location = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
        if (location) reply.location = location;
    }
    curl_slist_free_all(headers);
    return reply;
}

std::string Encoded(const std::string &text)
{
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.data(), int(text.size())), &curl_free);
    return escaped.get();
}

// The code of the short URL a result page links to, or "" when there is none.
std::string CodeIn(const std::string &page)
{
    const std::string prefix = "http://" + PublicHost.toStdString() + "/";
    const auto at = page.find(prefix);
    if (at == std::string::npos) return {};
    return page.substr(at + prefix.size(), 7);
}

class Instance
{
public:
    Instance() = default;
    Instance(const Instance &) = delete;
    ~Instance() { stop(); }

    bool start(const QString &database)
    {
        m_port = FreePort();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(SNIPWISE_SERVICE_BINARY),
            { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(m_port),
                QStringLiteral("--db"), database, QStringLiteral("--public-host"),
                QString::fromLatin1(PublicHost) });
        if (!m_process.waitForStarted(10000)) return false;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (m_process.state() != QProcess::Running) return false;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(100)) return true;
            QTest::qWait(100);
        }
        return false;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    quint16 port() const { return m_port; }
    int exitCode() const { return m_process.exitCode(); }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace

class TestPostgresInstances : public QObject
{
    Q_OBJECT

    QString m_database;

private Q_SLOTS:
    void initTestCase()
    {
        m_database = qEnvironmentVariable("SNIPWISE_TEST_PG_URL");
        if (m_database.isEmpty())
            QFAIL("SNIPWISE_TEST_PG_URL is not set: run through ctest, which starts the cluster");
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    void cleanupTestCase() { curl_global_cleanup(); }

    void linkMadeOnOneRedirectsFromTheOther()
    {
        Instance first, second;
        QVERIFY(first.start(m_database));
        QVERIFY(second.start(m_database));
        const std::string longUrl = "https://example.org/a b?x=1&y=2+3%20#part-\xC3\xBC-"
            + std::to_string(QDateTime::currentMSecsSinceEpoch());
        const Reply made = Get(first.port(), "/?url=" + Encoded(longUrl));
        QCOMPARE(made.status, 200L);
        const std::string code = CodeIn(made.body);
        QCOMPARE(code.size(), std::size_t(7));
        const Reply followed = Get(second.port(), "/" + code);
        QCOMPARE(followed.status, 301L);
        QCOMPARE(followed.location, longUrl);
        // Asked again on the other instance, the same URL keeps its code.
        QCOMPARE(CodeIn(Get(second.port(), "/?url=" + Encoded(longUrl)).body), code);
    }

    // 16 clients x 500 requests spread over both instances; half of each
    // client's URLs are shared with every other client.
    void concurrentClientsGetOneCodePerUrl()
    {
        Instance first, second;
        QVERIFY(first.start(m_database));
        QVERIFY(second.start(m_database));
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
                    const Reply reply = Get(port, "/?url=" + Encoded(url));
                    const std::string code = CodeIn(reply.body);
                    if (reply.status != 200 || code.size() != 7) {
                        if (failures++ < 5)
                            qWarning("client %d: status %ld %s", client, reply.status,
                                reply.error.c_str());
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
        // Every link redirects from either instance.
        int checked = 0;
        for (const auto &[url, urlCodes] : codesByUrl) {
            if (checked++ % 97) continue;
            QCOMPARE(Get(first.port(), "/" + *urlCodes.begin()).location, url);
            QCOMPARE(Get(second.port(), "/" + *urlCodes.begin()).location, url);
        }
    }

    void unreachableDatabaseIsAOneLineError()
    {
        QProcess service;
        service.start(QStringLiteral(SNIPWISE_SERVICE_BINARY),
            { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(FreePort()),
                QStringLiteral("--db"),
                QStringLiteral("postgresql://snipwise@127.0.0.1:1/snipwise?connect_timeout=5") });
        QVERIFY(service.waitForFinished(20000));
        QCOMPARE(service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.exitCode(), 1);
        const QByteArray said = service.readAllStandardError().trimmed();
        QVERIFY2(!said.isEmpty() && !said.contains('\n'), said.constData());
        QVERIFY2(said.contains("PostgreSQL"), said.constData());
    }
};

QTEST_GUILESS_MAIN(TestPostgresInstances)
#include "tst_postgresinstances.moc"
