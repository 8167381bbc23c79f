// Renders the application's windows offscreen into PNG files, for the
// documentation (scripts/screenshots):
//   app_screenshots SETTINGS.ini OUTDIR
// writes OUTDIR/settings-dialog.png, the settings dialog filled from
// SETTINGS.ini; OUTDIR/first-start.png and OUTDIR/first-start-setup.png, the
// main window started without a settings file and the Setup it opens;
// OUTDIR/main-window.png, the main window at its default size connected to
// an in-process gateway simulator after a ping, a submission and a received
// message; and OUTDIR/history-tab.png, the same window on its history tab
// with a long body.
//   app_screenshots SETTINGS.ini OUTDIR NAME
// writes OUTDIR/screen-NAME-main.png and OUTDIR/screen-NAME-setup.png: the
// main window and the settings dialog as they open on the screen, drawn on a
// picture of the whole screen, so that whatever lies beyond it is missing.
// Run with QT_QPA_PLATFORM=offscreen (with a configfile and QT_SCALE_FACTOR
// for the screen sizes, see scripts/screenshots).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "../../tools/gateway-sim/GatewaySim.h"
#include "app/HistoryPage.h"
#include "app/dg_SorvikSettings.h"
#include "app/dm_Sorvik.h"
#include "app/fm_Sorvik.h"
#include "client/VelmoraWSClient.h"
#include "connect/Terminal.h"
#include "settings/AuxProj.h"
#include "settings/CmdLine.h"
#include "settings/IniFile.h"

namespace {

// Grabs the widget as it is laid out at this moment, so callers let pending events run first. A
// path that cannot be written, such as one in a folder that does not exist, gives false and a line
// on stderr; each picture written is named on stdout.
bool Save(QWidget& aWidget, const std::string& aPath)
{
    if (!aWidget.grab().save(QString::fromStdString(aPath), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", aPath.c_str());
        return false;
    }
    std::printf("%s\n", aPath.c_str());
    return true;
}

// aWidget where it stands on its screen, on a picture of that screen.
bool SaveOnScreen(QWidget& aWidget, const std::string& aPath)
{
    QScreen* screen = aWidget.screen();
    const qreal ratio = screen->devicePixelRatio();
    QImage picture(screen->geometry().size() * ratio, QImage::Format_RGB32);
    picture.setDevicePixelRatio(ratio);
    picture.fill(QColor(40, 44, 52));
    {
        QPainter painter(&picture);
        painter.drawPixmap(aWidget.geometry().topLeft() - screen->geometry().topLeft(), aWidget.grab());
    }
    if (!picture.save(QString::fromStdString(aPath), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", aPath.c_str());
        return false;
    }
    std::printf("%s %dx%d at scale %.2g\n", aPath.c_str(), picture.width(), picture.height(), ratio);
    return true;
}

// Keeps the event loop turning until aDone holds or ten seconds have passed. A timeout is not
// reported, so a caller that depends on the outcome checks it afterwards, as FirstStart does with
// dialogSaved. If aDone holds at once, no events are processed.
void RunEventsUntil(const std::function<bool()>& aDone)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!aDone() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The window of a first start: no settings file yet. It says where the
// settings will live and opens Setup once shown.
bool FirstStart(const std::string& aOut)
{
    using namespace sorvik;
    QTemporaryDir dir;
    // Neither the file nor its folder exists in the new temporary directory, which is what makes
    // this a first start.
    const std::string ini = dir.filePath("velmora-sorvik/sorvik.ini").toStdString();
    SetCmdLineParams({"-I:" + ini});
    bool saved = false;
    {
        // The block destroys the form before the data module it refers to, and both before
        // AuxProjFinalize().
        TSorvikDM dm;
        TSorvikForm form(dm);
        bool dialogSaved = false;
        QTimer poll;
        // A timer is needed because a modal dialog runs its own event loop: the code below waits
        // until it closes, while the timer still fires inside it.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                // Stopped before events are processed, otherwise a further tick could enter this
                // handler again and save the dialog twice.
                poll.stop();
                QCoreApplication::processEvents();
                dialogSaved = Save(*dialog, aOut + "/first-start-setup.png");
                // Closes Setup without storing anything and lets the waiting code go on.
                dialog->reject();
            }
        });
        poll.start(50);
        form.show();
        RunEventsUntil([&] { return !form.FirstStart(); });
        RunEventsUntil([&] { return dialogSaved; });
        form.Log1->UpdateTerminal();
        QCoreApplication::processEvents();
        saved = dialogSaved && Save(form, aOut + "/first-start.png");
        form.close();
    }
    AuxProjFinalize();
    return saved;
}

// aScreenName empty: the documentation's pictures; else the pictures of the
// screen it names.
bool MainWindow(const std::string& aOut, const std::string& aScreenName)
{
    using namespace sorvik;
    sim::TGatewaySim::TOptions options;
    options.Config.ReceiveHold = std::chrono::milliseconds(200);
    sim::TGatewaySim gateway(options);
    gateway.Start();

    QTemporaryDir dir;
    const std::string ini = dir.filePath("sorvik.ini").toStdString();
    std::ofstream(ini) << "[VM_WS-Client]\nReceiverTimeout=1\n"
                       << "[VM_WS]\nBA_ID=ACME\nGATEWAY_URL=" << gateway.BaseURL()
                       << "\nRECEIVE_MODE=1\nPULL_SESSION_MAX=1\n"
                       << "[VM_WS-Save]\nMSISDN=491701234567\nSuffix=77\nMessage="
                       << "48656C6C6F2066726F6D2056656C6D6F726120536F7276696B\nVP.Hours=8\nPriority=2\nMass=1\n";
    SetCmdLineParams({"-I:" + ini});
    bool saved = false;
    {
        TSorvikDM dm;
        TSorvikForm form(dm);
        form.show();
        form.ConnectButton->click();
        RunEventsUntil([&] { return dm.SorvikClient()->Active() && !form.JobRunning(); });
        form.Button4->click();
        form.WaitForJob();
        form.Button3->click();
        form.WaitForJob();
        sim::TQueuedItem item;
        item.FromNumber = "491709876543";
        item.ToNumber = "ACME77";
        item.Text =
            "Thanks, received! The parcel arrived this morning; the second one is due on Friday, "
            "please call if anything is missing.";
        gateway.State().Enqueue("ACME", item);
        RunEventsUntil([&] { return gateway.State().PendingTotal() == 0; });
        RunEventsUntil([&] {
            form.Log1->UpdateTerminal();
            for (const auto& line : form.Log1->TerminalLines())
                if (line.find("Received:") != std::string::npos)
                    return true;
            return false;
        });
        dm.SetConnectedAt(dm.ConnectedAt() - (2 * 60 + 5) / 86400.0);
        dm.Timer1Timer();
        form.Log1->UpdateTerminal();
        form.Log2->UpdateTerminal();
        QCoreApplication::processEvents();
        if (!aScreenName.empty()) {
            saved = SaveOnScreen(form, aOut + "/screen-" + aScreenName + "-main.png");
            TWSSetupDlg dialog(&form);
            dialog.Load(*ProjectIni());
            dialog.show();
            QCoreApplication::processEvents();
            saved = saved && SaveOnScreen(dialog, aOut + "/screen-" + aScreenName + "-setup.png");
            dialog.reject();
            form.close();
            form.WaitForJob();
            QCoreApplication::processEvents();
            return saved;
        }
        saved = Save(form, aOut + "/main-window.png");
        form.TabSet1->setCurrentIndex(2);
        RunEventsUntil([&] { return !form.History->Loading(); });
        QCoreApplication::processEvents();
        saved = saved && Save(form, aOut + "/history-tab.png");
        form.close();
    }
    AuxProjFinalize();
    return saved;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s SETTINGS.ini OUTDIR [SCREEN]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    try {
        if (argc == 4)
            return MainWindow(argv[2], argv[3]) ? 0 : 1;
        sorvik::TCachedIniFile settings(argv[1]);
        sorvik::TWSSetupDlg dialog;
        dialog.Load(settings);
        dialog.show();
        QApplication::processEvents();
        if (!Save(dialog, std::string(argv[2]) + "/settings-dialog.png"))
            return 1;
        if (!FirstStart(argv[2]) || !MainWindow(argv[2], {}))
            return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
