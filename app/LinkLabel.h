#pragma once

#include "app/ClickTracker.h"

#include <QLabel>

namespace snipwise::app {

// A label that reports a click with the left button released over it. It is
// in no Tab cycle; once given the focus, Enter or Space click it, and the
// Menu key or Shift+F10 ask for its context menu, as a right click does.
class LinkLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit LinkLabel(QWidget *parent = nullptr);

    // Where a menu opened from the keyboard appears: below the text.
    QPoint keyboardMenuPosition() const;

Q_SIGNALS:
    void clicked();
    void contextMenuRequested(const QPoint &globalPos);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    ClickTracker m_click;
};

} // namespace snipwise::app
