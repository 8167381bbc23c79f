// Helpers for hexadecimal text, byte strings on streams and log time stamps.
#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

namespace sorvik {

using TDateTime = std::chrono::system_clock::time_point;

// The integer in aText, or aDefault when it is empty, malformed or outside
// 32 bits. Leading blanks and a sign are allowed; "$1F" and "0x1F" are
// hexadecimal, as in the settings files the program has always read.
int StrToIntDef(const std::string& aText, int aDefault);
// The same, raising EConvertError "'%s' is not a valid integer value".
int StrToInt(const std::string& aText);

// Each byte as two upper-case hexadecimal digits, no separators.
std::string StrToHex(const std::string& aData);
// Pairs of hexadecimal digits (either case) to bytes; an odd last digit is a
// byte of its own. Any other character raises EConvertError.
std::string HexToStr(const std::string& aHex);
// The value of one hexadecimal digit (either case), or -1 for any other
// character.
int HexDigitValue(char aChar);

// The bytes from the stream's position to its end.
void ReadStreamString(std::istream& aStream, std::string& aResult);
// Exactly aCount bytes, or EReadError.
void ReadStreamBuffer(std::istream& aStream, std::size_t aCount, std::string& aResult);
void WriteStreamString(const std::string& aData, std::ostream& aStream);

// The locale's short date pattern, in the d/m/y letters of FormatDateTime.
// Taken from the C library's locale at first use; settable for tests.
std::string ShortDateFormat();
void SetShortDateFormat(const std::string& aPattern);

// Formats local time by a pattern of d, dd, m, mm, yy, yyyy, h, hh, n, nn,
// s, ss, z, zzz; text in double or single quotes and other characters are
// copied as they stand.
std::string FormatDateTime(const std::string& aPattern, TDateTime aTime);
// The short date, a blank, then hh:nn:ss.zzz.
std::string FormatLogStamp(TDateTime aTime);
// The same stamp appended to aOut.
void AppendLogStamp(std::string& aOut, TDateTime aTime);

}  // namespace sorvik
