#pragma once

#include "service/api/Json.h"
#include "service/http/HttpMessage.h"
#include "service/http/Router.h"
#include "service/store/ApiStore.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace snipwise::service {

struct ServiceParts;

// One condition of a redirect rule, of Shlink's types: "device" (android,
// ios, mobile, desktop, windows, macos, linux, chromeos), "language" (an
// Accept-Language tag; "en" also takes "en-US"), "query-param" (key=value),
// "any-value-query-param" (the key with any value) and
// "valueless-query-param" (the key with none).
struct RuleCondition
{
    std::string type;
    std::string key;
    std::string value;
};

// The conditions of a rule from Shlink's JSON array of {type, matchKey,
// matchValue}; nothing, and `error` says why, for another form or type.
std::optional<std::vector<RuleCondition>> ParseRuleConditions(
    const JsonValue &array, std::string *error);
// The same of stored JSON text.
std::optional<std::vector<RuleCondition>> ParseRuleConditions(std::string_view json);
// The JSON array of conditions, as Shlink's API gives it.
std::string RuleConditionsJson(const std::vector<RuleCondition> &conditions);
bool ConditionHolds(const RuleCondition &condition, const ServiceRequest &request);

// Every link's redirect rules in memory, so that a redirect, cached or not,
// picks its target without the database: read from the store at start and
// again every two seconds (rules set on other instances arrive so), and at
// once when this instance sets them.
class RedirectRules final
{
public:
    RedirectRules(ApiStore &store, std::function<void(const std::string &)> onError);
    ~RedirectRules();
    RedirectRules(const RedirectRules &) = delete;
    RedirectRules &operator=(const RedirectRules &) = delete;

    // The long URL of the first of code's rules whose conditions all hold;
    // false when none does.
    bool pick(std::string_view code, const ServiceRequest &request, std::string &target) const;
    bool has(std::string_view code) const;
    void set(const std::string &code, const std::vector<RedirectRule> &rules);
    void reload();

private:
    struct Rule
    {
        std::string longUrl;
        std::vector<RuleCondition> conditions;
    };
    using Table = std::map<std::string, std::vector<Rule>, std::less<>>;
    static std::vector<Rule> rulesOf(const std::vector<RedirectRule> &stored);
    void run();

    ApiStore &m_store;
    std::function<void(const std::string &)> m_onError;
    std::atomic<bool> m_none { true }; // most services have no rules: one load
    std::atomic<std::shared_ptr<const Table>> m_table;
    std::mutex m_setMutex;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread; // last
};

// GET and POST /rest/vN/short-urls/{code}/redirect-rules, as Shlink answers.
void AddRedirectRuleRoutes(Router &router, ServiceParts &parts);
std::vector<std::string> RedirectRuleRouteNames();

} // namespace snipwise::service
