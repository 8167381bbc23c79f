/*
 * Gives settings by section and key, as text, number or flag, from a file on disk. The number and
 * flag calls come down to ReadText and WriteText, which take FLock and leave the work to Content
 * and Store. One class keeps the parsed text in memory and writes it out in Flush; the other reads
 * the file anew for each call and writes each change at once. Content and Store run with FLock
 * already held, so neither may take it again.
 */
#include "app/IniFile.h"

#include <filesystem>
#include <system_error>

#include "app/IniFileError.h"
#include "app/IniFileIO.h"
#include "connect/ConnectHelpers.h"

namespace sorvik {

namespace {

// Resolved once, at construction, so a later change of the working directory does not move the
// file. Links are not followed: "a/../b" becomes "b" by its text alone.
std::string FullPath(const std::string& aFileName) {
    std::error_code Ec;
    const std::filesystem::path Abs = std::filesystem::absolute(aFileName, Ec);
    return Ec ? aFileName : Abs.lexically_normal().string();
}


}  // namespace

std::int32_t IniTextToNumber(const std::string& aText, std::int32_t aDefault) {
    // The same integer forms as the client's parameters.
    return StrToIntDef(aText, aDefault);
}

TIniFile::TIniFile(const std::string& aFileName) : FFilePath(FullPath(aFileName)) {}

std::string TIniFile::ReadText(const std::string& aSection, const std::string& aKey,
                               const std::string& aDefault) {
    std::lock_guard<std::mutex> Lock(FLock);
    TIniText Scratch;
    std::optional<std::string> Value = Content(Scratch).Value(aSection, aKey);
    if (!Value) return aDefault;
    // Only the caller's copy is cut; the file keeps the whole value.
    if (Value->size() > MaxValue()) Value->resize(MaxValue());
    return *Value;
}

std::int32_t TIniFile::ReadNumber(const std::string& aSection, const std::string& aKey, std::int32_t aDefault) {
    return IniTextToNumber(ReadText(aSection, aKey, std::string()), aDefault);
}

bool TIniFile::ReadFlag(const std::string& aSection, const std::string& aKey, bool aDefault) {
    return ReadNumber(aSection, aKey, aDefault ? 1 : 0) != 0;
}

void TIniFile::WriteText(const std::string& aSection, const std::string& aKey, const std::string& aValue) {
    // Checked before the lock and before Store, so a refused name or value leaves text and file as
    // they were.
    switch (TIniText::CheckWrite(aSection, aKey, aValue)) {
        case TIniText::TNameProblem::npNone:
            break;
        case TIniText::TNameProblem::npSection:
            throw EIniFileError(FormatIniError(SIniBadSection, {aSection, FFilePath}));
        case TIniText::TNameProblem::npKey:
            throw EIniFileError(FormatIniError(SIniBadKey, {aKey, FFilePath}));
        case TIniText::TNameProblem::npValue:
            throw EIniFileError(FormatIniError(SIniBadValue, {aKey, FFilePath}));
    }
    std::lock_guard<std::mutex> Lock(FLock);
    Store(aSection, aKey, aValue);
}

void TIniFile::WriteNumber(const std::string& aSection, const std::string& aKey, std::int32_t aValue) {
    WriteText(aSection, aKey, std::to_string(aValue));
}

void TIniFile::WriteFlag(const std::string& aSection, const std::string& aKey, bool aValue) {
    WriteText(aSection, aKey, aValue ? "1" : "0");
}

void TIniFile::ReadSectionLines(const std::string& aSection, std::vector<std::string>& aLines) {
    std::lock_guard<std::mutex> Lock(FLock);
    TIniText Scratch;
    Content(Scratch).SectionLines(aSection, aLines, MaxValue());
}

// --- cached ---

TCachedIniFile::TCachedIniFile(const std::string& aFileName) : TIniFile(aFileName) {
    std::string Text;
    // A missing file leaves Text empty and is no error; other read failures raise out of the
    // constructor.
    ReadIniFileText(FilePath(), Text);
    FText = TIniText(Text);
}

const TIniText& TCachedIniFile::Content(TIniText& aScratch) { return FText; }

void TCachedIniFile::Store(const std::string& aSection, const std::string& aKey, const std::string& aValue) {
    if (FText.SetValue(aSection, aKey, aValue)) FDirty = true;
}

void TCachedIniFile::Flush() {
    std::lock_guard<std::mutex> Lock(FLock);
    if (!FDirty) return;
    WriteIniFileText(FilePath(), FText.Text());
    // Cleared only after the write: if that raises, the change still counts as unsaved and the
    // next Flush tries again.
    FDirty = false;
}

// --- write-through ---

TWriteThroughIniFile::TWriteThroughIniFile(const std::string& aFileName) : TIniFile(aFileName) {}

const TIniText& TWriteThroughIniFile::Content(TIniText& aScratch) {
    std::string Text;
    ReadIniFileText(FilePath(), Text);
    aScratch = TIniText(Text);
    return aScratch;
}

void TWriteThroughIniFile::Store(const std::string& aSection, const std::string& aKey, const std::string& aValue) {
    TIniText Text;
    // Content fills Text itself, so the returned reference is not needed. Reading afresh here
    // keeps what others changed in the file before this call.
    Content(Text);
    if (Text.SetValue(aSection, aKey, aValue)) WriteIniFileText(FilePath(), Text.Text());
}

}  // namespace sorvik
