/*
 * A small, fixed-size window without a frame that appears without taking focus or activation, and
 * that showCentred places on the primary screen before showing it.
 */
#include "shorten/WaitForm.h"

#include "app/FormSetup.h"
#include "ui_WaitForm.h"

namespace snipwise::shorten {

TWaitForm::TWaitForm(QWidget *owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus)
    , m_ui(std::make_unique<Ui::TWaitForm>())
{
    m_ui->setupUi(this);
    app::ApplyLayoutProperties(this);
    setFixedSize(385, 49);
    app::UseButtonFaceBackground(this);
    setAttribute(Qt::WA_ShowWithoutActivating);
}

TWaitForm::~TWaitForm() = default;

void TWaitForm::showCentred()
{
    app::CentreOnPrimaryScreen(this);
    show();
}

} // namespace snipwise::shorten
