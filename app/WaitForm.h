#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class TWaitForm;
}

namespace snipwise::app {

// The borderless "please wait" window shown while a request runs. It takes no
// input; the request that creates it owns it.
class TWaitForm final : public QWidget
{
    Q_OBJECT

public:
    explicit TWaitForm(QWidget *owner);
    ~TWaitForm() override;

    // Shows the window modelessly at the centre of the screen.
    void showCentred();

private:
    std::unique_ptr<Ui::TWaitForm> m_ui;
};

} // namespace snipwise::app
