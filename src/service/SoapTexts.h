// The texts of the SOAP layer's errors, spelled exactly as peers and users
// have always seen them (odd spellings and the double blanks included).
// FormatText fills their placeholders.
#pragma once

namespace sorvik {

// Differs from SMultipleBodiesResponse only in the case of one letter. Merging the two would
// change a text that peers see.
inline constexpr const char* SInvalidSoapResponse = "Invalid SOAP Response";
inline constexpr const char* SInvalidSoapRequest = "Invalid SOAP request";
// Takes four values in order: the expected pair, then the found pair.
inline constexpr const char* SDocumentElementExpected = "DocumentElement %s:%s expected, %s:%s found";
inline constexpr const char* SMultipleBodiesResponse = "Invalid SOAP response";
inline constexpr const char* SMultipleBodiesRequest = "Multiple body elements not supported";
inline constexpr const char* SMustUnderstand =
    "Soap header %s with attribute 'mustUnderstand' set to true was not handled";
inline constexpr const char* SNoResultElement = "SOAP Response Packet: result element expected, received \"%s\"";
// The method comes first and the interface second; swapped values would still format, but mislead.
inline constexpr const char* SNoMethod = "No method named '%s' is supported by interface '%s'";
inline constexpr const char* SNoInterfaceForAction = "No interface  registered for soap action '%s'";
inline constexpr const char* SNoInterfaceForURL = "No interface  registered for URL '%s'";
inline constexpr const char* SUnsupportedEncodingStyle = "Unsupported SOAP encodingStyle %s";
inline constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
// CheckRegistered fills this with the class's Name alone, so classes of one name in two namespaces
// give the same text.
inline constexpr const char* STypeNotRegistered = "Remotable Type %s not registered";
inline constexpr const char* SBadUDHFormat = "Bad UDH format";

// Texts of our own for what the classic texts do not cover.
inline constexpr const char* SInvalidBoolean = "'%s' is not a valid boolean value";
inline constexpr const char* SInvalidDateTime = "'%s' is not a valid date and time";
inline constexpr const char* SXmlParseError = "XML parse error at line %d: %s";
inline constexpr const char* SXmlDoctypeRefused = "XML document type declarations are not accepted";
inline constexpr const char* SXmlTooLarge = "XML document larger than %d bytes refused";
inline constexpr const char* SXmlTooDeep = "XML element nesting deeper than %d levels refused";
inline constexpr const char* SXmlInvalidChar = "Character #%d cannot be written in XML";
// Takes three values in order: what the text belongs to, the byte, then its offset.
inline constexpr const char* SXmlInvalidUtf8 = "The text of %s is not valid UTF-8 (byte #%d at offset %d)";
inline constexpr const char* SHrefUnresolved = "Reference '%s' names no element of the message";
// With two elements under one id, an href to it would have no single target.
inline constexpr const char* SHrefDuplicateId = "Element id '%s' appears more than once";
// Following such a reference would never end, whether an element names itself or two name each
// other.
inline constexpr const char* SHrefCycle = "Reference '%s' refers to itself";
// ReadObject returns a unique_ptr, so an object has one owner and a second reference could not
// share it.
inline constexpr const char* SHrefSharedObject = "Object '%s' is referenced more than once";
inline constexpr const char* SNoTransport = "No SOAP transport available";

}  // namespace sorvik
