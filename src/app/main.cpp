// The program: the settings module first, then the application object, the
// data module and the main window; at the end the same in reverse, the
// settings written back last.
#include <QApplication>

#include <cstdio>
#include <exception>
#include <memory>

#include "app/AuxProj.h"
#include "app/CmdLine.h"
#include "app/dm_Sorvik.h"
#include "app/fm_Sorvik.h"

int main(int argc, char** argv)
{
    try {
        sorvik::InitCmdLine(argc, argv);
        sorvik::TAuxProjScope settings;
        QApplication app(argc, argv);
        QApplication::setApplicationName(QString::fromUtf8(sorvik::SAppTitle));
        QApplication::setApplicationDisplayName(QString::fromUtf8(sorvik::SAppTitle));
        QApplication::setApplicationVersion(SORVIK_VERSION);
        int result = 0;
        {
            sorvik::TSorvikDM dm;
            sorvik::TSorvikForm form(dm);
            form.show();
            result = QApplication::exec();
        }
        return result;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "sorvik: %s\n", E.what());
        return 1;
    }
}
