#pragma once

#include <QByteArray>
#include <QList>

// Pages that crash or hang gumbo when it runs inside the program: built
// here rather than stored, each just under the browser's 8 MiB page cap.
struct HostilePage
{
    const char *name;
    QByteArray body;
    // What the failure says: the nesting guard's refusal or the parser's end.
    enum Outcome { Refused, Overran } outcome;
};

inline QByteArray RepeatedToSize(const QByteArray &unit, qsizetype size)
{
    return unit.repeated(size / unit.size());
}

// A page the parser works on for far longer than any test waits (gumbo is
// quadratic in these), yet small enough to be read at once: a test that
// waits for the helper to be busy with it then finds it parsing, never
// still fetching.
inline QByteArray RunawayPage()
{
    return QByteArray("<rt>").repeated(200000);
}

inline QList<HostilePage> HostilePages()
{
    QByteArray attributes = "<html><body><p";
    for (int i = 0; i < 1000000; ++i)
        attributes += " a" + QByteArray::number(i);
    attributes += ">";
    return {
        // Inside svg these nest; gumbo's recursive clean-up of the tree
        // overflows the stack.
        { "svg then 300000 td", "<html><body><svg>" + QByteArray("<td>").repeated(300000),
            HostilePage::Refused },
        // "<!-->" is a whole comment; reading it as an open one hid the rest.
        { "empty comment then 100000 div", "<!-->" + QByteArray("<div>").repeated(100000),
            HostilePage::Refused },
        // Shallow by the estimate; quadratic or worse in gumbo.
        { "span div misnesting to 8 MiB", RepeatedToSize("<span><div></span>", (8 << 20) - 64),
            HostilePage::Overran },
        { "two million rt outside ruby", QByteArray("<rt>").repeated(2000000),
            HostilePage::Overran },
        { "a million distinct attributes", attributes, HostilePage::Overran },
    };
}
