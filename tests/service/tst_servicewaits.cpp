// Where snipwise-service's requests wait, with the HTTP layer and the route
// table in this process, so that a test holds the database's steps behind
// gates of its own: a commit that does not return, a health probe that
// hangs, and the I/O threads that may not wait at all.
#include "ServiceClient.h"
#include "service/RequestScope.h"
#include "service/ServiceErrors.h"
#include "service/ServiceRoutes.h"
#include "service/http/HttpServer.h"
#include "service/ops/HealthCheck.h"
#include "service/store/GroupCommit.h"
#include "service/store/LinkStore.h"
#include "service/store/SqliteLinkStore.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <future>
#include <thread>

using namespace snipwise::service;

namespace {

// A gate the test opens; waiting on it stands for a step that hangs.
class Gate final
{
public:
    void wait() const { m_opened.wait(); }
    void open()
    {
        if (!m_open.exchange(true)) m_promise.set_value();
    }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_opened = m_promise.get_future().share();
    std::atomic<bool> m_open { false };
};

// Knows one link, AAAAAAA, and stores new ones in groups whose commit waits
// for `commitGate` (a sync of the disk that stalls).
class GatedStore final : public LinkStore
{
public:
    explicit GatedStore(Gate &commitGate)
        : m_commits([&commitGate, this](const std::vector<GroupCommit::Pending *> &batch) {
            ++commitsStarted;
            commitGate.wait();
            for (GroupCommit::Pending *member : batch)
                member->shortened = Shortened { member->code, true, false };
        })
    { }

    Shortened shorten(
        std::string_view longUrl, const std::function<std::string()> &newCode) override
    {
        return m_commits.shorten(longUrl, newCode, CallTimeLimit(std::chrono::seconds(30)));
    }
    void shortenThen(
        std::string_view longUrl, std::function<std::string()> newCode, ShortenedThen then) override
    {
        m_commits.shortenThen(std::string(longUrl), std::move(newCode),
            std::chrono::steady_clock::now() + CallTimeLimit(std::chrono::seconds(30)),
            std::move(then));
    }
    std::optional<Link> find(std::string_view code) override
    {
        if (code != "AAAAAAA") return std::nullopt;
        Link link;
        link.code = "AAAAAAA";
        link.longUrl = "https://example.org/known";
        return link;
    }
    std::optional<Link> findByUrl(std::string_view) override { return std::nullopt; }
    std::vector<Link> newest(size_t, size_t) override { return {}; }
    Change setDisabled(std::string_view, bool, std::string_view) override
    {
        return Change::Unknown;
    }
    std::vector<std::string> disabledCodes() override { return {}; }
    std::unique_ptr<StoreWatch> watchDisabled(std::function<void()> onChange) override
    {
        onChange();
        return std::make_unique<StoreWatch>();
    }
    void ping() override { }

    std::atomic<int> commitsStarted { 0 };

private:
    GroupCommit m_commits;
};

// The service's route table and rules on an HttpServer of `ioThreads` I/O
// threads and `dbThreads` database threads, answers due `deadline` after
// each request arrives; serves until it goes.
class InProcessService final
{
public:
    InProcessService(ServiceParts &parts, unsigned ioThreads, unsigned dbThreads,
        std::chrono::milliseconds deadline)
        : m_router(std::make_shared<Router>(ServiceRoutes(parts)))
    {
        DatabaseWork work;
        work.threads = dbThreads;
        work.queueDeadline = deadline;
        work.needsDatabase = [router = m_router](const ServiceRequest &request) {
            return router->needsDatabase(request);
        };
        m_server = std::make_unique<HttpServer>("127.0.0.1", 0,
            WithStandardHeaders(
                [router = m_router](const ServiceRequest &request) { return (*router)(request); }),
            ioThreads, HttpLimits {}, std::move(work));
        m_thread = std::thread([this] { m_server->run(); });
    }
    ~InProcessService()
    {
        m_server->stop();
        m_thread.join();
    }

    quint16 port() const { return m_server->port(); }
    size_t databaseWaiting() const { return m_server->databaseWaiting(); }

private:
    std::shared_ptr<Router> m_router;
    std::unique_ptr<HttpServer> m_server;
    std::thread m_thread;
};

ServiceConfig shortConfig()
{
    ServiceConfig config;
    config.publicHost = "short.test";
    static std::atomic<int> made { 0 };
    config.newCode = [] { return "B" + std::to_string(100000 + made++); };
    return config;
}

HttpReply shorten(quint16 port, const QByteArray &path)
{
    return Request(port, "GET", "/?url=https%3A%2F%2Fexample.org%2F" + path, "www.short.test");
}

} // namespace

class TestServiceWaits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A commit that does not return (a stalled sync): each of its members,
    // and each shortening queued behind it, gets 503 with Retry-After once
    // its deadline passes, not when the commit ends. None holds a database
    // thread meanwhile: with one of them, the second and third still reach
    // the writer's queue, and all three are in the next commit.
    void stalledCommitAnswersBusyByTheDeadline()
    {
        Gate commitGate;
        GatedStore store(commitGate);
        auto opened = qScopeGuard([&] { commitGate.open(); });
        const ServiceConfig config = shortConfig();
        ServiceParts parts(store, config);
        constexpr auto Deadline = std::chrono::milliseconds(800);
        InProcessService service(parts, 1, 1, Deadline);
        const quint16 port = service.port();

        QElapsedTimer clock;
        clock.start();
        std::vector<std::future<HttpReply>> answers;
        answers.push_back(std::async(std::launch::async, [&] { return shorten(port, "first"); }));
        QTRY_COMPARE(store.commitsStarted.load(), 1);
        for (const char *path : { "second", "third" })
            answers.push_back(
                std::async(std::launch::async, [&, path] { return shorten(port, path); }));
        QTRY_COMPARE(service.databaseWaiting(), size_t(3));
        for (auto &answer : answers) {
            QCOMPARE(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const HttpReply reply = answer.get();
            QCOMPARE(reply.status, 503);
            QCOMPARE(reply.header("Retry-After"), QByteArray("5"));
        }
        QVERIFY(clock.elapsed() >= Deadline.count() - 50);
        QCOMPARE(store.commitsStarted.load(), 1); // the gate is still shut
        commitGate.open();
        QCOMPARE(shorten(port, "after").status, 200);
    }

    // The health probe waits on a database thread: a cached redirect is
    // answered on the only I/O thread while the probe hangs.
    void cachedRedirectIsAnsweredWhileHealthWaits()
    {
        Gate commitGate;
        commitGate.open();
        GatedStore store(commitGate);
        Gate probeGate;
        HealthCheck health([&] { probeGate.wait(); });
        auto opened = qScopeGuard([&] { probeGate.open(); });
        const ServiceConfig config = shortConfig();
        ServiceParts parts(store, config);
        parts.health = &health;
        parts.isCached = [](std::string_view code) { return code == "AAAAAAA"; };
        InProcessService service(parts, 1, 2, std::chrono::milliseconds(5000));
        const quint16 port = service.port();

        std::atomic<bool> healthAnswered { false };
        auto probe = std::async(std::launch::async, [&] {
            const HttpReply reply = Request(port, "GET", "/healthz");
            healthAnswered = true;
            return reply;
        });
        QTRY_COMPARE(service.databaseWaiting(), size_t(1));
        const HttpReply redirect = Request(port, "GET", "/AAAAAAA");
        QCOMPARE(redirect.status, 301);
        QCOMPARE(redirect.header("Location"), QByteArray("https://example.org/known"));
        QVERIFY(!healthAnswered);
        probeGate.open();
        QCOMPARE(probe.get().status, 200);
    }

    // The HTTP layer marks its I/O threads, and on one the stores and the
    // health probe refuse to wait: a route that needs the database but is
    // not marked so fails at once instead of holding every connection of its
    // thread.
    void ioThreadsRefuseToWait()
    {
        Router router;
        router.add({ "io", { "GET" }, "/io", [](const ServiceRequest &) {
                        ServiceAnswer answer;
                        answer.body = OnIoThread() ? "io" : "database";
                        return answer;
                    } });
        router.add({ "db", { "GET" }, "/db",
            [](const ServiceRequest &) {
                ServiceAnswer answer;
                answer.body = OnIoThread() ? "io" : "database";
                return answer;
            },
            AlwaysNeedsDatabase });
        DatabaseWork work;
        work.needsDatabase
            = [&router](const ServiceRequest &request) { return router.needsDatabase(request); };
        HttpServer server("127.0.0.1", 0, router, 1, HttpLimits {}, std::move(work));
        std::thread running([&] { server.run(); });
        const quint16 port = server.port();
        QCOMPARE(Request(port, "GET", "/io").body, QByteArray("io"));
        QCOMPARE(Request(port, "GET", "/db").body, QByteArray("database"));
        server.stop();
        running.join();

        QTemporaryDir folder;
        SqliteLinkStore sqlite(folder.filePath(QStringLiteral("links.db")).toStdString());
        HealthCheck health([] {});
        const IoThreadScope io;
        QVERIFY_THROWS_EXCEPTION(EWaitOnIoThread, sqlite.find("AAAAAAA"));
        QVERIFY_THROWS_EXCEPTION(
            EWaitOnIoThread, sqlite.shorten("https://example.org/", [] { return "AAAAAAA"; }));
        QVERIFY_THROWS_EXCEPTION(EWaitOnIoThread, health.check(std::chrono::milliseconds(10)));
    }

    // The writer takes whatever queued while a commit ran, however many:
    // shortenings that wait holding no thread all go into the next commit.
    // A member queued past its deadline is not stored, and is told busy.
    void queuedShorteningsShareTheNextCommit()
    {
        Gate gate;
        std::mutex mutex;
        std::vector<size_t> sizes;
        GroupCommit commits([&](const std::vector<GroupCommit::Pending *> &batch) {
            gate.wait();
            std::lock_guard lock(mutex);
            sizes.push_back(batch.size());
            for (GroupCommit::Pending *member : batch)
                member->shortened = Shortened { member->code, true, false };
        });
        auto opened = qScopeGuard([&] { gate.open(); });
        std::atomic<int> made { 0 };
        std::atomic<int> busy { 0 };
        const auto then = [&](std::function<Shortened()> outcome) {
            try {
                outcome();
                ++made;
            } catch (const EStorageBusy &) {
                ++busy;
            }
        };
        const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        commits.shortenThen(
            "https://example.org/0", [] { return "C000000"; }, later, then);
        QTRY_COMPARE(commits.queued(), size_t(0)); // the first commit took it
        constexpr int Queued = 40;
        for (int i = 1; i <= Queued; ++i)
            commits.shortenThen(
                "https://example.org/" + std::to_string(i),
                [i] { return "C" + std::to_string(100000 + i); }, later, then);
        commits.shortenThen(
            "https://example.org/late", [] { return "C999999"; }, std::chrono::steady_clock::now(),
            then);
        QCOMPARE(commits.queued(), size_t(Queued + 1));
        gate.open();
        QTRY_COMPARE(made.load() + busy.load(), Queued + 2);
        QCOMPARE(busy.load(), 1);
        std::lock_guard lock(mutex);
        QCOMPARE(sizes, (std::vector<size_t> { 1, Queued }));
    }

    // A member waiting on its own thread whose commit does not return is
    // told busy at its deadline.
    void waitingMemberOfAStalledCommitIsBusyAtItsDeadline()
    {
        Gate gate;
        GroupCommit commits([&](const std::vector<GroupCommit::Pending *> &batch) {
            gate.wait();
            for (GroupCommit::Pending *member : batch)
                member->shortened = Shortened { member->code, true, false };
        });
        // Before the committer goes, which waits for its commit to end.
        auto opened = qScopeGuard([&] { gate.open(); });
        QElapsedTimer clock;
        clock.start();
        QVERIFY_THROWS_EXCEPTION(EStorageBusy,
            commits.shorten(
                "https://example.org/", [] { return "D000000"; }, std::chrono::milliseconds(300)));
        QVERIFY(clock.elapsed() >= 250);
        QVERIFY(clock.elapsed() < 5000);
    }
};

QTEST_GUILESS_MAIN(TestServiceWaits)
#include "tst_servicewaits.moc"
