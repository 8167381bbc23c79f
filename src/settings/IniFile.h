// The settings file as an object: read and write texts, numbers and flags by
// section and key, in one of two kinds.
//
// - TCachedIniFile reads the file once when it is created; reads and writes
//   then touch only memory until Flush writes the content back.
// - TWriteThroughIniFile reads the file at each read and changes it at each
//   write; Flush has nothing left to do.
//
// The file format is that of TIniText. Every write that reaches the disk
// replaces the whole file, atomically where the folder allows it
// (WriteIniFileText). A file that does not exist
// reads as empty and is created by the first write. The operations of one
// object may be called from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "settings/IniText.h"

namespace sorvik {

class TIniFile {
public:
    explicit TIniFile(const std::string& aFileName);
    virtual ~TIniFile() = default;
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    // The full path of the file.
    const std::string& FilePath() const { return FFilePath; }
    // True for the kind that holds the file in memory until Flush.
    virtual bool Cached() const = 0;

    // A folder that every write to the disk first creates when it is missing
    // (CreateIniFolder): the user's settings folder, which should appear only
    // once there is something to keep in it. Empty, the default: a missing
    // folder fails the write. Set before the object is shared.
    void SetCreateFolder(const std::string& aFolder) { FCreateFolder = aFolder; }

    // The stored text, or aDefault when the key is absent.
    std::string ReadText(const std::string& aSection, const std::string& aKey, const std::string& aDefault);
    // Decimal, or hexadecimal after "$", "0x" or "0X", optionally signed, in
    // the 32-bit range (hexadecimal up to FFFFFFFF, taken as two's complement);
    // an absent key, an empty value or anything else gives aDefault.
    std::int32_t ReadNumber(const std::string& aSection, const std::string& aKey, std::int32_t aDefault);
    // ReadNumber with 1 or 0 as the default; true when not 0.
    bool ReadFlag(const std::string& aSection, const std::string& aKey, bool aDefault);

    // Texts are stored as they stand, on one line: a value with a line break,
    // or a name that could not be read back, raises EIniFileError. Blanks at
    // either end of a value do not survive (reading trims them).
    void WriteText(const std::string& aSection, const std::string& aKey, const std::string& aValue);
    // Decimal text.
    void WriteNumber(const std::string& aSection, const std::string& aKey, std::int32_t aValue);
    // "1" or "0".
    void WriteFlag(const std::string& aSection, const std::string& aKey, bool aValue);

    // Empties aLines, then adds "key=value" for each key of the section in
    // the order of the file.
    void ReadSectionLines(const std::string& aSection, std::vector<std::string>& aLines);

    virtual void Flush() = 0;

protected:
    // The current content, for one read; called with FLock held. A kind that
    // holds no content of its own reads it into aScratch.
    virtual const TIniText& Content(TIniText& aScratch) = 0;
    // Stores one value; called with FLock held, after the names were checked.
    virtual void Store(const std::string& aSection, const std::string& aKey, const std::string& aValue) = 0;
    // Longest value a read gives back.
    virtual std::size_t MaxValue() const { return std::string::npos; }

    // Replaces the file's content by aText (WriteIniFileText), creating the
    // folder of SetCreateFolder first; called with FLock held.
    void WriteFile(const std::string& aText);

    std::mutex FLock;  // one operation of this object at a time; guards what the kinds hold

private:
    const std::string FFilePath;
    std::string FCreateFolder;
};

class TCachedIniFile : public TIniFile {
public:
    // Reads the file; EIniFileError when it exists but cannot be read.
    explicit TCachedIniFile(const std::string& aFileName);
    bool Cached() const override { return true; }
    // Writes the content back when it was changed since it was read or last
    // flushed (so an unchanged file is neither created nor overwritten).
    void Flush() override;

protected:
    const TIniText& Content(TIniText& aScratch) override;
    void Store(const std::string& aSection, const std::string& aKey, const std::string& aValue) override;

private:
    TIniText FText;       // guarded by FLock
    bool FDirty = false;  // guarded by FLock: FText differs from what the file was given
};

class TWriteThroughIniFile : public TIniFile {
public:
    explicit TWriteThroughIniFile(const std::string& aFileName);
    bool Cached() const override { return false; }
    void Flush() override {}

    // Reads give back values of at most this many characters.
    static constexpr std::size_t MaxValueLength = 2047;

protected:
    const TIniText& Content(TIniText& aScratch) override;
    void Store(const std::string& aSection, const std::string& aKey, const std::string& aValue) override;
    std::size_t MaxValue() const override { return MaxValueLength; }
};

// The text as ReadNumber reads it: the number, or aDefault.
std::int32_t IniTextToNumber(const std::string& aText, std::int32_t aDefault);

}  // namespace sorvik
