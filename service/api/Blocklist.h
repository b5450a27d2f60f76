#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace snipwise::service {

// Host names whose URLs the service refuses to shorten or to redirect to. A
// name covers itself and every subdomain. Names are compared in the form the
// URL checks give a host (ParseAbsoluteUrl): lower case, no trailing dot,
// escapes decoded, international names in their xn-- form.
class Blocklist final
{
public:
    // One name a line; '#' starts a comment, blank lines are skipped. Throws
    // EBlocklistError naming the first line that holds no host name.
    static Blocklist Parse(std::string_view text);
    // Reads and parses a file of at most 16 MiB. Throws EBlocklistError.
    static Blocklist Load(const std::string &path);

    bool blocksHost(std::string_view host) const;
    // Whether the URL's host is listed; a URL without one is not.
    bool blocksUrl(std::string_view url) const;
    size_t size() const { return m_hosts.size(); }

private:
    std::unordered_set<std::string> m_hosts;
};

// The canonical host of an absolute URL, as the blocklist compares it, or
// nothing.
std::optional<std::string> ComparableHostOf(std::string_view url);

// The list in use, replaced whole at a reload while requests read it.
class SharedBlocklist final
{
public:
    SharedBlocklist()
        : m_list(std::make_shared<const Blocklist>())
    { }
    std::shared_ptr<const Blocklist> get() const { return m_list.load(); }
    void set(Blocklist list)
    {
        m_empty = list.size() == 0;
        m_list.store(std::make_shared<const Blocklist>(std::move(list)));
    }
    // Whether the URL's host is listed; with no list, without touching the
    // shared pointer, whose count every thread would write.
    bool blocksUrl(std::string_view url) const { return !m_empty && get()->blocksUrl(url); }

private:
    std::atomic<std::shared_ptr<const Blocklist>> m_list;
    std::atomic<bool> m_empty { true };
};

} // namespace snipwise::service
