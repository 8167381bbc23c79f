// The window's history page: submissions and received messages from the
// message store, newest first, with a filter and an export to CSV.
#pragma once

#include <functional>
#include <memory>

#include <QWidget>

class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

namespace sorvik {

class TMessageStore;

class THistoryPage : public QWidget {
public:
    // How many of the newest rows the page shows; the command line reaches the rest.
    static constexpr int RowLimit = 1000;

    explicit THistoryPage(QWidget* aParent);

    // Reads the newest rows again; with no store, shows why there is none.
    void Load(TMessageStore* aStore);
    // Writes the rows the filter lets through, in the order shown, with a
    // header line; raises Exception naming the file when it cannot.
    void ExportCsv(const QString& aFileName) const;

    // The number of rows shown (after the filter).
    int VisibleRows() const;

    // ---- controls (named as the object names) ----
    QLabel* HistoryFilterLabel = nullptr;
    QLineEdit* HistoryFilter = nullptr;
    QTableView* HistoryTable = nullptr;
    QLabel* HistoryState = nullptr;

private:
    QStandardItemModel* FModel = nullptr;        // owned by this widget
    QSortFilterProxyModel* FFiltered = nullptr;  // owned by this widget
};

}  // namespace sorvik
