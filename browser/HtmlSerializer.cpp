#include "browser/HtmlSerializer.h"

#include "browser/BrowserError.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include <memory>
#include <optional>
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
// written unescaped. noscript is handled apart (see rawNoscriptContent).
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

void appendLowerAscii(std::string &out, const char *data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        const char c = data[i];
        out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    }
}

// The element's local name: lower case as the tokenizer makes it, SVG names
// with their camel case restored (gumbo keeps only the source text for those).
void appendTagName(std::string &out, const GumboElement &element)
{
    GumboStringPiece source = element.original_tag;
    if (source.data && source.length > 0) gumbo_tag_from_original_text(&source);
    if (element.tag_namespace == GUMBO_NAMESPACE_SVG && source.data && source.length > 0) {
        if (const char *svgName = gumbo_normalize_svg_tagname(&source)) {
            out += svgName;
            return;
        }
    }
    if (element.tag != GUMBO_TAG_UNKNOWN) {
        out += gumbo_normalized_tagname(element.tag);
        return;
    }
    appendLowerAscii(out, source.data, source.length);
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

// The standard's "escaping a string", in attribute mode or text mode.
void appendEscaped(std::string &out, std::string_view text, bool attributeMode)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            if (attributeMode)
                out += "&quot;";
            else
                out.push_back(c);
            break;
        case '<':
            if (attributeMode)
                out.push_back(c);
            else
                out += "&lt;";
            break;
        case '>':
            if (attributeMode)
                out.push_back(c);
            else
                out += "&gt;";
            break;
        case '\xC2':
            if (i + 1 < text.size() && text[i + 1] == '\xA0') {
                out += "&nbsp;";
                ++i;
            } else {
                out.push_back(c);
            }
            break;
        default:
            out.push_back(c);
        }
    }
}

void appendStartTag(std::string &out, const GumboElement &element)
{
    out.push_back('<');
    appendTagName(out, element);
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto *attribute = static_cast<const GumboAttribute *>(element.attributes.data[i]);
        out.push_back(' ');
        appendAttributeName(out, *attribute);
        out += "=\"";
        appendEscaped(out, attribute->value, true);
        out.push_back('"');
    }
    out.push_back('>');
}

bool startsWithNoCase(std::string_view text, std::size_t pos, std::string_view lowerPrefix)
{
    if (text.size() - pos < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[pos + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

// Browsers run with scripting enabled, so a noscript element in the body holds
// its source text as one raw text node; gumbo parses that text as markup
// instead. The source between the element's own start and end tag is that
// text, unless another "</noscript" lies inside it (in a comment, say), where
// a browser would have ended the element early: then gumbo's children are
// serialised as they are.
std::optional<std::string> rawNoscriptContent(const GumboElement &element)
{
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML || element.tag != GUMBO_TAG_NOSCRIPT
        || !element.original_tag.data || !element.original_end_tag.data
        || element.original_tag.length == 0 || element.original_end_tag.length == 0)
        return std::nullopt;
    const char *begin = element.original_tag.data + element.original_tag.length;
    const char *end = element.original_end_tag.data;
    if (end < begin) return std::nullopt;
    const std::string_view source(begin, static_cast<std::size_t>(end - begin));
    for (std::size_t i = source.find('<'); i != std::string_view::npos;
         i = source.find('<', i + 1)) {
        if (startsWithNoCase(source, i, "</noscript")) return std::nullopt;
    }
    // The input stream normalises newlines and replaces NUL, as for any text.
    std::string text;
    text.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\r') {
            text.push_back('\n');
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        } else if (c == '\0') {
            text += "\xEF\xBF\xBD";
        } else {
            text.push_back(c);
        }
    }
    return text;
}

const GumboNode *findBody(const GumboOutput &output)
{
    const GumboNode *root = output.root;
    if (!root || root->type != GUMBO_NODE_ELEMENT) return nullptr;
    const GumboVector &children = root->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto *child = static_cast<const GumboNode *>(children.data[i]);
        if (isHtmlElement(child, GUMBO_TAG_BODY)) return child;
    }
    return nullptr;
}

// Serialises the children of `parent` without recursion, so that a deeply
// nested page cannot exhaust the stack.
std::string serializeChildren(const GumboNode *parent)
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
            if (auto raw = rawNoscriptContent(node->v.element)) {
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
                appendEscaped(out, node->v.text.text, false);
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

} // namespace

std::string SerializeBodyInnerHtml(std::string_view utf8Html)
{
    if (EstimatedNestingDepth(utf8Html) > MaxNestingDepth)
        throw EBrowserError("The page nests its elements more than "
            + std::to_string(MaxNestingDepth) + " deep and cannot be read");
    // gumbo wants a real buffer even for an empty document.
    const char *data = utf8Html.empty() ? "" : utf8Html.data();
    const ParsedDocument document(
        gumbo_parse_with_options(&sharedOptions(), data, utf8Html.size()));
    if (!document) return {};
    const GumboNode *body = findBody(*document);
    return body ? serializeChildren(body) : std::string();
}

} // namespace snipwise::browser
