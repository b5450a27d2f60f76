/*
 * Builds the history window in code: a search box, a read-only three-column table, a row of
 * buttons, the keep check box and a status label, each with an object name. Every reload reads the
 * whole file into m_all, keeps the matching entries in m_shown, refills the table and selects the
 * first row. The buttons act on the m_shown entry at the table's current row. Errors derived from
 * std::exception go to the error action instead of escaping.
 */
#include "app/HistoryForm.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace snipwise::app {

namespace {

// Adds a button with the object name `name` to the row and returns it so the caller can connect
// its click.
QPushButton *addButton(QHBoxLayout *row, const char *name, const QString &text)
{
    auto *button = new QPushButton(text);
    button->setObjectName(QLatin1String(name));
    // Enter in the search box presses no button.
    button->setAutoDefault(false);
    row->addWidget(button);
    return button;
}

} // namespace

THistoryForm::THistoryForm(history::HistoryFile &file, Actions actions, QWidget *owner)
    : QWidget(owner, Qt::Window)
    , m_file(file)
    , m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("HistoryForm"));
    setWindowTitle(QStringLiteral("History"));
    auto *layout = new QVBoxLayout(this);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("Search"));
    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->setClearButtonEnabled(true);
    layout->addWidget(m_search);
    // The three columns take the time, short URL and long URL that reload writes in that order.
    m_table = new QTableWidget(0, 3);
    m_table->setObjectName(QStringLiteral("Entries"));
    m_table->setHorizontalHeaderLabels(
        { QStringLiteral("Time"), QStringLiteral("Short URL"), QStringLiteral("Long URL") });
    // Whole single rows, so the current row alone identifies the entry that chosen() returns.
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    layout->addWidget(m_table);
    auto *row = new QHBoxLayout;
    connect(addButton(row, "Copy", QStringLiteral("Copy")), &QPushButton::clicked, this,
        [this] { copyClick(); });
    connect(addButton(row, "Open", QStringLiteral("Open")), &QPushButton::clicked, this,
        [this] { openClick(); });
    connect(addButton(row, "QrCode", QStringLiteral("QR Code")), &QPushButton::clicked, this,
        [this] { qrCodeClick(); });
    connect(addButton(row, "CheckAgain", QStringLiteral("Check Again")), &QPushButton::clicked,
        this, [this] { checkAgainClick(); });
    connect(addButton(row, "Remove", QStringLiteral("Remove")), &QPushButton::clicked, this,
        [this] { removeClick(); });
    connect(addButton(row, "ClearAll", QStringLiteral("Clear All")), &QPushButton::clicked, this,
        [this] { clearClick(); });
    layout->addLayout(row);
    m_keep = new QCheckBox(QStringLiteral("Keep a history of the short URLs made"));
    m_keep->setObjectName(QStringLiteral("Keep"));
    m_keep->setChecked(m_file.keeping());
    // A failure to save the setting is reported through the error action; the box stays as
    // toggled.
    connect(m_keep, &QCheckBox::toggled, this,
        [this](bool keep) { guarded([this, keep] { m_file.setKeeping(keep); }); });
    layout->addWidget(m_keep);
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("Status"));
    m_status->setWordWrap(true);
    layout->addWidget(m_status);
    // Each change of the search text reads the file again, not just the entries already loaded.
    connect(m_search, &QLineEdit::textChanged, this, [this] { reload(); });
    resize(720, 400);
    // Runs last, because reload reads m_search and writes m_table, which must exist by then.
    reload();
}

// Only std::exception errors are caught; with no error action set they are dropped, and any other
// exception propagates to the caller.
void THistoryForm::guarded(const std::function<void()> &work)
{
    try {
        work();
    } catch (const std::exception &error) {
        if (m_actions.error) m_actions.error(error.what());
    }
}

void THistoryForm::reload()
{
    // If loading throws, m_all keeps the previous entries and the filter below runs on them.
    guarded([this] { m_all = m_file.load(); });
    // The match is a case-sensitive substring test on the UTF-8 text: "abc" keeps an entry with
    // short URL "x/abc1" but not "x/ABC1"; an empty search keeps every entry.
    const std::string needle = m_search->text().toStdString();
    m_shown.clear();
    for (const history::Entry &entry : m_all)
        if (needle.empty() || entry.shortUrl.find(needle) != std::string::npos
            || entry.longUrl.find(needle) != std::string::npos)
            m_shown.push_back(entry);
    // Rows past the new count are dropped, and each kept row gets fresh items in all three
    // columns.
    m_table->setRowCount(int(m_shown.size()));
    for (int row = 0; row < int(m_shown.size()); ++row) {
        const history::Entry &entry = m_shown[std::size_t(row)];
        int column = 0;
        for (const std::string *text : { &entry.time, &entry.shortUrl, &entry.longUrl })
            m_table->setItem(row, column++, new QTableWidgetItem(QString::fromStdString(*text)));
    }
    // Preselects the newest entry; with no entries nothing is selected and chosen() may return
    // null.
    if (!m_shown.empty()) m_table->selectRow(0);
}

void THistoryForm::setStatus(const QString &text)
{
    m_status->setText(text);
}

// Maps the current table row to m_shown, which reload keeps in row order; returns null with no
// current row (-1) or a row past the list.
const history::Entry *THistoryForm::chosen() const
{
    const int row = m_table->currentRow();
    return row >= 0 && row < int(m_shown.size()) ? &m_shown[std::size_t(row)] : nullptr;
}

void THistoryForm::copyClick()
{
    // The pointer points into m_shown and is valid only until the next reload.
    if (const auto *entry = chosen()) guarded([&] { m_actions.copy(entry->shortUrl); });
}

void THistoryForm::openClick()
{
    if (const auto *entry = chosen()) guarded([&] { m_actions.open(entry->shortUrl); });
}

void THistoryForm::qrCodeClick()
{
    if (const auto *entry = chosen()) guarded([&] { m_actions.showQrCode(entry->shortUrl); });
}

void THistoryForm::checkAgainClick()
{
    if (const auto *entry = chosen()) {
        // The status is set before the check runs, so the check action can replace it through
        // setStatus with its outcome.
        setStatus(QStringLiteral("Checking %1 ...").arg(QString::fromStdString(entry->shortUrl)));
        guarded([&] { m_actions.checkAgain(*entry); });
    }
}

void THistoryForm::removeClick()
{
    if (const auto *entry = chosen()) {
        const history::Entry gone = *entry;
        guarded([&] { m_file.remove(gone); });
        // Reloads even when the removal failed, so the table shows what the file holds now.
        reload();
    }
}

void THistoryForm::clearClick()
{
    // As with removal, the table is reloaded whether or not clearing succeeded.
    guarded([this] { m_file.clear(); });
    reload();
}

} // namespace snipwise::app
