// Renders the application's dialogs offscreen into PNG files, for the
// documentation (scripts/screenshots):
//   app_screenshots SETTINGS.ini OUTDIR
// writes OUTDIR/settings-dialog.png, the settings dialog filled from
// SETTINGS.ini. Run with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QPixmap>

#include <cstdio>
#include <exception>
#include <string>

#include "app/IniFile.h"
#include "app/dg_SorvikSettings.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SETTINGS.ini OUTDIR\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    try {
        sorvik::TCachedIniFile settings(argv[1]);
        sorvik::TWSSetupDlg dialog;
        dialog.Load(settings);
        dialog.show();
        QApplication::processEvents();
        const std::string out = std::string(argv[2]) + "/settings-dialog.png";
        if (!dialog.grab().save(QString::fromStdString(out), "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", out.c_str());
            return 1;
        }
        std::printf("%s\n", out.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
