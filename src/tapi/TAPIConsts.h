// The user-visible texts of the telephony line subsystem.
#pragma once

#include <cstdint>

namespace sorvik {

// Failures with neither a system text nor a row below; "%x" is the mapped
// code in upper-case hexadecimal without leading zeros.
inline constexpr const char* STAPIError = "TAPI error: %x";
// Raised by the constructor of TTAPILineScope when another scope is still alive. The check comes
// before the pointer is set, so the first line stays in place and keeps getting its callbacks;
// only the new, never published line is destroyed. Once the first scope has ended, a new one can
// be made without this error.
inline constexpr const char* STAPILineExists = "The process-wide TAPI line already exists";

// Ties the low byte of a line error to its text. TAPIErrorText walks the rows from the start and
// returns the first whose code is equal, so a code must not occur twice: the second row would
// never be reached. For 0x80000005 it compares 0x05 and stops at the fourth row,
// LINEERR_CALLUNAVAIL. A code between two rows matches none and gives an empty text, which sends
// TAPICheck on to STAPIError.
struct TTAPILineErrorText {
    // One byte is enough because TAPIErrorText turns away results outside 0x80000001 to 0x800000FF
    // before it narrows them. Code 0 therefore cannot be looked up, and a row with it would have
    // no effect. Phone errors do not reach the table either, since their values lie above that
    // range.
    std::uint8_t Code;  // the line error is 0x80000000 plus this
    // The whole message, prefix included, returned as it stands and not passed through FormatText,
    // so a placeholder in it would be shown literally. It must not be null, because a std::string
    // is built from it, nor empty, because TAPICheck takes an empty text to mean that the error
    // has no name. The literals last as long as the program, so the table owns nothing.
    const char* Text;
};

// One row per line error the telephony API names, in code order. The codes
// 0x04, 0x0E, 0x20, 0x31 and 0x39 have never had a name and have no row.
inline constexpr TTAPILineErrorText STAPILineErrorTexts[] = {
    {0x01, "TAPI error: LINEERR_ALLOCATED"},
    {0x02, "TAPI error: LINEERR_BADDEVICEID"},
    {0x03, "TAPI error: LINEERR_BEARERMODEUNAVAIL"},
    {0x05, "TAPI error: LINEERR_CALLUNAVAIL"},
    {0x06, "TAPI error: LINEERR_COMPLETIONOVERRUN"},
    {0x07, "TAPI error: LINEERR_CONFERENCEFULL"},
    {0x08, "TAPI error: LINEERR_DIALBILLING"},
    {0x09, "TAPI error: LINEERR_DIALDIALTONE"},
    {0x0A, "TAPI error: LINEERR_DIALPROMPT"},
    {0x0B, "TAPI error: LINEERR_DIALQUIET"},
    {0x0C, "TAPI error: LINEERR_INCOMPATIBLEAPIVERSION"},
    {0x0D, "TAPI error: LINEERR_INCOMPATIBLEEXTVERSION"},
    {0x0F, "TAPI error: LINEERR_INUSE"},
    {0x10, "TAPI error: LINEERR_INVALADDRESS"},
    {0x11, "TAPI error: LINEERR_INVALADDRESSID"},
    {0x12, "TAPI error: LINEERR_INVALADDRESSMODE"},
    {0x13, "TAPI error: LINEERR_INVALADDRESSSTATE"},
    {0x14, "TAPI error: LINEERR_INVALAPPHANDLE"},
    {0x15, "TAPI error: LINEERR_INVALAPPNAME"},
    {0x16, "TAPI error: LINEERR_INVALBEARERMODE"},
    {0x17, "TAPI error: LINEERR_INVALCALLCOMPLMODE"},
    {0x18, "TAPI error: LINEERR_INVALCALLHANDLE"},
    {0x19, "TAPI error: LINEERR_INVALCALLPARAMS"},
    {0x1A, "TAPI error: LINEERR_INVALCALLPRIVILEGE"},
    {0x1B, "TAPI error: LINEERR_INVALCALLSELECT"},
    {0x1C, "TAPI error: LINEERR_INVALCALLSTATE"},
    {0x1D, "TAPI error: LINEERR_INVALCALLSTATELIST"},
    {0x1E, "TAPI error: LINEERR_INVALCARD"},
    {0x1F, "TAPI error: LINEERR_INVALCOMPLETIONID"},
    {0x21, "TAPI error: LINEERR_INVALCONSULTCALLHANDLE"},
    {0x22, "TAPI error: LINEERR_INVALCOUNTRYCODE"},
    {0x23, "TAPI error: LINEERR_INVALDEVICECLASS"},
    {0x24, "TAPI error: LINEERR_INVALDEVICEHANDLE"},
    {0x25, "TAPI error: LINEERR_INVALDIALPARAMS"},
    {0x26, "TAPI error: LINEERR_INVALDIGITLIST"},
    {0x27, "TAPI error: LINEERR_INVALDIGITMODE"},
    {0x28, "TAPI error: LINEERR_INVALDIGITS"},
    {0x29, "TAPI error: LINEERR_INVALEXTVERSION"},
    {0x2A, "TAPI error: LINEERR_INVALGROUPID"},
    {0x2B, "TAPI error: LINEERR_INVALLINEHANDLE"},
    {0x2C, "TAPI error: LINEERR_INVALLINESTATE"},
    {0x2D, "TAPI error: LINEERR_INVALLOCATION"},
    {0x2E, "TAPI error: LINEERR_INVALMEDIALIST"},
    {0x2F, "TAPI error: LINEERR_INVALMEDIAMODE"},
    {0x30, "TAPI error: LINEERR_INVALMESSAGEID"},
    {0x32, "TAPI error: LINEERR_INVALPARAM"},
    {0x33, "TAPI error: LINEERR_INVALPARKID"},
    {0x34, "TAPI error: LINEERR_INVALPARKMODE"},
    {0x35, "TAPI error: LINEERR_INVALPOINTER"},
    {0x36, "TAPI error: LINEERR_INVALPRIVSELECT"},
    {0x37, "TAPI error: LINEERR_INVALRATE"},
    {0x38, "TAPI error: LINEERR_INVALREQUESTMODE"},
    {0x3A, "TAPI error: LINEERR_INVALTERMINALMODE"},
    {0x3B, "TAPI error: LINEERR_INVALTIMEOUT"},
    {0x3C, "TAPI error: LINEERR_INVALTONE"},
    {0x3D, "TAPI error: LINEERR_INVALTONELIST"},
    {0x3E, "TAPI error: LINEERR_INVALTONEMODE"},
    {0x3F, "TAPI error: LINEERR_INVALTRANSFERMODE"},
    {0x40, "TAPI error: LINEERR_LINEMAPPERFAILED"},
    {0x41, "TAPI error: LINEERR_NOCONFERENCE"},
    {0x42, "TAPI error: LINEERR_NODEVICE"},
    {0x43, "TAPI error: LINEERR_NODRIVER"},
    {0x44, "TAPI error: LINEERR_NOMEM"},
    {0x45, "TAPI error: LINEERR_NOREQUEST"},
    {0x46, "TAPI error: LINEERR_NOTOWNER"},
    {0x47, "TAPI error: LINEERR_NOTREGISTERED"},
    {0x48, "TAPI error: LINEERR_OPERATIONFAILED"},
    {0x49, "TAPI error: LINEERR_OPERATIONUNAVAIL"},
    {0x4A, "TAPI error: LINEERR_RATEUNAVAIL"},
    {0x4B, "TAPI error: LINEERR_RESOURCEUNAVAIL"},
    {0x4C, "TAPI error: LINEERR_REQUESTOVERRUN"},
    {0x4D, "TAPI error: LINEERR_STRUCTURETOOSMALL"},
    {0x4E, "TAPI error: LINEERR_TARGETNOTFOUND"},
    {0x4F, "TAPI error: LINEERR_TARGETSELF"},
    {0x50, "TAPI error: LINEERR_UNINITIALIZED"},
    {0x51, "TAPI error: LINEERR_USERUSERINFOTOOBIG"},
    {0x52, "TAPI error: LINEERR_REINIT"},
    {0x53, "TAPI error: LINEERR_ADDRESSBLOCKED"},
    {0x54, "TAPI error: LINEERR_BILLINGREJECTED"},
    {0x55, "TAPI error: LINEERR_INVALFEATURE"},
    {0x56, "TAPI error: LINEERR_NOMULTIPLEINSTANCE"},
    {0x57, "TAPI error: LINEERR_INVALAGENTID"},
    {0x58, "TAPI error: LINEERR_INVALAGENTGROUP"},
    {0x59, "TAPI error: LINEERR_INVALPASSWORD"},
    {0x5A, "TAPI error: LINEERR_INVALAGENTSTATE"},
    {0x5B, "TAPI error: LINEERR_INVALAGENTACTIVITY"},
    {0x5C, "TAPI error: LINEERR_DIALVOICEDETECT"},
};

}  // namespace sorvik
