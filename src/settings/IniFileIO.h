// Reading a settings file whole, and replacing it whole, atomically wherever
// the folder allows it.
#pragma once

#include <cstddef>
#include <string>

namespace sorvik {

// The largest settings file read or written. Settings are a few lines; a
// file far beyond that is a wrong name, not settings.
inline constexpr std::size_t MaxIniFileSize = 1024 * 1024;

// The whole content of the file into aText. False (aText empty) when the file
// does not exist, its folder included. What is not a regular file (a device,
// a pipe, a folder) or is larger than MaxIniFileSize is refused without being
// read, and without waiting on a pipe. Every failure raises EIniFileError
// naming the file.
bool ReadIniFileText(const std::string& aPath, std::string& aText);

// Replaces the file's content by aText. Where the folder allows it, the text
// goes into a new file beside it, is flushed to the disk and then renamed
// over the old file, so that a crash or a full disk leaves either the old or
// the new content; the new file gets the old one's owner and permission bits.
// Where it does not (a file its user may write in a folder they may not, a
// file mounted on its own, another user's file in a shared folder) or where
// the file has further names (hard links), the file is rewritten in place
// and flushed instead. A file that does not exist is created, with mode
// 0600 whatever the umask (settings may hold a password); a symbolic link
// keeps pointing at the file it named. A refusal of the file system, a
// target that is not a regular file and a text larger than MaxIniFileSize
// raise EIniFileError naming the file.
void WriteIniFileText(const std::string& aPath, const std::string& aText);

// Makes sure the folder aFolder exists before the settings file aPath is
// written into it: the folder and any missing parent are created with mode
// 0700 (less the umask: 0700 under the usual 022), as the user's own
// settings folders are; an existing folder, or a symbolic link to one, is
// left as it is. Something in the way that is no folder, or a refusal of
// the file system, raises EIniFileError naming the file aPath.
void CreateIniFolder(const std::string& aFolder, const std::string& aPath);

}  // namespace sorvik
