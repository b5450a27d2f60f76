/*
 * Keeps redirect rules for short codes in memory and serves Shlink's routes that read and replace
 * them. The routes validate submitted rules, store them through the API store and hand them to a
 * RedirectRules instance. That instance holds every code's parsed rules in an immutable table
 * behind an atomic shared pointer. Readers (pick, has) load a snapshot without locking, while set
 * and reload build a new table and swap it in under m_setMutex. A background thread started by the
 * constructor reloads from the store until the destructor stops it and joins it.
 */
#include "service/api/RedirectRules.h"

#include "core/AsciiText.h"
#include "core/Exception.h"
#include "service/ServiceContext.h"
#include "service/api/Blocklist.h"
#include "service/api/Json.h"
#include "service/api/LongUrl.h"
#include "service/api/ShlinkAnswers.h"
#include "service/api/VisitLog.h"
#include "service/store/LinkStore.h"

#include <algorithm>

namespace snipwise::service {

namespace {

// The wait between background reloads in run().
constexpr auto ReloadInterval = std::chrono::seconds(2);
// Limits checked on write: rules per link, conditions per rule, and bytes of a matchKey or
// matchValue.
constexpr size_t MostRules = 50;
constexpr size_t MostConditions = 20;
constexpr size_t MostMatchBytes = 256;

// The only matchValues a device condition accepts. They are matched exactly, so "Android" is
// refused.
constexpr std::string_view Devices[]
    = { "android", "ios", "mobile", "desktop", "windows", "macos", "linux", "chromeos" };

// An absent member and an explicit JSON null are both treated as not given.
bool valueTaken(const JsonValue *value)
{
    return value && !value->isNull();
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Splits Accept-Language at commas, drops any ";q=" weight and surrounding blanks, and compares
// tags without regard to case. A wanted tag without '-' compares only the primary subtag, so "en"
// holds for "de-DE, en-US;q=0.8", while "en-US" needs that full tag.
bool languageHolds(std::string_view wanted, std::string_view accepted)
{
    const bool withRegion = wanted.find('-') != std::string_view::npos;
    // The <= lets the text after the last comma (or all of it, when there is no comma) be checked.
    // Setting at to end + 1 then passes the size and ends the loop.
    for (size_t at = 0; at <= accepted.size();) {
        const size_t end = std::min(accepted.find(',', at), accepted.size());
        std::string_view tag = accepted.substr(at, end - at);
        tag = trimmed(tag.substr(0, tag.find(';')));
        if (!withRegion) tag = tag.substr(0, tag.find('-'));
        if (!tag.empty() && EqualsNoCase(tag, wanted)) return true;
        at = end + 1;
    }
    return false;
}

// "mobile" holds for any device family other than desktop. android, ios and desktop are compared
// with the device family; the other values are compared with the OS family, without regard to
// case.
bool deviceHolds(std::string_view wanted, std::string_view userAgent)
{
    const AgentFamilies families = FamiliesOf(userAgent);
    if (wanted == "mobile") return families.device != "desktop";
    if (wanted == "android" || wanted == "ios" || wanted == "desktop")
        return families.device == wanted;
    return EqualsNoCase(families.os, wanted);
}

} // namespace

// Each item needs a string type; matchKey and matchValue are optional and are copied into key and
// value by the pointer-to-member loop. Each type then requires its own field: device needs a
// listed value, language a value, and the query types a key. The first failure ends parsing and
// sets error.
std::optional<std::vector<RuleCondition>> ParseRuleConditions(
    const JsonValue &array, std::string *error)
{
    const auto fail = [&](std::string why) -> std::optional<std::vector<RuleCondition>> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    const auto *items = std::get_if<JsonValue::Array>(&array.value);
    if (!items) return fail("conditions must be an array.");
    if (items->size() > MostConditions)
        return fail("A rule has at most " + std::to_string(MostConditions) + " conditions.");
    std::vector<RuleCondition> conditions;
    for (const JsonValue &item : *items) {
        const JsonValue *type = item.member("type");
        if (!type || !type->string()) return fail("Each condition needs a type.");
        RuleCondition condition { *type->string(), {}, {} };
        for (const auto &[name, field] : { std::pair { "matchKey", &RuleCondition::key },
                 { "matchValue", &RuleCondition::value } }) {
            const JsonValue *value = item.member(name);
            if (!valueTaken(value)) continue;
            if (!value->string() || value->string()->size() > MostMatchBytes)
                return fail(std::string(name) + " must be a string of at most "
                    + std::to_string(MostMatchBytes) + " bytes.");
            condition.*field = *value->string();
        }
        const std::string &kind = condition.type;
        if (kind == "device") {
            if (std::find(std::begin(Devices), std::end(Devices), condition.value)
                == std::end(Devices))
                return fail("A device condition's matchValue is one of android, ios, mobile, "
                            "desktop, windows, macos, linux or chromeos.");
        } else if (kind == "language") {
            if (condition.value.empty()) return fail("A language condition needs a matchValue.");
        } else if (kind == "query-param" || kind == "any-value-query-param"
            || kind == "valueless-query-param") {
            if (condition.key.empty()) return fail("A query condition needs a matchKey.");
        } else {
            return fail("Conditions of type \"" + kind + "\" are not supported by this service.");
        }
        conditions.push_back(std::move(condition));
    }
    return conditions;
}

// Used for stored text; the reason for any failure is dropped.
std::optional<std::vector<RuleCondition>> ParseRuleConditions(std::string_view json)
{
    const auto parsed = ParseJson(json);
    return parsed ? ParseRuleConditions(*parsed, nullptr) : std::nullopt;
}

std::string RuleConditionsJson(const std::vector<RuleCondition> &conditions)
{
    std::string list = "[";
    for (const RuleCondition &condition : conditions) {
        JsonObject item;
        item.text("type", condition.type);
        // Every query type contains "query-param", so only those types write matchKey; the others
        // write null.
        const bool keyed = condition.type.find("query-param") != std::string::npos;
        if (keyed)
            item.text("matchKey", condition.key);
        else
            item.null("matchKey");
        // Types without a value write null, so the output has the shape ParseRuleConditions
        // accepts.
        if (condition.type == "any-value-query-param" || condition.type == "valueless-query-param")
            item.null("matchValue");
        else
            item.text("matchValue", condition.value);
        // A comma goes before every item except the first, that is, once the list holds more than
        // "[".
        list += (list.size() > 1 ? "," : "") + item.str();
    }
    return list + "]";
}

bool ConditionHolds(const RuleCondition &condition, const ServiceRequest &request)
{
    if (condition.type == "device")
        return deviceHolds(condition.value, request.header("User-Agent"));
    if (condition.type == "language")
        return languageHolds(condition.value, request.header("Accept-Language"));
    // For the query types, the first parameter with that key decides. An absent key fails all
    // three types, and "?k" holds for valueless-query-param because its value is empty.
    const auto value = QueryValue(request.query(), condition.key);
    if (condition.type == "query-param") return value && *value == condition.value;
    if (condition.type == "any-value-query-param") return value.has_value();
    if (condition.type == "valueless-query-param") return value && value->empty();
    // Unknown types never hold.
    return false;
}

// The table starts empty, so pick and has always see a valid pointer even if the first reload
// fails. That reload runs before the thread starts, so the rules are in place for the first
// request.
RedirectRules::RedirectRules(ApiStore &store, std::function<void(const std::string &)> onError)
    : m_store(store)
    , m_onError(std::move(onError))
    , m_table(std::make_shared<const Table>())
{
    reload();
    m_thread = std::thread([this] { run(); });
}

// The flag is set under m_wakeMutex, so run cannot check it and then start waiting after the
// notify has passed.
RedirectRules::~RedirectRules()
{
    {
        std::lock_guard lock(m_wakeMutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

// Keeps the stored order, which is the rules' priority. A rule whose stored conditions fail to
// parse is dropped.
std::vector<RedirectRules::Rule> RedirectRules::rulesOf(const std::vector<RedirectRule> &stored)
{
    std::vector<Rule> rules;
    for (const RedirectRule &rule : stored)
        if (auto conditions = ParseRuleConditions(rule.conditions))
            rules.push_back({ rule.longUrl, std::move(*conditions) });
    return rules;
}

bool RedirectRules::pick(
    std::string_view code, const ServiceRequest &request, std::string &target) const
{
    // One atomic load answers for a service without rules and skips loading the shared pointer.
    if (m_none.load(std::memory_order_acquire)) return false;
    // The snapshot stays valid while set or reload swap in a new table.
    const std::shared_ptr<const Table> table = m_table.load();
    const auto found = table->find(code);
    if (found == table->end()) return false;
    // The first rule in priority order whose conditions all hold wins; a rule with no conditions
    // always holds.
    for (const Rule &rule : found->second) {
        if (std::all_of(rule.conditions.begin(), rule.conditions.end(),
                [&](const RuleCondition &condition) {
                    return ConditionHolds(condition, request);
                })) {
            target = rule.longUrl;
            return true;
        }
    }
    return false;
}

bool RedirectRules::has(std::string_view code) const
{
    if (m_none.load(std::memory_order_acquire)) return false;
    const std::shared_ptr<const Table> table = m_table.load();
    return table->find(code) != table->end();
}

// Copies the current table, changes one code and publishes the copy. m_setMutex keeps two
// concurrent sets from losing each other's change. An empty list removes the code.
void RedirectRules::set(const std::string &code, const std::vector<RedirectRule> &rules)
{
    std::lock_guard lock(m_setMutex);
    auto table = std::make_shared<Table>(*m_table.load());
    if (rules.empty())
        table->erase(code);
    else
        (*table)[code] = rulesOf(rules);
    // Kept in step with the table's emptiness for the fast path in pick and has.
    m_none.store(table->empty(), std::memory_order_release);
    m_table.store(std::move(table));
}

// The store is read before m_setMutex is taken, so set waits only for the swap. On an Exception
// the old table stays and the error goes to m_onError.
void RedirectRules::reload()
{
    try {
        auto table = std::make_shared<Table>();
        for (const auto &[code, rules] : m_store.allRedirectRules())
            (*table)[code] = rulesOf(rules);
        std::lock_guard lock(m_setMutex);
        m_none.store(table->empty(), std::memory_order_release);
        m_table.store(std::move(table));
    } catch (const Exception &error) {
        if (m_onError) m_onError("redirect rules not read again: " + error.message());
    }
}

// Sleeps up to ReloadInterval and wakes early only to stop. It releases m_wakeMutex during reload,
// so the destructor can set m_stopping while a reload runs.
void RedirectRules::run()
{
    std::unique_lock lock(m_wakeMutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, ReloadInterval, [this] { return m_stopping; });
        if (m_stopping) break;
        lock.unlock();
        reload();
        lock.lock();
    }
}

namespace {

// The {code} segment of /rest/vN/short-urls/{code}/redirect-rules.
std::string codeOf(const ServiceRequest &request)
{
    // The prefix has the same length for v1, v2 and v3, so
    // "/rest/v2/short-urls/abc/redirect-rules" gives "abc".
    std::string_view path = request.path();
    path.remove_prefix(std::string_view("/rest/v3/short-urls/").size());
    return std::string(path.substr(0, path.find('/')));
}

// Priorities count from 1 in list order. Stored conditions that fail to parse show as an empty
// array.
std::string rulesJson(const Link &link, const std::vector<RedirectRule> &rules)
{
    std::string list = "[";
    std::int64_t priority = 0;
    for (const RedirectRule &rule : rules) {
        const auto conditions = ParseRuleConditions(rule.conditions);
        list += (list.size() > 1 ? "," : "")
            + JsonObject()
                  .text("longUrl", rule.longUrl)
                  .number("priority", ++priority)
                  .raw("conditions", conditions ? RuleConditionsJson(*conditions) : "[]")
                  .str();
    }
    return JsonObject().text("defaultLongUrl", link.longUrl).raw("redirectRules", list + "]").str();
}

class RuleRoutes final
{
public:
    explicit RuleRoutes(ServiceParts &parts)
        : m(parts)
    { }

    ServiceAnswer read(const ServiceRequest &request) const
    {
        const std::string code = codeOf(request);
        const auto link = m.store.find(code);
        // A disabled link is answered as not found, the same as a missing one.
        if (!link || link->disabled) return shlink::shortUrlNotFound(code);
        return shlink::jsonAnswer(200, rulesJson(*link, m.api->redirectRules(code)));
    }

    // Validates every rule before storing any, so one bad rule leaves the stored rules unchanged.
    ServiceAnswer write(const ServiceRequest &request) const
    {
        const std::string code = codeOf(request);
        const auto link = m.store.find(code);
        if (!link || link->disabled) return shlink::shortUrlNotFound(code);
        std::string error;
        const auto body = ParseJson(request.body, &error);
        if (!body || !body->object())
            return shlink::invalidData(
                body ? "The body must be a JSON object." : "The body is no valid JSON: " + error,
                { "redirectRules" });
        std::vector<RedirectRule> rules;
        // An absent or null redirectRules stores an empty list, which removes the link's rules.
        if (const JsonValue *list = body->member("redirectRules"); valueTaken(list)) {
            const auto *items = std::get_if<JsonValue::Array>(&list->value);
            if (!items || items->size() > MostRules)
                return shlink::invalidData("redirectRules must be an array of at most "
                        + std::to_string(MostRules) + " rules.",
                    { "redirectRules" });
            for (const JsonValue &item : *items) {
                const JsonValue *longUrl = item.member("longUrl");
                if (!longUrl || !longUrl->string() || longUrl->string()->empty())
                    return shlink::invalidData("Each rule needs a longUrl.", { "redirectRules" });
                // Each target passes the same checks as a long URL: RefusalOf against the
                // service's own host, then the blocklist when one is set.
                if (const auto refusal = RefusalOf(*longUrl->string(), m.config.publicHost))
                    return shlink::invalidData(*refusal, { "redirectRules" });
                if (m.blocklist && m.blocklist->blocksUrl(*longUrl->string()))
                    return shlink::invalidData(
                        "The address is not accepted by this service.", { "redirectRules" });
                const JsonValue *conditions = item.member("conditions");
                const auto parsed
                    = conditions ? ParseRuleConditions(*conditions, &error) : std::nullopt;
                if (!parsed) {
                    return shlink::invalidData(
                        conditions ? error : "Each rule needs its conditions.",
                        { "redirectRules" });
                }
                // Conditions are stored as RuleConditionsJson's text, not the client's JSON, so
                // stored rules always parse again.
                rules.push_back({ *longUrl->string(), RuleConditionsJson(*parsed) });
            }
        }
        // The store reports false when the link is gone by now.
        if (!m.api->setRedirectRules(code, rules)) return shlink::shortUrlNotFound(code);
        // Updates this instance at once; other instances see the change on their next reload.
        if (m.redirectRules) m.redirectRules->set(code, rules);
        return shlink::jsonAnswer(200, rulesJson(*link, rules));
    }

private:
    ServiceParts &m;
};

} // namespace

std::vector<std::string> RedirectRuleRouteNames()
{
    return { "shlink-redirect-rules", "shlink-set-redirect-rules" };
}

// Registers both routes for API versions 1 to 3 on one shared RuleRoutes. withErrors wraps
// withKey, so an Exception from the key check, as well as one from the handler, becomes a 503
// problem.
void AddRedirectRuleRoutes(Router &router, ServiceParts &parts)
{
    auto routes = std::make_shared<RuleRoutes>(parts);
    const std::vector<std::string> read { "GET", "HEAD" };
    for (const std::string version : { "1", "2", "3" }) {
        const std::string path = "/rest/v" + version + "/short-urls/{code}/redirect-rules";
        router.add({ "shlink-redirect-rules", read, path,
            shlink::withErrors(shlink::withKey(
                [routes](const ServiceRequest &request) { return routes->read(request); }, parts)),
            AlwaysNeedsDatabase });
        router.add({ "shlink-set-redirect-rules", { "POST" }, path,
            shlink::withErrors(shlink::withKey(
                [routes](const ServiceRequest &request) { return routes->write(request); }, parts)),
            AlwaysNeedsDatabase });
    }
}

} // namespace snipwise::service
