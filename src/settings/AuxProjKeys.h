// Every section and key of the settings file, with the defaults the
// application reads them with.
#pragma once

#include <cstdint>

namespace sorvik::ini {

// The three sections.
inline constexpr const char* SectionClient = "VM_WS-Client";  // the application's own settings
inline constexpr const char* SectionParams = "VM_WS";         // copied whole into the client's Params
inline constexpr const char* SectionSave = "VM_WS-Save";      // the main window's saved fields

// Section "VM_WS-Client".
namespace client {
inline constexpr const char* LogFile = "LogFile";                         // general log file; "NUL": none
inline constexpr const char* HttpLogFile = "HttpLogFile";                 // HTTP log file; "NUL": none
inline constexpr const char* LogFileMaxSize = "LogFile.MaxSize";          // bytes, both logs; 0: no limit
inline constexpr const char* LogFileRotateCount = "LogFile.RotateCount";  // kept to its low 16 bits
inline constexpr const char* ReconnectTimeout = "ReconnectTimeout";       // seconds
inline constexpr const char* InquireLinkTimeout = "InquireLinkTimeout";   // seconds; only shown and kept
inline constexpr const char* ReceiverTimeout = "ReceiverTimeout";         // seconds
inline constexpr const char* StoreFile = "StoreFile";  // message store; "NUL": none; default: see DefaultStoreFile
inline constexpr const char* StoreSync = "StoreSync";  // "normal" or "full"
inline constexpr const char* StoreKeepDays = "StoreKeepDays";          // days of history kept; 0: all
inline constexpr const char* StoreLeaseSeconds = "StoreLeaseSeconds";  // a shared store's claims; see TStoreSettings
inline constexpr const char* StoreInstance = "StoreInstance";          // this instance's name in a shared store
inline constexpr const char* MaxParts = "MaxParts";          // the most SMS one message is sent as, 1 to MaxPartsMax
inline constexpr const char* PartsTimeout = "PartsTimeout";  // seconds an incomplete long message waits; 0: for ever

inline constexpr const char* NoLogFile = "NUL";  // default of both log files: no file
inline constexpr std::int32_t ReconnectTimeoutDefault = 60;
inline constexpr std::int32_t InquireLinkTimeoutDefault = 60;
inline constexpr std::int32_t ReceiverTimeoutDefault = 15;
inline constexpr const char* NoStoreFile = "NUL";
inline constexpr const char* StoreSyncNormal = "normal";
inline constexpr const char* StoreSyncFull = "full";
inline constexpr const char* StoreFileExtension = ".db";
inline constexpr std::int32_t StoreKeepDaysDefault = 90;
inline constexpr std::int32_t StoreKeepDaysMax = 100 * 366;
inline constexpr std::int32_t StoreLeaseSecondsDefault = 30;
inline constexpr std::int32_t StoreLeaseSecondsMax = 3600;
inline constexpr std::size_t StoreInstanceMax = 63;
inline constexpr std::int32_t MaxPartsDefault = 10;
inline constexpr std::int32_t MaxPartsMax = 255;  // what the concatenation element can number
inline constexpr std::int32_t PartsTimeoutDefault = 600;
inline constexpr std::int32_t PartsTimeoutMax = 30 * 24 * 3600;
}  // namespace client

// Section "VM_WS": the client's parameters. Any key standing in the section
// reaches the client; these are the ones the settings dialog edits or the
// client knows. Their defaults belong to the client.
namespace params {
inline constexpr const char* BA_ID = "BA_ID";
inline constexpr const char* RECEIVE_MODE = "RECEIVE_MODE";  // 0 none, 1 pull, 2 push
inline constexpr const char* PULL_RECEIVE_TIMEOUT = "PULL_RECEIVE_TIMEOUT";
inline constexpr const char* PULL_REQUEST_TIMEOUT = "PULL_REQUEST_TIMEOUT";
inline constexpr const char* PULL_SSL_METHOD = "PULL_SSL_METHOD";  // 0 to 4
inline constexpr const char* PULL_SSL_CRT = "PULL_SSL_CRT";
inline constexpr const char* PULL_SSL_KEY = "PULL_SSL_KEY";
inline constexpr const char* PULL_SSL_ROOT_CRT = "PULL_SSL_ROOT_CRT";
inline constexpr const char* PULL_SSL_VERIFY_MODE = "PULL_SSL_VERIFY_MODE";  // 0 none, 1 verify-peer
inline constexpr const char* PULL_SSL_VERIFY_DEPTH = "PULL_SSL_VERIFY_DEPTH";
inline constexpr const char* PULL_SESSION_MAX = "PULL_SESSION_MAX";
inline constexpr const char* PULL_SESSION_START_LIMIT = "PULL_SESSION_START_LIMIT";
inline constexpr const char* PULL_SESSION_TIMESLOT = "PULL_SESSION_TIMESLOT";
inline constexpr const char* PUSH_PORT = "PUSH_PORT";
inline constexpr const char* PUSH_TARGET_NAMESPACE = "PUSH_TARGET_NAMESPACE";
// The gateway's scheme, host and port; empty: the operator's address.
inline constexpr const char* GATEWAY_URL = "GATEWAY_URL";
// PULL_SESSION_TIMESLOT and PULL_SESSION_START_LIMIT followed by this and a
// receiver number 1, 2, ... override the value for that one receiver.
inline constexpr const char* ReceiverSuffix = "_";
}  // namespace params

// Section "VM_WS-Save": the main window's fields, all read with an empty,
// false or 0 default except Mass.
namespace save {
inline constexpr const char* MSISDN = "MSISDN";
inline constexpr const char* Suffix = "Suffix";
inline constexpr const char* Binary = "Binary";
inline constexpr const char* UDHI = "UDHI";
inline constexpr const char* DisplayImmediately = "DisplayImmediately";
inline constexpr const char* Message = "Message";              // upper-case hexadecimal, two digits a byte
inline constexpr const char* ReportRequest = "ReportRequest";  // item index
inline constexpr const char* VPHours = "VP.Hours";             // item index, not hours
inline constexpr const char* Priority = "Priority";            // item index
inline constexpr const char* Billing = "Billing";
inline constexpr const char* PID = "PID";  // 0 to 255
inline constexpr const char* AutoReplyEnebled = "AutoReply.Enebled";
inline constexpr const char* AutoReplyKeyWord = "AutoReply.KeyWord";
inline constexpr const char* AutoReplyReplyText = "AutoReply.ReplyText";
inline constexpr const char* Mass = "Mass";  // 1 to 999

inline constexpr std::int32_t MassDefault = 1;
}  // namespace save

}  // namespace sorvik::ini
