/*
 * Shows stored messages in a filterable table without making the window wait for the store.
 * Refresh leaves a request with THistoryReader, whose thread reads the rows, turns them into cells
 * and passes them to a callback that posts them to the main thread. There Loaded puts them into
 * THistoryModel, sizes the columns and updates the count. The table looks at the model through a
 * sorting and filtering proxy, so row numbers given to ShowRow and by OnRowActivated are those of
 * the filtered view. The request fields are shared between the threads under one lock, while the
 * widgets and the model belong to the main thread.
 */
#include "app/HistoryPage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <QAbstractTableModel>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>

#include "app/ControlMakers.h"
#include "app/QtText.h"
#include "connect/Exceptions.h"
#include "connect/PostToObject.h"
#include "connect/TextHelpers.h"
#include "store/MessageStore.h"

namespace sorvik {

namespace {

constexpr const char* SFilterLabel = "F&ilter";
constexpr const char* SFilterHint = "number, text or status";
constexpr const char* SNoStore = "No message store: the setting StoreFile is NUL.";
constexpr const char* SNoStoreYet = "Nothing stored yet.";
constexpr const char* SReading = "Reading the history\u2026";
// Filled with the rows the filter lets through, then the rows read: "3 of 40 shown".
constexpr const char* SRowsShown = "%d of %d shown";
constexpr const char* SCannotExport = "Cannot write \"%s\": %s";
constexpr const char* STableName = "History";
constexpr const char* SStateName = "History count";
constexpr const char* SBodyTitle = "History: row %d";

// Bounds of a column sized by its content: narrow cells stay readable,
// one long cell cannot push the others off the page.
constexpr int MinColumnWidth = 48;
// The body column may take twice this, see SizeColumns.
constexpr int MaxColumnWidth = 260;
// Rows measured when sizing the columns: enough to see what the page holds,
// few enough that sizing never holds up the window.
constexpr int MeasuredRows = 200;
constexpr int TooltipChars = 1000;

// The cells' full text lives in this role as UTF-8 bytes, for the export
// and the whole view of a row.
constexpr int RawRole = Qt::UserRole + 1;

}  // namespace

// The rows of the last reading, as the table shows them.
class THistoryModel : public QAbstractTableModel {
public:
    explicit THistoryModel(QObject* aParent) : QAbstractTableModel(aParent) {}

    // Null stands for no rows and is replaced by an empty set, so Rows() can always dereference.
    // The reset makes the proxy and the table drop every index into the old rows.
    void SetRows(std::shared_ptr<THistoryCells> aRows)
    {
        beginResetModel();
        FRows = aRows ? std::move(aRows) : std::make_shared<THistoryCells>();
        endResetModel();
    }
    const THistoryCells& Rows() const { return *FRows; }

    int rowCount(const QModelIndex& aParent) const override
    {
        // Only the root has rows; a cell has no children, as Qt expects of a flat table.
        return aParent.isValid() ? 0 : static_cast<int>(FRows->size());
    }
    int columnCount(const QModelIndex& aParent) const override { return aParent.isValid() ? 0 : hcCount; }
    QVariant data(const QModelIndex& aIndex, int aRole) const override
    {
        if (!aIndex.isValid() || aIndex.row() >= rowCount({}) || aIndex.column() >= hcCount)
            return {};
        const std::string& cell =
            (*FRows)[static_cast<std::size_t>(aIndex.row())][static_cast<std::size_t>(aIndex.column())];
        switch (aRole) {
        // On one line: a received text can neither break the row nor drive
        // the view; the tooltip and the whole view show it as it is.
        case Qt::DisplayRole: return Q(OneLine(cell));
        case Qt::ToolTipRole:
            if (aIndex.column() != hcBody)
                return {};
            // Cuts after decoding, so the limit counts QString units and not UTF-8 bytes.
            return Q(cell).left(TooltipChars);
        // Copies the bytes, so the value stays good after the next reading replaces the rows.
        case RawRole: return QByteArray(cell.data(), static_cast<qsizetype>(cell.size()));
        default: return {};
        }
    }
    QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole) const override
    {
        if (aOrientation == Qt::Horizontal && aRole == Qt::DisplayRole && aSection >= 0 && aSection < hcCount)
            return QString::fromUtf8(HistoryColumnNames[static_cast<std::size_t>(aSection)]);
        return {};
    }

private:
    // Never null, so the model can be asked before the first reading.
    std::shared_ptr<THistoryCells> FRows = std::make_shared<THistoryCells>();
};

// ---------------------------------------------------------------- reader

THistoryReader::THistoryReader(TDone aDone) : FDone(std::move(aDone))
{
    // Started in the body, when all the members that Run uses have been built.
    FThread = std::thread([this] { Run(); });
}

THistoryReader::~THistoryReader()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Set under the lock, so the thread cannot check the flag, miss the change and then sleep
        // through the wake-up.
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
}

void THistoryReader::Request(const std::string& aFileName, int aLimit)
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        // There is one slot and a flag, not a queue: a later request overwrites the file name and
        // limit of one not yet taken.
        FPending = true;
        FFileName = aFileName;
        FLimit = aLimit;
    }
    FWake.notify_all();
}

void THistoryReader::Run()
{
    // Used on this thread only.
    std::unique_ptr<TMessageStore> store;
    for (;;) {
        std::string fileName;
        int limit = 0;
        {
            std::unique_lock<std::mutex> lock(FLock);
            // The condition is tested before sleeping, so a request made before the thread got
            // here is not lost, and a chance wake-up goes back to waiting.
            FWake.wait(lock, [this] { return FStop || FPending; });
            // Tested ahead of the pending request, which is dropped when the page is closing.
            if (FStop)
                return;
            // Cleared before the reading starts, so a request arriving during it causes another
            // round. The copies let the lock go meanwhile, and Request never waits for the store.
            FPending = false;
            fileName = FFileName;
            limit = FLimit;
        }
        auto rows = std::make_shared<THistoryCells>();
        std::string error;
        try {
            std::error_code ec;
            // A Pg location is not looked up as a file. For the others the error code keeps
            // exists() from throwing, and a path that cannot be examined counts as missing.
            if (!IsPgLocation(fileName) && !std::filesystem::exists(fileName, ec)) {
                // Reading never makes a store: nothing has been kept yet.
                store.reset();
                error = SNoStoreYet;
            } else {
                if (!store || store->FileName() != fileName) {
                    store.reset();
                    // Kept apart until it is open: if opening throws, store stays empty and the
                    // next round starts afresh.
                    auto opened = MakeMessageStore(fileName);
                    opened->OpenReadOnly(fileName);
                    store = std::move(opened);
                }
                THistoryFilter filter;
                filter.Limit = limit;
                for (const THistoryRow& row : store->History(filter))
                    rows->push_back(HistoryCells(row));
            }
        } catch (const std::exception& E) {
            // Opened again at the next reading: the file may have been
            // replaced or repaired meanwhile.
            store.reset();
            error = E.what();
        }
        // Called after failed rounds too, because Loaded is what ends the loading state.
        FDone(std::move(rows), error);
    }
}

// ---------------------------------------------------------------- page

THistoryPage::THistoryPage(QWidget* aParent) : QWidget(aParent)
{
    HistoryFilter = Named(new QLineEdit(this), "HistoryFilter");
    HistoryFilter->setPlaceholderText(QString::fromUtf8(SFilterHint));
    HistoryFilter->setClearButtonEnabled(true);
    HistoryFilterLabel = MakeLabel(this, "HistoryFilterLabel", SFilterLabel, HistoryFilter);
    HistoryState = Named(new QLabel(this), "HistoryState");

    FModel = new THistoryModel(this);
    FFiltered = new QSortFilterProxyModel(this);
    FFiltered->setSourceModel(FModel);
    // -1 matches the text against every column instead of one.
    FFiltered->setFilterKeyColumn(-1);
    FFiltered->setFilterCaseSensitivity(Qt::CaseInsensitive);

    HistoryTable = Named(new QTableView(this), "HistoryTable");
    HistoryTable->setAccessibleName(QString::fromUtf8(STableName));
    HistoryTable->setModel(FFiltered);
    HistoryTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    HistoryTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    HistoryTable->setWordWrap(false);
    HistoryTable->setTextElideMode(Qt::ElideRight);
    HistoryTable->verticalHeader()->hide();
    HistoryTable->verticalHeader()->setDefaultSectionSize(HistoryTable->fontMetrics().height() + 4);
    QHeaderView* header = HistoryTable->horizontalHeader();
    header->setMinimumSectionSize(MinColumnWidth);
    header->setStretchLastSection(false);
    // Every column sized by what it holds, the last taking what is left;
    // a table wider than the page scrolls sideways, so that every column
    // can be reached. A long body is cut short: its whole text is in the
    // tooltip and in the view a double-click opens.
    for (int column = 0; column < hcCount; ++column)
        header->setSectionResizeMode(column, QHeaderView::Interactive);
    header->setStretchLastSection(true);
    HistoryTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    HistoryTable->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    HistoryTable->setMinimumHeight(120);

    auto* filterLine = new QHBoxLayout;
    filterLine->addWidget(HistoryFilterLabel);
    filterLine->addWidget(HistoryFilter, 1);
    filterLine->addWidget(HistoryState);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 6, 6, 6);
    column->addLayout(filterLine);
    column->addWidget(HistoryTable, 1);

    connect(HistoryFilter, &QLineEdit::textChanged, this, [this](const QString& aText) {
        FFiltered->setFilterFixedString(aText);
        ShowCount();
    });
    // The index comes from the proxy, so its row is the number ShowRow expects.
    connect(HistoryTable, &QTableView::activated, this, [this](const QModelIndex& aIndex) {
        if (OnRowActivated)
            OnRowActivated(aIndex.row());
    });
    SetState(QString());

    // Made last, when the widgets its result will reach exist. The inner lambda copies the error
    // text, since the reference points into a round of Run that goes on without waiting.
    FReader = std::make_unique<THistoryReader>([this](std::shared_ptr<THistoryCells> aRows, const std::string& aError) {
        // Dropped by Qt when the page is gone first.
        PostToObject(this, [this, aRows, aError] { Loaded(aRows, aError); });
    });
}

THistoryPage::~THistoryPage()
{
    // Joins the thread while the page is still whole, so the callback cannot post to a page partly
    // destroyed.
    FReader.reset();
}

void THistoryPage::Refresh(const std::string& aFileName)
{
    if (aFileName.empty()) {
        FModel->SetRows(nullptr);
        FNoRows = QString::fromUtf8(SNoStore);
        ShowCount();
        return;
    }
    FLoading = true;
    // With rows on view, the old rows and their count stay until the new ones arrive, so a refresh
    // does not flicker.
    if (FModel->Rows().empty())
        SetState(QString::fromUtf8(SReading));
    FReader->Request(aFileName, RowLimit);
}

void THistoryPage::Loaded(std::shared_ptr<THistoryCells> aRows, const std::string& aError)
{
    FLoading = false;
    FModel->SetRows(std::move(aRows));
    // Empty after a good reading, so a store without rows shows "0 of 0 shown" and not a reason.
    FNoRows = Q(aError);
    // Shown only for a store several instances share, whose rows name one.
    const THistoryCells& rows = FModel->Rows();
    HistoryTable->setColumnHidden(
        hcInstance, std::none_of(rows.begin(), rows.end(), [](const auto& aRow) { return !aRow[hcInstance].empty(); }));
    SizeColumns();
    ShowCount();
    // Called last, so the listener finds the rows, the count and Loading() up to date.
    if (OnLoaded)
        OnLoaded();
}

void THistoryPage::SizeColumns()
{
    // Once a reading, by what the page holds: a filter narrows the rows
    // shown, never the columns.
    const QFontMetrics metrics = HistoryTable->fontMetrics();
    const THistoryCells& rows = FModel->Rows();
    // Counts from the model and not the proxy, so the filter has no say in the widths.
    const std::size_t measured = std::min<std::size_t>(rows.size(), MeasuredRows);
    for (int column = 0; column < hcCount; ++column) {
        int width = metrics.horizontalAdvance(QString::fromUtf8(HistoryColumnNames[static_cast<std::size_t>(column)]));
        for (std::size_t row = 0; row < measured; ++row)
            width = std::max(width, metrics.horizontalAdvance(Q(OneLine(rows[row][static_cast<std::size_t>(column)]))));
        const int most = column == hcBody ? 2 * MaxColumnWidth : MaxColumnWidth;
        // The 16 is room around the text. A widest text of 20 gives 36, raised to 48; one of 700
        // gives 716, cut to 520 for the body and to 260 elsewhere.
        HistoryTable->setColumnWidth(column, std::clamp(width + 16, MinColumnWidth, most));
    }
}

void THistoryPage::ShowCount()
{
    // The reason is shown only if nothing was read. A filter that matches none of 40 rows gives "0
    // of 40 shown".
    if (FModel->Rows().empty() && !FNoRows.isEmpty()) {
        SetState(FNoRows);
        return;
    }
    SetState(Q(FormatText(SRowsShown, {VisibleRows(), TotalRows()})));
}

void THistoryPage::SetState(const QString& aText)
{
    HistoryState->setText(aText);
    // The accessible name carries the state as well, so a screen reader says "History count: 3 of
    // 40 shown".
    HistoryState->setAccessibleName(aText.isEmpty() ? QString::fromUtf8(SStateName)
                                                    : QString::fromUtf8(SStateName) + QStringLiteral(": ") + aText);
}

int THistoryPage::ExportCsv(const QString& aFileName) const
{
    const std::string name = S(aFileName);
    // Binary keeps the line ends as CsvLine makes them; an existing file is emptied first.
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    int rows = 0;
    if (out) {
        out << CsvHeader();
        for (int row = 0; row < FFiltered->rowCount(); ++row) {
            std::array<std::string, hcCount> cells;
            for (int column = 0; column < hcCount; ++column) {
                // Taken from the raw role, since the displayed text has been put on one line.
                // Going through the proxy keeps the filter and the order shown.
                const QByteArray raw = FFiltered->index(row, column).data(RawRole).toByteArray();
                cells[static_cast<std::size_t>(column)] = raw.toStdString();
            }
            out << CsvLine(cells);
            ++rows;
        }
        // Forces buffered text out now, so a write error such as a full disk is seen by the check
        // below.
        out.flush();
    }
    // One check serves for a file that did not open and for a failed write, as the stream stays in
    // its failed state.
    if (!out)
        throw Exception(FormatText(SCannotExport, {name, std::strerror(errno)}));
    return rows;
}

void THistoryPage::ShowRow(int aRow)
{
    // A row number can be out of date once the filter or the rows have changed; such a number is
    // ignored.
    if (aRow < 0 || aRow >= FFiltered->rowCount())
        return;
    QString text;
    for (int column = 0; column < hcCount; ++column) {
        const QByteArray raw = FFiltered->index(aRow, column).data(RawRole).toByteArray();
        text += QString::fromUtf8(HistoryColumnNames[static_cast<std::size_t>(column)]) + QStringLiteral(": ") +
                QString::fromUtf8(raw) + QLatin1Char('\n');
    }
    // Closing the dialog only hides it, so the pointer stays valid until this replaces it.
    // Deleting null on the first call does nothing.
    delete HistoryBodyView;
    auto* view = new QDialog(this);
    view->setObjectName("HistoryBodyView");
    // Rows count from 0 in the code and from 1 in the title.
    view->setWindowTitle(Q(FormatText(SBodyTitle, {aRow + 1})));
    auto* edit = Named(new QPlainTextEdit(view), "HistoryBodyText");
    edit->setAccessibleName(QString::fromUtf8(STableName));
    edit->setReadOnly(true);
    edit->setPlainText(text);
    // Closed by its button, by Escape, or by the close box.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, view);
    buttons->setObjectName("HistoryBodyButtons");
    // The Close button has the reject role, so pressing it arrives as rejected.
    connect(buttons, &QDialogButtonBox::rejected, view, &QDialog::reject);
    auto* layout = new QVBoxLayout(view);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    view->resize(560, 320);
    HistoryBodyView = view;
    // Returns at once and leaves the main window usable, unlike exec().
    view->show();
}

int THistoryPage::VisibleRows() const
{
    return FFiltered->rowCount();
}

int THistoryPage::TotalRows() const
{
    return FModel->rowCount({});
}

}  // namespace sorvik
