#include "browser/NestingEstimate.h"

#include "core/AsciiText.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace snipwise::browser {

namespace {

using Names = std::set<std::string, std::less<>>;

const Names &voidElements()
{
    static const Names names { "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame",
        "hr", "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr" };
    return names;
}

// Closed implicitly by their next sibling, so outside svg and math they never
// nest by themselves.
const Names &impliedEnd()
{
    static const Names names { "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rb",
        "rt", "rtc", "rp", "thead", "tbody", "tfoot", "colgroup", "caption" };
    return names;
}

// Their content is text up to their own end tag.
const Names &rawText()
{
    static const Names names { "script", "style", "textarea", "title", "xmp", "iframe", "noembed",
        "noframes", "noscript", "plaintext" };
    return names;
}

// HTML start tags that close every open svg and math element before they are
// handled as HTML.
const Names &foreignBreakout()
{
    static const Names names { "b", "big", "blockquote", "body", "br", "center", "code", "dd",
        "div", "dl", "dt", "em", "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i",
        "img", "li", "listing", "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small",
        "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var" };
    return names;
}

bool isNameChar(char c)
{
    return IsAsciiAlphanumeric(c) || c == '-' || c == ':' || c == '_';
}

// Where a comment that starts at `at` ("<!--") ends, past its closing text;
// npos when it runs to the end of the page. As the tokenizer reads them,
// "<!-->" and "<!--->" are whole empty comments, and "--!>" also ends one.
std::size_t commentEnd(std::string_view html, std::size_t at)
{
    const std::size_t body = at + 4;
    if (html.substr(body, 1) == ">") return body + 1;
    if (html.substr(body, 2) == "->") return body + 2;
    // One pass over the "--" in the page: looking for "-->" and "--!>" apart
    // would read to the page's end for the one that is absent, at every
    // comment.
    for (std::size_t dashes = html.find("--", body); dashes != std::string_view::npos;
         dashes = html.find("--", dashes + 1)) {
        if (html.substr(dashes + 2, 1) == ">") return dashes + 3;
        if (html.substr(dashes + 2, 2) == "!>") return dashes + 4;
    }
    return std::string_view::npos;
}

} // namespace

std::size_t EstimatedNestingDepth(std::string_view html)
{
    const auto readName = [&](std::size_t &cursor, std::string &name) {
        name.clear();
        while (cursor < html.size() && isNameChar(html[cursor]) && name.size() < 32)
            name += ToLowerAscii(html[cursor++]);
    };

    // The open elements as the parser keeps them: an end tag closes the
    // innermost open element of its name and all inside it, and an end tag
    // that matches no open element is ignored.
    std::vector<std::string> open;
    std::map<std::string, std::size_t, std::less<>> openCount;
    std::size_t foreign = 0; // open svg and math elements
    std::size_t deepest = 0;
    const auto popOne = [&] {
        const std::string top = std::move(open.back());
        open.pop_back();
        --openCount[top];
        if (top == "svg" || top == "math") --foreign;
        return top;
    };

    std::string name;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        if (html.substr(at, 4) == "<!--") {
            at = commentEnd(html, at);
            if (at == std::string_view::npos) break;
            continue;
        }
        std::size_t cursor = at + 1;
        const bool endTag = cursor < html.size() && html[cursor] == '/';
        if (endTag) ++cursor;
        if (!endTag && cursor < html.size() && (html[cursor] == '!' || html[cursor] == '?')) {
            // A doctype or a bogus comment: it ends at the first '>'.
            at = html.find('>', cursor);
            if (at == std::string_view::npos) break;
            continue;
        }
        readName(cursor, name);
        if (name.empty() || !IsAsciiLetter(name.front())) {
            ++at;
            continue;
        }
        const std::size_t close = html.find('>', cursor);
        if (close == std::string_view::npos) break;
        at = close + 1;

        if (endTag) {
            const auto count = openCount.find(name);
            if (count == openCount.end() || count->second == 0) continue;
            while (!open.empty() && popOne() != name) { }
            continue;
        }
        if (foreign > 0 && foreignBreakout().contains(name)) {
            while (foreign > 0)
                popOne();
        }
        const bool isForeignRoot = name == "svg" || name == "math";
        const bool selfClosed = html[close - 1] == '/';
        if (foreign > 0 || isForeignRoot) {
            if (selfClosed) continue;
        } else if (voidElements().contains(name) || impliedEnd().contains(name)) {
            continue;
        }

        open.push_back(name);
        ++openCount[name];
        if (isForeignRoot) ++foreign;
        deepest = std::max(deepest, open.size());

        if (foreign == 0 && rawText().contains(name)) {
            // Skip the text up to the element's own end tag, which closes it.
            std::string endName;
            std::size_t end = at;
            while ((end = html.find("</", end)) != std::string_view::npos) {
                std::size_t endCursor = end + 2;
                readName(endCursor, endName);
                if (endName == name) break;
                end += 2;
            }
            if (end == std::string_view::npos) break;
            at = end;
        }
    }
    return deepest;
}

} // namespace snipwise::browser
