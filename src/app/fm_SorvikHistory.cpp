/*
 * Shows the newest rows of the message store in a table that can be filtered and exported. Load
 * fills one item model, a filtering proxy sits on top of it, and the table reads only the proxy,
 * so typing in the filter narrows the view without asking the store again. Each cell carries its
 * text twice, as Qt text for the screen and as raw bytes for the file. ExportCsv walks the same
 * proxy and therefore writes the rows the user sees, in that order.
 */
#include "app/fm_SorvikHistory.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include "app/HistoryText.h"
#include "app/QtText.h"
#include "app/fm_Controls.h"
#include "connect/Exceptions.h"
#include "connect/TextHelpers.h"

namespace sorvik {

namespace {

constexpr const char* SFilterLabel = "Fi&lter";
constexpr const char* SFilterHint = "number, text or status";
constexpr const char* SNoStore = "No message store: the setting StoreFile is NUL.";
constexpr const char* SRowsShown = "%d of the newest %d rows";
constexpr const char* SCannotExport = "Cannot write \"%s\": %s";

// The cells' full text lives in this role as UTF-8 bytes, for the export:
// what the table shows is the same text as Qt holds it.
constexpr int RawRole = Qt::UserRole + 1;

}  // namespace

THistoryPage::THistoryPage(QWidget* aParent) : QWidget(aParent)
{
    HistoryFilter = Named(new QLineEdit(this), "HistoryFilter");
    HistoryFilter->setPlaceholderText(QString::fromUtf8(SFilterHint));
    HistoryFilter->setClearButtonEnabled(true);
    HistoryFilterLabel = MakeLabel(this, "HistoryFilterLabel", SFilterLabel, HistoryFilter);
    HistoryState = Named(new QLabel(this), "HistoryState");

    FModel = new QStandardItemModel(0, hcCount, this);
    for (int column = 0; column < hcCount; ++column)
        FModel->setHorizontalHeaderItem(column, new QStandardItem(QString::fromUtf8(HistoryColumnNames[column])));
    FFiltered = new QSortFilterProxyModel(this);
    FFiltered->setSourceModel(FModel);
    // Minus one makes the filter look in every column of the model. Hiding a column affects the
    // table alone, so text in the hidden id column matches too.
    FFiltered->setFilterKeyColumn(-1);
    FFiltered->setFilterCaseSensitivity(Qt::CaseInsensitive);

    HistoryTable = Named(new QTableView(this), "HistoryTable");
    HistoryTable->setModel(FFiltered);
    HistoryTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    HistoryTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    HistoryTable->setWordWrap(false);
    HistoryTable->verticalHeader()->hide();
    HistoryTable->verticalHeader()->setDefaultSectionSize(HistoryTable->fontMetrics().height() + 4);
    // The settings for single columns come after setModel, because the header has no sections
    // until a model with columns is attached.
    HistoryTable->horizontalHeader()->setSectionResizeMode(hcBody, QHeaderView::Stretch);
    HistoryTable->setColumnHidden(hcId, true);
    HistoryTable->setMinimumHeight(120);

    auto* filterLine = new QHBoxLayout;
    filterLine->addWidget(HistoryFilterLabel);
    filterLine->addWidget(HistoryFilter, 1);
    filterLine->addWidget(HistoryState);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 6, 6, 6);
    column->addLayout(filterLine);
    column->addWidget(HistoryTable, 1);

    // A fixed string is matched literally, so typing "+49" looks for those three characters and is
    // not read as a pattern.
    connect(HistoryFilter, &QLineEdit::textChanged, this,
            [this](const QString& aText) { FFiltered->setFilterFixedString(aText); });
}

void THistoryPage::Load(TMessageStore* aStore)
{
    // The old rows go first, so a page without a store is empty and does not keep rows of an
    // earlier load.
    FModel->removeRows(0, FModel->rowCount());
    if (!aStore) {
        HistoryState->setText(QString::fromUtf8(SNoStore));
        return;
    }
    THistoryFilter filter;
    filter.Limit = RowLimit;
    const std::vector<THistoryRow> rows = aStore->History(filter);
    FModel->setRowCount(static_cast<int>(rows.size()));
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        const auto cells = HistoryCells(rows[static_cast<std::size_t>(row)]);
        for (int column = 0; column < hcCount; ++column) {
            const std::string& cell = cells[static_cast<std::size_t>(column)];
            auto* item = new QStandardItem(Q(cell));
            // The length is passed along, so the copy keeps bytes after a zero byte, which a plain
            // C string would cut off.
            item->setData(QByteArray(cell.data(), static_cast<qsizetype>(cell.size())), RawRole);
            FModel->setItem(row, column, item);
        }
    }
    HistoryTable->resizeColumnsToContents();
    // The first number counts the rows loaded and does not follow the filter: 37 stored rows read
    // "37 of the newest 1000 rows".
    HistoryState->setText(Q(FormatText(SRowsShown, {static_cast<std::int32_t>(rows.size()), RowLimit})));
}

void THistoryPage::ExportCsv(const QString& aFileName) const
{
    const std::string name = S(aFileName);
    // Binary mode leaves the line ends as the CSV helpers wrote them; an existing file of that
    // name is replaced.
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (out) {
        out << CsvHeader();
        for (int row = 0; row < FFiltered->rowCount(); ++row) {
            std::array<std::string, hcCount> cells;
            // Columns are taken by model index, so the hidden id column is exported as well.
            for (int column = 0; column < hcCount; ++column) {
                const QByteArray raw = FFiltered->index(row, column).data(RawRole).toByteArray();
                cells[static_cast<std::size_t>(column)] = raw.toStdString();
            }
            out << CsvLine(cells);
        }
        // Small exports may still sit in the stream's buffer. Flushing here brings a write error,
        // such as a full disk, into the stream's state before the test below.
        out.flush();
    }
    if (!out)
        throw Exception(FormatText(SCannotExport, {name, std::strerror(errno)}));
}

int THistoryPage::VisibleRows() const
{
    return FFiltered->rowCount();
}

}  // namespace sorvik
