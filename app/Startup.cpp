#include "app/Startup.h"

#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/MainForm.h"
#include "app/QuitOnSignals.h"

namespace snipwise::app {

int RunSnipwise(Application &app, const Platform &platform)
{
    app.setTitle("Snipwise");

    std::unique_ptr<TMainForm> form;
    try {
        form = std::make_unique<TMainForm>(platform);
    } catch (...) {
        platform.dialogs->applicationError(ApplicationErrorText(std::current_exception()));
        return 1;
    }

    // After an unbranded start a quit request is pending: the window shows
    // for an instant and the loop ends on its first turn.
    Guarded([&form] { form->FormCreate(); });
    form->showFirstTime();
    // Only now, so that the window's first showing never waits for it.
    if (platform.placeBanner) platform.placeBanner();
    {
        // Only now can the clipboard hold anything of ours; until here a
        // signal ends the program at once, as it always did.
        const QuitOnSignals quitOnSignals;
        app.exec();
    }
    return 0;
}

} // namespace snipwise::app
