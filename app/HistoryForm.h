#pragma once

#include "history/History.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTableWidget;

namespace snipwise::app {

// The window of the short URLs made, newest first: a search box that keeps
// the entries whose short or long URL holds its text, and buttons that act
// on the chosen entry (copy, open, QR code, check again, remove) or on all
// (clear); a check box turns keeping a history on and off. The actions
// themselves are the main window's, handed in.
class THistoryForm final : public QWidget
{
    Q_OBJECT

public:
    struct Actions
    {
        std::function<void(const std::string &shortUrl)> copy;
        std::function<void(const std::string &shortUrl)> open;
        std::function<void(const std::string &shortUrl)> showQrCode;
        std::function<void(const history::Entry &entry)> checkAgain;
        // Shows an error of the history file.
        std::function<void(const std::string &message)> error;
    };

    THistoryForm(history::HistoryFile &file, Actions actions, QWidget *owner);

    // Reads the file again and shows what matches the search.
    void reload();

    // The entries shown, newest first.
    const std::vector<history::Entry> &shown() const { return m_shown; }
    // Says how the last check of an entry came out.
    void setStatus(const QString &text);

    QLineEdit *search() const { return m_search; }
    QTableWidget *table() const { return m_table; }
    QCheckBox *keepBox() const { return m_keep; }
    QLabel *statusLabel() const { return m_status; }

    // The handlers of the buttons, on the entry chosen in the table.
    void copyClick();
    void openClick();
    void qrCodeClick();
    void checkAgainClick();
    void removeClick();
    void clearClick();

private:
    const history::Entry *chosen() const;
    void guarded(const std::function<void()> &work);

    history::HistoryFile &m_file;
    Actions m_actions;
    std::vector<history::Entry> m_all;
    std::vector<history::Entry> m_shown;
    QLineEdit *m_search = nullptr;
    QTableWidget *m_table = nullptr;
    QCheckBox *m_keep = nullptr;
    QLabel *m_status = nullptr;
};

} // namespace snipwise::app
