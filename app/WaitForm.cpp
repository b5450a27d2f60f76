/*
 * Builds the fixed 385 x 49 frameless wait window from its generated layout; it takes neither
 * focus nor activation, and showCentred centres it on the primary screen.
 */
#include "app/WaitForm.h"

#include "app/FormSetup.h"
#include "ui_WaitForm.h"

namespace snipwise::app {

TWaitForm::TWaitForm(QWidget *owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus)
    , m_ui(std::make_unique<Ui::TWaitForm>())
{
    m_ui->setupUi(this);
    ApplyLayoutProperties(this);
    setFixedSize(385, 49);
    UseButtonFaceBackground(this);
    setAttribute(Qt::WA_ShowWithoutActivating);
}

TWaitForm::~TWaitForm() = default;

void TWaitForm::showCentred()
{
    CentreOnPrimaryScreen(this);
    show();
}

} // namespace snipwise::app
