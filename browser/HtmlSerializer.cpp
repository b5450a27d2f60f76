#include "browser/HtmlSerializer.h"

#include "browser/BrowserErrors.h"
#include "browser/Utf8.h"
#include "core/AsciiText.h"
#include "core/MarkupEscape.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace snipwise::browser {

namespace {

GumboOptions parseOptions()
{
    GumboOptions options = kGumboDefaultOptions;
    // Parse errors are never looked at; recording them only costs memory on
    // badly formed pages.
    options.max_errors = 0;
    return options;
}

const GumboOptions &sharedOptions()
{
    static const GumboOptions options = parseOptions();
    return options;
}

struct OutputDeleter
{
    void operator()(GumboOutput *output) const noexcept
    {
        gumbo_destroy_output(&sharedOptions(), output);
    }
};
using ParsedDocument = std::unique_ptr<GumboOutput, OutputDeleter>;

bool isHtmlElement(const GumboNode *node, GumboTag tag)
{
    return node && (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE)
        && node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML && node->v.element.tag == tag;
}

bool isVoid(const GumboElement &element)
{
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    switch (element.tag) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_BASEFONT:
    case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_WBR:
        return true;
    default:
        return false;
    }
}

// Children of these elements are raw text in a browser, so their text is
// written unescaped (noscript as with scripting on; see NoscriptText).
bool holdsRawText(const GumboNode *parent)
{
    if (!parent || (parent->type != GUMBO_NODE_ELEMENT && parent->type != GUMBO_NODE_TEMPLATE)
        || parent->v.element.tag_namespace != GUMBO_NAMESPACE_HTML)
        return false;
    switch (parent->v.element.tag) {
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_NOSCRIPT:
        return true;
    default:
        return false;
    }
}

// The tag name as the tokenizer reads it from the element's own tag in the
// source: up to a blank, '/' or '>', ASCII lower-cased, NUL as U+FFFD.
std::string parsedTagName(const GumboStringPiece &tag)
{
    std::string name;
    if (!tag.data || tag.length < 2 || tag.data[0] != '<') return name;
    std::size_t at = tag.data[1] == '/' ? 2 : 1;
    for (; at < tag.length; ++at) {
        const char c = tag.data[at];
        if (IsAsciiWhitespace(c) || c == '/' || c == '>') break;
        if (c == '\0')
            AppendUtf8(name, ReplacementCharacter);
        else
            name.push_back(ToLowerAscii(c));
    }
    return name;
}

// The element's local name, written from the parsed name and never from the
// source bytes: gumbo keeps no name for elements it does not know, and SVG's
// camel-case names have to be restored from its table.
void appendTagName(std::string &out, const GumboElement &element)
{
    if (element.tag != GUMBO_TAG_UNKNOWN && element.tag_namespace != GUMBO_NAMESPACE_SVG) {
        out += gumbo_normalized_tagname(element.tag);
        return;
    }
    const std::string name = parsedTagName(element.original_tag);
    if (name.empty()) {
        // An element the parser made up itself has a name gumbo knows.
        if (element.tag != GUMBO_TAG_UNKNOWN) out += gumbo_normalized_tagname(element.tag);
        return;
    }
    if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
        const GumboStringPiece piece { name.data(), name.size() };
        if (const char *svgName = gumbo_normalize_svg_tagname(&piece)) {
            out += svgName;
            return;
        }
    }
    out += name;
}

void appendAttributeName(std::string &out, const GumboAttribute &attribute)
{
    switch (attribute.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
        out += "xlink:";
        break;
    case GUMBO_ATTR_NAMESPACE_XML:
        out += "xml:";
        break;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
        if (std::string_view(attribute.name) != "xmlns") out += "xmlns:";
        break;
    case GUMBO_ATTR_NAMESPACE_NONE:
        break;
    }
    out += attribute.name;
}

// The standard's "escaping a string", in attribute mode or text mode: both
// escape "<" and ">" today, as current browsers do.
constexpr MarkupEscapes AttributeEscapes { true, {}, true, false };
constexpr MarkupEscapes TextEscapes { false, {}, true, false };

void appendStartTag(std::string &out, const GumboElement &element)
{
    out.push_back('<');
    appendTagName(out, element);
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto *attribute = static_cast<const GumboAttribute *>(element.attributes.data[i]);
        out.push_back(' ');
        appendAttributeName(out, *attribute);
        out += "=\"";
        AppendMarkupEscaped(out, attribute->value, AttributeEscapes);
        out.push_back('"');
    }
    out.push_back('>');
}

// The document's body as document.body gives it: the first child of the html
// element that is a body or a frameset.
const GumboNode *findBody(const GumboOutput &output)
{
    const GumboNode *root = output.root;
    if (!root || root->type != GUMBO_NODE_ELEMENT) return nullptr;
    const GumboVector &children = root->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto *child = static_cast<const GumboNode *>(children.data[i]);
        if (isHtmlElement(child, GUMBO_TAG_BODY) || isHtmlElement(child, GUMBO_TAG_FRAMESET))
            return child;
    }
    return nullptr;
}

// Browsers parse with scripting on, where a noscript element, in the head as
// in the body, holds its source up to the next "</noscript" as one raw text
// node. gumbo parses that text as markup instead, which also changes what
// comes after it (a "<b>" left open inside, a "</noscript>" in a comment). So
// the page is parsed again with each such text taken out of the source, until
// the noscript elements gumbo finds are exactly those whose text was taken
// out; each round settles at least the first element that differed, and real
// pages settle in one or two.
class NoscriptText final
{
public:
    explicit NoscriptText(std::string_view source)
        : m_source(source)
    { }

    // Parses the page and returns the parse to serialise.
    ParsedDocument parse()
    {
        constexpr int MaxRounds = 8;
        ParsedDocument document = parseStripped();
        for (int round = 1; document && round < MaxRounds; ++round) {
            std::vector<Region> wanted = regionsFound(*document);
            if (wanted == m_regions) break;
            document.reset(); // it points into the text about to be replaced
            m_regions = std::move(wanted);
            document = parseStripped();
        }
        // Should a hostile page still differ after the last round, its
        // remaining noscript elements keep gumbo's children.
        if (document) mapElements(*document);
        return document;
    }

    // The raw text of a noscript element of the last parse, if it was taken
    // out of the source.
    const std::string *textOf(const GumboNode *node) const
    {
        const auto found = m_texts.find(node);
        return found == m_texts.end() ? nullptr : &found->second;
    }

private:
    struct Region
    {
        std::size_t begin; // in the source: just after the start tag
        std::size_t end; // the "</noscript" that ends the text, or the end
        bool operator==(const Region &) const = default;
    };

    ParsedDocument parseStripped()
    {
        m_stripped.clear();
        std::size_t at = 0;
        for (const Region &region : m_regions) {
            m_stripped.append(m_source.substr(at, region.begin - at));
            at = region.end;
        }
        m_stripped.append(m_source.substr(at));
        return ParsedDocument(
            gumbo_parse_with_options(&sharedOptions(), m_stripped.c_str(), m_stripped.size()));
    }

    // Where a position in the parsed text lies in the source: a start tag's
    // end maps to the beginning of the text taken out after it.
    std::size_t sourceOffset(std::size_t strippedOffset) const
    {
        std::size_t removed = 0;
        for (const Region &region : m_regions) {
            if (region.begin - removed >= strippedOffset) break;
            removed += region.end - region.begin;
        }
        return strippedOffset + removed;
    }

    // The HTML noscript elements of a parse that come from a start tag, with
    // the source offset where each one's text begins, in source order.
    std::vector<std::pair<const GumboNode *, std::size_t>> noscripts(
        const GumboOutput &output) const
    {
        std::vector<std::pair<const GumboNode *, std::size_t>> found;
        std::vector<const GumboNode *> pending { output.document };
        while (!pending.empty()) {
            const GumboNode *node = pending.back();
            pending.pop_back();
            if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE
                && node->type != GUMBO_NODE_DOCUMENT)
                continue;
            const GumboVector &children = node->type == GUMBO_NODE_DOCUMENT
                ? node->v.document.children
                : node->v.element.children;
            for (unsigned i = 0; i < children.length; ++i)
                pending.push_back(static_cast<const GumboNode *>(children.data[i]));
            if (!isHtmlElement(node, GUMBO_TAG_NOSCRIPT)) continue;
            const GumboStringPiece &tag = node->v.element.original_tag;
            if (!tag.data || tag.length < 2 || tag.data[1] == '/') continue;
            // Only a start tag read from the page itself starts raw text.
            const std::string_view parsed(m_stripped);
            if (tag.data < parsed.data() || tag.data + tag.length > parsed.data() + parsed.size())
                continue;
            const auto tagEnd = static_cast<std::size_t>(tag.data - parsed.data()) + tag.length;
            found.emplace_back(node, sourceOffset(tagEnd));
        }
        std::sort(found.begin(), found.end(),
            [](const auto &a, const auto &b) { return a.second < b.second; });
        return found;
    }

    std::vector<Region> regionsFound(const GumboOutput &output) const
    {
        std::vector<Region> regions;
        for (const auto &[node, begin] : noscripts(output)) {
            // A start tag inside another one's text is text itself.
            if (!regions.empty() && begin < regions.back().end) continue;
            regions.push_back({ begin, rawTextEnd(begin) });
        }
        return regions;
    }

    // The next "</noscript" that the tokenizer takes as an end tag.
    std::size_t rawTextEnd(std::size_t from) const
    {
        constexpr std::string_view endTag = "</noscript";
        for (std::size_t at = m_source.find('<', from); at != std::string_view::npos;
             at = m_source.find('<', at + 1)) {
            if (!StartsWithNoCase(m_source, at, endTag)) continue;
            const std::size_t next = at + endTag.size();
            if (next < m_source.size()
                && (IsAsciiWhitespace(m_source[next]) || m_source[next] == '/'
                    || m_source[next] == '>'))
                return at;
        }
        return m_source.size();
    }

    void mapElements(const GumboOutput &output)
    {
        for (const auto &[node, begin] : noscripts(output)) {
            const auto region = std::find_if(m_regions.begin(), m_regions.end(),
                [begin = begin](const Region &r) { return r.begin == begin; });
            if (region != m_regions.end())
                m_texts.emplace(
                    node, rawText(m_source.substr(region->begin, region->end - region->begin)));
        }
    }

    // Raw text after the input stream's newline normalisation, NUL replaced.
    static std::string rawText(std::string_view source)
    {
        std::string text;
        text.reserve(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            const char c = source[i];
            if (c == '\r') {
                text.push_back('\n');
                if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            } else if (c == '\0') {
                AppendUtf8(text, ReplacementCharacter);
            } else {
                text.push_back(c);
            }
        }
        return text;
    }

    std::string_view m_source;
    std::string m_stripped;
    std::vector<Region> m_regions;
    std::unordered_map<const GumboNode *, std::string> m_texts;
};

// Serialises the children of `parent` without recursion, so that a deeply
// nested page cannot exhaust the stack.
std::string serializeChildren(const GumboNode *parent, const NoscriptText &noscriptText)
{
    struct Frame
    {
        const GumboNode *element;
        unsigned next;
    };
    std::string out;
    std::vector<Frame> stack { { parent, 0 } };
    while (!stack.empty()) {
        Frame &frame = stack.back();
        const GumboVector &children = frame.element->v.element.children;
        if (frame.next >= children.length) {
            const GumboNode *done = frame.element;
            stack.pop_back();
            if (!stack.empty()) {
                out += "</";
                appendTagName(out, done->v.element);
                out.push_back('>');
            }
            continue;
        }
        const auto *node = static_cast<const GumboNode *>(children.data[frame.next++]);
        switch (node->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            appendStartTag(out, node->v.element);
            if (const std::string *raw = noscriptText.textOf(node)) {
                out += *raw;
                out += "</noscript>";
            } else if (!isVoid(node->v.element))
                stack.push_back({ node, 0 }); // `frame` is not used after this
            break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            if (holdsRawText(node->parent))
                out += node->v.text.text;
            else
                AppendMarkupEscaped(out, node->v.text.text, TextEscapes);
            break;
        case GUMBO_NODE_COMMENT:
            out += "<!--";
            out += node->v.text.text;
            out += "-->";
            break;
        case GUMBO_NODE_DOCUMENT:
            break;
        }
    }
    return out;
}

// What leaves the browser is valid UTF-8 without NUL, whatever gumbo handed
// over: it can emit a lone lead byte for an overflowing character reference
// such as "&#11111111111", and a browser's parser never puts a NUL in the
// document.
std::string validText(std::string text)
{
    std::string valid = ToValidUtf8(text);
    if (valid.find('\0') == std::string::npos) return valid;
    std::string out;
    out.reserve(valid.size() + 8);
    for (const char c : valid) {
        if (c == '\0')
            AppendUtf8(out, ReplacementCharacter);
        else
            out.push_back(c);
    }
    return out;
}

} // namespace

std::string SerializeBodyInnerHtml(std::string_view utf8Html)
{
    if (EstimatedNestingDepth(utf8Html) > MaxNestingDepth)
        throw EBrowserError("The page nests its elements more than "
            + std::to_string(MaxNestingDepth) + " deep and cannot be read");
    NoscriptText noscriptText(utf8Html);
    const ParsedDocument document = noscriptText.parse();
    if (!document) return {};
    const GumboNode *body = findBody(*document);
    return body ? validText(serializeChildren(body, noscriptText)) : std::string();
}

} // namespace snipwise::browser
