// The window's history page: submissions and received messages from the
// message store, newest first, with a filter and an export to CSV.
//
// The page reads the store on a thread of its own, through a store object
// of its own opened there for reading: the window never waits on the store,
// and the client's store is never touched from here.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QWidget>

#include "settings/HistoryText.h"

class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QTableView;

namespace sorvik {

class THistoryModel;

// The rows of one reading: each row's cells as UTF-8 bytes.
using THistoryCells = std::vector<std::array<std::string, hcCount>>;

// The thread that reads the store for the page. It keeps its store open
// between readings and reopens it when the file changes.
class THistoryReader {
public:
    // aDone runs on the reading thread with what was read, or with an error
    // text; it hands the result to the window's thread itself.
    using TDone = std::function<void(std::shared_ptr<THistoryCells> aRows, const std::string& aError)>;

    explicit THistoryReader(TDone aDone);
    // Stops the thread after the reading in progress and joins it.
    ~THistoryReader();
    THistoryReader(const THistoryReader&) = delete;
    THistoryReader& operator=(const THistoryReader&) = delete;

    // Any thread: asks for a reading of the newest aLimit rows of aFileName.
    // Requests made while one runs are merged into the last of them.
    void Request(const std::string& aFileName, int aLimit);

private:
    void Run();

    TDone FDone;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;     // guarded by FLock
    bool FPending = false;  // guarded by FLock
    std::string FFileName;  // guarded by FLock
    int FLimit = 0;         // guarded by FLock
    std::thread FThread;    // owned; joined by the destructor
};

class THistoryPage : public QWidget {
public:
    // How many of the newest rows the page shows; the command line reaches the rest.
    static constexpr int RowLimit = 1000;

    explicit THistoryPage(QWidget* aParent);
    ~THistoryPage() override;

    // Reads the newest rows again, off the window's thread; with no file
    // name (StoreFile is NUL) shows why there is none. Main thread.
    void Refresh(const std::string& aFileName);
    // Whether a reading asked for has not come back yet.
    bool Loading() const { return FLoading; }
    // Writes the rows the filter lets through, in the order shown, with a
    // header line; returns how many. Raises Exception naming the file when
    // it cannot.
    int ExportCsv(const QString& aFileName) const;
    // Shows the whole cells of a shown row in a window of their own.
    void ShowRow(int aRow);

    // The number of rows shown (after the filter), and of rows read.
    int VisibleRows() const;
    int TotalRows() const;

    // Main thread: a row was double-clicked or entered (its number as shown).
    std::function<void(int aRow)> OnRowActivated;
    // Main thread: a reading has been shown (tests).
    std::function<void()> OnLoaded;

    // ---- controls (named as the object names) ----
    QLabel* HistoryFilterLabel = nullptr;
    QLineEdit* HistoryFilter = nullptr;
    QTableView* HistoryTable = nullptr;
    QLabel* HistoryState = nullptr;
    QWidget* HistoryBodyView = nullptr;  // the last row shown whole; owned by the page

private:
    void Loaded(std::shared_ptr<THistoryCells> aRows, const std::string& aError);
    void ShowCount();
    void SizeColumns();
    void SetState(const QString& aText);

    THistoryModel* FModel = nullptr;             // owned by this widget
    QSortFilterProxyModel* FFiltered = nullptr;  // owned by this widget
    bool FLoading = false;                       // main thread
    QString FNoRows;                             // why the table is empty, when it is
    std::unique_ptr<THistoryReader> FReader;     // declared last: stopped first
};

}  // namespace sorvik
