#include "app/WindowPlacement.h"

#include <QByteArray>
#include <QSplitter>
#include <QWidget>

#include <filesystem>
#include <string>

#include "settings/AuxProj.h"
#include "settings/IniFile.h"

namespace sorvik {

namespace {

constexpr const char* SectionWindow = "VM_WS-Window";
constexpr const char* KeyGeometry = "Geometry";
constexpr const char* KeySplitter = "Splitter1";

// Readable text of bytes kept in a settings file, or nothing.
QByteArray FromHexSetting(const std::string& aHex)
{
    return QByteArray::fromHex(QByteArray::fromStdString(aHex));
}

}  // namespace

void TWindowPlacement::Load(QWidget& aWindow, QSplitter& aSplitter)
{
    TIniFile* ini = ProjectIni();
    if (!ini)
        return;
    const QByteArray geometry = FromHexSetting(ini->ReadText(SectionWindow, KeyGeometry, ""));
    if (!geometry.isEmpty())
        aWindow.restoreGeometry(geometry);
    const QByteArray splitter = FromHexSetting(ini->ReadText(SectionWindow, KeySplitter, ""));
    if (!splitter.isEmpty())
        aSplitter.restoreState(splitter);
}

void TWindowPlacement::Save(const QWidget& aWindow, const QSplitter& aSplitter)
{
    TIniFile* ini = ProjectIni();
    if (!ini || !std::filesystem::exists(ini->FilePath()))
        return;
    ini->WriteText(SectionWindow, KeyGeometry, aWindow.saveGeometry().toHex().toStdString());
    ini->WriteText(SectionWindow, KeySplitter, aSplitter.saveState().toHex().toStdString());
    ini->Flush();
}

}  // namespace sorvik
