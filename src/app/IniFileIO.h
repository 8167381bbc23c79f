// Reading a settings file whole, and replacing it whole without ever leaving
// a half-written file behind.
#pragma once

#include <string>

namespace sorvik {

// The whole content of the file into aText. False (aText empty) when the file
// does not exist, its folder included; any other failure raises
// EIniFileError naming the file.
bool ReadIniFileText(const std::string& aPath, std::string& aText);

// Replaces the file's content by aText: the text goes into a new file beside
// it, is flushed to the disk and then renamed over the old file, so that a
// crash or a full disk leaves either the old or the new content. A file
// that does not exist is created; an existing one keeps its permission bits,
// and a symbolic link keeps pointing at the file it named. A refusal of the
// file system raises EIniFileError naming the file, and the old file stays
// as it was.
void WriteIniFileText(const std::string& aPath, const std::string& aText);

}  // namespace sorvik
