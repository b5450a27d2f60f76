/*
 * Two shared check routines drive an ApiStore through single visit records, their queries by link,
 * tag, orphan kind and time, their deletion and pruning, and redirect rule storage. Each one
 * creates fixed codes and expects Made::Created, so it needs a store where those codes are still
 * free. A visit record lists code, time, bot flag, referrer host, browser, OS, orphan type and
 * path, in that order. The counts that addVisits writes are kept apart from these records. The
 * QtTest macros return only from the helper, so a caller that runs both helpers goes on to the
 * second even if the first fails.
 */
#pragma once

// Single visits and redirect rules as both engines keep them: the same
// cases run on SQLite (tst_serviceapiparts) and PostgreSQL (tst_pgapis).
#include "service/store/ApiStore.h"
#include "service/store/LinkCatalog.h"

#include <QtTest>

inline void CheckVisitRecordsAndRules(snipwise::service::ApiStore &store)
{
    using namespace snipwise::service;
    QCOMPARE(store.createWithCode("seen1", "https://seen1.example/"), ApiStore::Made::Created);
    QCOMPARE(store.createWithCode("seen2", "https://seen2.example/"), ApiStore::Made::Created);
    // One counts entry for seen1: day 0, 2 visits, 1 of them by a bot, last visit at 200. These
    // match the two seen1 records added below, so the later deletion of those records can be seen
    // to clear these counts as well.
    store.addVisits({ { "seen1", 0, 2, 1, 200 } }, {});
    // In time order, as the visit log writes them.
    store.addVisitRecords({ { "seen1", 100, false, "a.example", "Firefox", "Linux", "", "" },
        { "", 120, false, "", "Safari", "iOS", "invalid_short_url", "/nope" },
        { "", 130, true, "", "Other", "Other", "regular_404", "/a/b" },
        // A link that is gone: skipped.
        { "gone", 140, false, "", "", "", "", "" },
        { "seen2", 150, false, "", "Chrome", "Android", "", "" },
        { "seen1", 200, true, "", "Other", "Other", "", "" } });

    VisitQuery ofSeen1;
    ofSeen1.code = "seen1";
    // The arguments after the query are an offset and a limit. Results come newest first, so index
    // 0 is the bot visit at 200 and index 1 is the Firefox visit at 100.
    const std::vector<VisitRecord> visits = store.visitRecords(ofSeen1, 0, 10);
    QCOMPARE(visits.size(), size_t(2));
    QCOMPARE(visits[0].at, 200); // newest first
    QVERIFY(visits[0].bot);
    QCOMPARE(visits[1].code, std::string("seen1"));
    QCOMPARE(visits[1].referrerHost, std::string("a.example"));
    QCOMPARE(visits[1].browser, std::string("Firefox"));
    QCOMPARE(visits[1].os, std::string("Linux"));
    QCOMPARE(store.countVisitRecords(ofSeen1).total, 2);
    QCOMPARE(store.countVisitRecords(ofSeen1).bots, 1);
    // Copies of ofSeen1 narrow a single field each. Leaving bots out keeps only the visit at 100,
    // and a start of 150 keeps only the one at 200.
    VisitQuery humans = ofSeen1;
    humans.excludeBots = true;
    QCOMPARE(store.countVisitRecords(humans).total, 1);
    VisitQuery late = ofSeen1;
    late.from = 150;
    QCOMPARE(store.countVisitRecords(late).total, 1);
    VisitQuery early = ofSeen1;
    early.until = 100; // both ends included
    QCOMPARE(store.visitRecords(early, 0, 10).size(), size_t(1));

    VisitQuery links;
    links.of = VisitQuery::Of::NonOrphans;
    // Non-orphans are seen1 at 100 and 200 and seen2 at 150, which makes 3. The record for "gone"
    // was never stored.
    QCOMPARE(store.countVisitRecords(links).total, 3);
    // Newest first the order is 200, 150, 100, so offset 1 with limit 1 returns seen2's record at
    // 150.
    const auto second = store.visitRecords(links, 1, 1);
    QCOMPARE(second.size(), size_t(1));
    QCOMPARE(second[0].code, std::string("seen2"));
    VisitQuery orphans;
    orphans.of = VisitQuery::Of::Orphans;
    QCOMPARE(store.countVisitRecords(orphans).total, 2);
    const auto orphanList = store.visitRecords(orphans, 0, 10);
    // Among the orphans, the regular_404 at 130 is newer than the invalid_short_url at 120, so it
    // comes first, and it has no code.
    QCOMPARE(orphanList[0].orphanType, std::string("regular_404"));
    QCOMPARE(orphanList[0].path, std::string("/a/b"));
    QVERIFY(orphanList[0].code.empty());
    VisitQuery typed = orphans;
    typed.orphanType = "invalid_short_url";
    QCOMPARE(store.countVisitRecords(typed).total, 1);

    // Deleting one kind leaves the others; all of a link's visits take its
    // counts with them.
    QCOMPARE(store.deleteVisitRecords(orphans), 2);
    QCOMPARE(store.countVisitRecords(orphans).total, 0);
    QCOMPARE(store.countVisitRecords(links).total, 3);
    // These are the counts from addVisits, not the records. They are still 2 because only orphan
    // records have been deleted so far.
    QCOMPARE(store.visitsOf("seen1").total, 2);
    QCOMPARE(store.deleteVisitRecords(ofSeen1), 2);
    QCOMPARE(store.visitsOf("seen1").total, 0);
    // Only seen2's record at 150 is left among the links.
    QCOMPARE(store.countVisitRecords(links).total, 1);
    // 150 falls before 151, so seen2's last record is pruned.
    store.pruneVisitRecords(151);
    QCOMPARE(store.countVisitRecords(links).total, 0);

    const std::vector<RedirectRule> rules {
        { "https://a.example/android", "[{\"type\":\"device\",\"matchValue\":\"android\"}]" },
        { "https://a.example/fr", "[{\"type\":\"language\",\"matchValue\":\"fr\"}]" }
    };
    QVERIFY(store.setRedirectRules("seen1", rules));
    // The code names no stored link, so the rules are refused.
    QVERIFY(!store.setRedirectRules("gone", rules));
    const auto stored = store.redirectRules("seen1");
    QCOMPARE(stored.size(), size_t(2));
    QCOMPARE(stored[0].longUrl, rules[0].longUrl);
    QCOMPARE(stored[1].conditions, rules[1].conditions);
    // Setting the rules replaces the whole list: only the second rule remains.
    QVERIFY(store.setRedirectRules("seen1", { rules[1] }));
    // Each entry pairs a code with its rules. seen1 is now the only code that has any.
    const auto all = store.allRedirectRules();
    QCOMPARE(all.size(), size_t(1));
    QCOMPARE(all[0].first, std::string("seen1"));
    QCOMPARE(all[0].second.size(), size_t(1));
    QCOMPARE(all[0].second[0].longUrl, rules[1].longUrl);
    // An empty list clears the rules and still counts as success.
    QVERIFY(store.setRedirectRules("seen1", {}));
    QVERIFY(store.redirectRules("seen1").empty());
}

// A tag's visits are those of the links that carry it. Removing a link takes
// its single visits and redirect rules with it (the rules refer to the link),
// so that a link made again under its code starts with none.
inline void CheckTagVisitsAndRemoval(snipwise::service::ApiStore &store)
{
    using namespace snipwise::service;
    // The catalog works on the same store through its SqlAccess side. A reference dynamic_cast
    // throws std::bad_cast for a store that is not one.
    LinkCatalog catalog(dynamic_cast<SqlAccess &>(store));
    for (const char *code : { "tagged1", "tagged2", "plain1" })
        QCOMPARE(store.createWithCode(code, std::string("https://") + code + ".example/"),
            ApiStore::Made::Created);
    LinkFields tagged;
    tagged.tags = std::vector<std::string> { "news", "web" };
    QCOMPARE(catalog.edit("tagged1", tagged), LinkCatalog::Edited::Done);
    tagged.tags = std::vector<std::string> { "news" };
    QCOMPARE(catalog.edit("tagged2", tagged), LinkCatalog::Edited::Done);
    // The news tag covers tagged1 at 100 and 130 and tagged2 at 110 (a bot), which makes 3 visits
    // with 1 bot. plain1 carries no tag.
    store.addVisitRecords({ { "tagged1", 100, false, "", "Firefox", "Linux", "", "" },
        { "tagged2", 110, true, "", "Other", "Other", "", "" },
        { "plain1", 120, false, "", "Chrome", "Android", "", "" },
        { "tagged1", 130, false, "", "Safari", "iOS", "", "" } });
    VisitQuery news;
    news.of = VisitQuery::Of::Tag;
    news.code = "news";
    QCOMPARE(store.countVisitRecords(news).total, 3);
    QCOMPARE(store.countVisitRecords(news).bots, 1);
    const auto newsVisits = store.visitRecords(news, 0, 10);
    QCOMPARE(newsVisits.size(), size_t(3));
    QCOMPARE(newsVisits[0].at, 130); // newest first
    VisitQuery web = news;
    web.code = "web";
    // Only tagged1 carries web, so the count is its two visits.
    QCOMPARE(store.countVisitRecords(web).total, 2);
    VisitQuery none = news;
    none.code = "tagged1"; // a code is no tag
    QCOMPARE(store.countVisitRecords(none).total, 0);
    QVERIFY(catalog.hasTag("web"));
    QVERIFY(!catalog.hasTag("nothing"));

    QVERIFY(store.setRedirectRules("tagged1",
        { { "https://a.example/ios", "[{\"type\":\"device\",\"matchValue\":\"ios\"}]" } }));
    // Removing tagged1 must also take its rule and its two records.
    QVERIFY(catalog.remove("tagged1"));
    QVERIFY(store.redirectRules("tagged1").empty());
    QVERIFY(store.allRedirectRules().empty());
    VisitQuery ofRemoved;
    ofRemoved.code = "tagged1";
    QCOMPARE(store.countVisitRecords(ofRemoved).total, 0);
    // web was carried only by tagged1, so it loses its visits and, checked next, stops existing as
    // a tag.
    QCOMPARE(store.countVisitRecords(web).total, 0);
    QVERIFY(!catalog.hasTag("web"));
    // tagged2's single bot visit is all that remains under news.
    QCOMPARE(store.countVisitRecords(news).total, 1);
    // Remaking the code must not bring back the old records or rules.
    QCOMPARE(store.createWithCode("tagged1", "https://again.example/"), ApiStore::Made::Created);
    QCOMPARE(store.countVisitRecords(ofRemoved).total, 0);
    QVERIFY(store.redirectRules("tagged1").empty());
}
