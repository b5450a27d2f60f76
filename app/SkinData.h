#pragma once

#include <QObject>
#include <QString>

class QWidget;

namespace snipwise::app {

// The program's skin: a style sheet that draws the edit boxes and buttons of
// every window the program opens (main window, wait window, message boxes).
// Installed on the application, it styles each control of a skinned kind the
// first time it is shown. A control whose "tag" property is 99 keeps the
// system look. A skin that cannot be read leaves everything as it is.
class SkinData final : public QObject
{
    Q_OBJECT

public:
    static constexpr int DisableTag = 99;

    // `skinResource` names a resource of the program (":/...").
    explicit SkinData(const QString &skinResource, QObject *parent = nullptr);
    ~SkinData() override;

    bool isActive() const { return !m_styleSheet.isEmpty(); }
    const QString &styleSheet() const { return m_styleSheet; }

    // Whether the skin draws `widget`: a control of a skinned kind without the
    // disabling tag.
    static bool isSkinnedKind(const QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void apply(QWidget *widget) const;

    QString m_styleSheet;
};

} // namespace snipwise::app
