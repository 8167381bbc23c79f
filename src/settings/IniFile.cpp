/*
 * Gives typed access to settings by section and key, over two ways of holding the content. Numbers
 * and flags pass through ReadText and WriteText, which take FLock and then call the virtual
 * Content or Store of the kind. The cached kind changes FText and marks it dirty until Flush; the
 * write-through kind parses the file anew for each operation. Both reach the disk through
 * WriteFile.
 */
#include "settings/IniFile.h"

#include <filesystem>
#include <system_error>

#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "settings/IniFileError.h"
#include "settings/IniFileIO.h"

namespace sorvik {

namespace {

// Resolved once, at construction, so that a later change of the current directory does not move
// the file. When that fails, the name is kept as given.
std::string FullPath(const std::string& aFileName)
{
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(aFileName, ec);
    return ec ? aFileName : full.lexically_normal().string();
}

}  // namespace

std::int32_t IniTextToNumber(const std::string& aText, std::int32_t aDefault)
{
    // The same integer forms as the client's parameters.
    return StrToIntDef(aText, aDefault);
}

TIniFile::TIniFile(const std::string& aFileName) : FFilePath(FullPath(aFileName)) {}

std::string TIniFile::ReadText(const std::string& aSection, const std::string& aKey, const std::string& aDefault)
{
    std::lock_guard<std::mutex> lock(FLock);
    // Content may return a reference to scratch, so scratch has to live until the value has been
    // copied out.
    TIniText scratch;
    std::optional<std::string> value = Content(scratch).Value(aSection, aKey);
    if (!value)
        return aDefault;
    // In the write-through kind a stored value of 3000 characters comes back as its first 2047;
    // the cached kind has no limit. The caller's default is not cut.
    if (value->size() > MaxValue())
        value->resize(MaxValue());
    return *value;
}

std::int32_t TIniFile::ReadNumber(const std::string& aSection, const std::string& aKey, std::int32_t aDefault)
{
    // Takes no lock here: ReadText locks FLock itself, and that mutex is not recursive.
    return IniTextToNumber(ReadText(aSection, aKey, std::string()), aDefault);
}

bool TIniFile::ReadFlag(const std::string& aSection, const std::string& aKey, bool aDefault)
{
    // Any number but 0 is true, so a stored 2 or -1 is as well.
    return ReadNumber(aSection, aKey, aDefault ? 1 : 0) != 0;
}

void TIniFile::WriteText(const std::string& aSection, const std::string& aKey, const std::string& aValue)
{
    // Checked before Store is reached, so a rejected name or value changes neither the memory nor
    // the file.
    switch (TIniText::CheckWrite(aSection, aKey, aValue)) {
    case TIniText::TNameProblem::npNone: break;
    case TIniText::TNameProblem::npSection: throw EIniFileError(FormatText(SIniBadSection, {aSection, FFilePath}));
    case TIniText::TNameProblem::npKey: throw EIniFileError(FormatText(SIniBadKey, {aKey, FFilePath}));
    case TIniText::TNameProblem::npValue: throw EIniFileError(FormatText(SIniBadValue, {aKey, FFilePath}));
    }
    std::lock_guard<std::mutex> lock(FLock);
    Store(aSection, aKey, aValue);
}

void TIniFile::WriteNumber(const std::string& aSection, const std::string& aKey, std::int32_t aValue)
{
    WriteText(aSection, aKey, std::to_string(aValue));
}

void TIniFile::WriteFlag(const std::string& aSection, const std::string& aKey, bool aValue)
{
    WriteText(aSection, aKey, aValue ? "1" : "0");
}

void TIniFile::WriteFile(const std::string& aText)
{
    // The folder has to come first, since the write does not create a missing one.
    if (!FCreateFolder.empty())
        CreateIniFolder(FCreateFolder, FFilePath);
    WriteIniFileText(FFilePath, aText);
}

void TIniFile::ReadSectionLines(const std::string& aSection, std::vector<std::string>& aLines)
{
    std::lock_guard<std::mutex> lock(FLock);
    TIniText scratch;
    Content(scratch).SectionLines(aSection, aLines, MaxValue());
}

// --- cached ---

TCachedIniFile::TCachedIniFile(const std::string& aFileName) : TIniFile(aFileName)
{
    std::string text;
    // A missing file leaves text empty and the object starts without content; no lock is needed,
    // as no other thread knows the object yet.
    ReadIniFileText(FilePath(), text);
    FText = TIniText(text);
}

const TIniText& TCachedIniFile::Content(TIniText& aScratch)
{
    return FText;
}

void TCachedIniFile::Store(const std::string& aSection, const std::string& aKey, const std::string& aValue)
{
    // FDirty is only ever set here, not cleared: an earlier change may still be waiting for Flush.
    if (FText.SetValue(aSection, aKey, aValue))
        FDirty = true;
}

void TCachedIniFile::Flush()
{
    std::lock_guard<std::mutex> lock(FLock);
    if (!FDirty)
        return;
    // The whole of FText replaces the file, including whatever others wrote there since it was
    // read. FDirty is cleared afterwards, so when the write throws, a later Flush tries again.
    WriteFile(FText.Text());
    FDirty = false;
}

// --- write-through ---

TWriteThroughIniFile::TWriteThroughIniFile(const std::string& aFileName) : TIniFile(aFileName) {}

const TIniText& TWriteThroughIniFile::Content(TIniText& aScratch)
{
    std::string text;
    ReadIniFileText(FilePath(), text);
    aScratch = TIniText(text);
    return aScratch;
}

void TWriteThroughIniFile::Store(const std::string& aSection, const std::string& aKey, const std::string& aValue)
{
    TIniText text;
    // Reads the file afresh into text just before changing it, so that keys written by others
    // since the last operation are kept.
    Content(text);
    // When SetValue reports no change, the file is not rewritten.
    if (text.SetValue(aSection, aKey, aValue))
        WriteFile(text.Text());
}

}  // namespace sorvik
