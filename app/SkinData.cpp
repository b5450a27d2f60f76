/*
 * Reads a style sheet from a program resource. When that sheet is non-empty, installs itself as an
 * application-wide event filter that gives the sheet once to each control of a skinned kind as it
 * is shown. A marker property records the first application, so later Show events of the same
 * widget change nothing.
 */
#include "app/SkinData.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QResource>
#include <QScrollBar>
#include <QSlider>
#include <QStatusBar>
#include <QTabBar>
#include <QToolBar>

namespace snipwise::app {

namespace {

// A resource above 1 MiB is ignored, which leaves the skin inactive.
constexpr qint64 MaxSkinSize = 1 << 20;
const char *const AppliedProperty = "snipwiseSkinApplied";

} // namespace

SkinData::SkinData(const QString &skinResource, QObject *parent)
    : QObject(parent)
{
    // The skin is built into the program, so it is no file to read.
    const QResource skin(skinResource);
    // An invalid or oversized resource leaves m_styleSheet empty, so isActive is false and no
    // filter is installed.
    if (skin.isValid() && skin.uncompressedSize() <= MaxSkinSize)
        m_styleSheet = QString::fromUtf8(skin.uncompressedData());
    if (isActive() && qApp) qApp->installEventFilter(this);
}

SkinData::~SkinData()
{
    // Runs whether or not the constructor installed the filter.
    if (qApp) qApp->removeEventFilter(this);
}

bool SkinData::isSkinnedKind(const QWidget *widget)
{
    // A tag of DisableTag (99) excludes the widget before its kind is checked.
    if (widget->property("tag").toInt() == DisableTag) return false;
    return qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLineEdit *>(widget)
        || qobject_cast<const QComboBox *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget)
        || qobject_cast<const QProgressBar *>(widget) || qobject_cast<const QScrollBar *>(widget)
        || qobject_cast<const QGroupBox *>(widget) || qobject_cast<const QStatusBar *>(widget)
        || qobject_cast<const QTabBar *>(widget) || qobject_cast<const QSlider *>(widget)
        || qobject_cast<const QToolBar *>(widget) || qobject_cast<const QMenu *>(widget)
        || qobject_cast<const QMenuBar *>(widget);
}

bool SkinData::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType())
        apply(static_cast<QWidget *>(watched));
    // Returns false, so the Show event still reaches the widget; the filter only looks on.
    return false;
}

void SkinData::apply(QWidget *widget) const
{
    // A control that brings a style sheet of its own keeps it.
    if (widget->property(AppliedProperty).toBool() || !widget->styleSheet().isEmpty()
        || !isSkinnedKind(widget))
        return;
    // Marked before styling, so a widget whose sheet is later cleared is not styled again.
    widget->setProperty(AppliedProperty, true);
    widget->setStyleSheet(m_styleSheet);
}

} // namespace snipwise::app
