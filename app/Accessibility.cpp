/*
 * Registers a Qt accessibility factory that gives the short URL label, the banner and the main and
 * wait windows interfaces of their own. The factory matches the class name Qt asks about against
 * each class's meta-object name and returns nullptr for anything else. The link interfaces report
 * the control as focusable and linked and list press and focus actions, with a menu action for the
 * label. Presses and the menu are deferred to the event loop through a guarded pointer, so a
 * widget deleted meanwhile is skipped.
 */
#include "app/Accessibility.h"

#include "app/ImageBox.h"
#include "app/LinkLabel.h"
#include "app/MainForm.h"
#include "app/WaitForm.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

namespace snipwise::app {

namespace {

// A control outside the Tab cycle that the window's shortcuts focus, and that
// an assistive tool presses. Actions run from the event loop, not inside the
// tool's request: the handlers may show modal boxes.
class AccessibleLink : public QAccessibleWidget
{
public:
    explicit AccessibleLink(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::Link)
    { }

    QAccessible::State state() const override
    {
        // Starts from the widget's own state, so flags such as focused and invisible still come
        // from QAccessibleWidget; only focusable and linked are forced on.
        QAccessible::State state = QAccessibleWidget::state();
        state.focusable = true;
        state.linked = true;
        return state;
    }

    QStringList actionNames() const override { return { pressAction(), setFocusAction() }; }

    void doAction(const QString &action) override
    {
        // A disabled control ignores every action, the focus action included.
        if (!widget()->isEnabled()) return;
        if (action == setFocusAction())
            widget()->setFocus(Qt::OtherFocusReason);
        else if (action == pressAction())
            later([](QWidget *target) { press(target); });
    }

    QStringList keyBindingsForAction(const QString &action) const override
    {
        if (action == pressAction()) return { QStringLiteral("Return") };
        // The window's shortcut that focuses the control, if it has one.
        const QString shortcut = widget()->property(FocusShortcutProperty).toString();
        if (action == setFocusAction() && !shortcut.isEmpty()) return { shortcut };
        return {};
    }

protected:
    // Queues the action on the widget's event loop; the QPointer is captured by value and becomes
    // null if the widget is deleted before the call runs, and the action is then dropped.
    template <typename Action> void later(Action action) const
    {
        QPointer<QWidget> target = widget();
        QMetaObject::invokeMethod(
            target,
            [target, action] {
                if (target) action(target.data());
            },
            Qt::QueuedConnection);
    }

    // Emits clicked on whichever of the two control types the widget is; any other widget is left
    // untouched.
    static void press(QWidget *target)
    {
        if (auto *label = qobject_cast<LinkLabel *>(target))
            Q_EMIT label->clicked();
        else if (auto *box = qobject_cast<ImageBox *>(target))
            Q_EMIT box->clicked();
    }
};

// The short URL: read out as the URL itself, with its menu as an action.
class AccessibleShortUrl final : public AccessibleLink
{
public:
    using AccessibleLink::AccessibleLink;

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            // The cast relies on the factory below creating this interface only for LinkLabel
            // widgets.
            const QString caption = static_cast<const LinkLabel *>(widget())->text();
            // With no caption yet, the name falls back to "Short URL", so the link is never
            // announced without a name.
            return caption.isEmpty() ? QStringLiteral("Short URL") : caption;
        }
        return AccessibleLink::text(t);
    }

    QStringList actionNames() const override
    {
        return { pressAction(), showMenuAction(), setFocusAction() };
    }

    void doAction(const QString &action) override
    {
        // Only an enabled control opens its menu here; any other action, or a disabled control,
        // goes to the base class, which drops it when disabled.
        if (action == showMenuAction() && widget()->isEnabled()) {
            later([](QWidget *target) {
                auto *label = static_cast<LinkLabel *>(target);
                // Places the menu at the label's keyboardMenuPosition, since an action from an
                // assistive tool brings no mouse position.
                Q_EMIT label->contextMenuRequested(label->keyboardMenuPosition());
            });
            return;
        }
        AccessibleLink::doAction(action);
    }

    QStringList keyBindingsForAction(const QString &action) const override
    {
        if (action == showMenuAction())
            return { QStringLiteral("Menu"), QStringLiteral("Shift+F10") };
        return AccessibleLink::keyBindingsForAction(action);
    }
};

// Returning nullptr leaves the object to Qt's other factories and built-in interfaces.
QAccessibleInterface *snipwiseAccessible(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType()) return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (className == QLatin1String(LinkLabel::staticMetaObject.className()))
        return new AccessibleShortUrl(widget);
    if (className == QLatin1String(ImageBox::staticMetaObject.className()))
        return new AccessibleLink(widget);
    // Plain widgets as windows would be read as a "filler" pane.
    if (className == QLatin1String(TMainForm::staticMetaObject.className())
        || className == QLatin1String(TWaitForm::staticMetaObject.className()))
        return new QAccessibleWidget(widget, QAccessible::Window);
    return nullptr;
}

} // namespace

void InstallAccessibleInterfaces()
{
    // The lambda runs only on the first call: a function-local static is initialised once, even
    // when first calls come from several threads at once, so the factory is never installed twice.
    static const bool installed = [] {
        QAccessible::installFactory(snipwiseAccessible);
        return true;
    }();
    (void)installed;
}

} // namespace snipwise::app
