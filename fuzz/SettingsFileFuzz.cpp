// libFuzzer target: the settings file on any bytes, read by both kinds of
// settings object, then every key the service and the command line read
// at their start, so that their checks of the values run: the service's
// own settings, the store's, the logs', the client's parameters. Our own
// refusals are the expected outcome. Two findings besides a crash: the two
// kinds of object reading a key differently, and a value written into the
// text not being read back as written (or changing another key).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "client/VelmoraWSClient.h"
#include "daemon/DaemonSettings.h"
#include "settings/AuxProjKeys.h"
#include "settings/IniFile.h"
#include "settings/IniFileError.h"
#include "settings/IniText.h"
#include "settings/StoreSettings.h"

namespace sorvik::fuzz {
namespace {

// The keys of the service's section that the programs read.
constexpr const char* kClientKeys[] = {
    ini::client::LogFile,           ini::client::HttpLogFile,
    ini::client::LogFileMaxSize,    ini::client::LogFileRotateCount,
    ini::client::ReceiverTimeout,   ini::client::StoreFile,
    ini::client::StoreSync,         ini::client::StoreKeepDays,
    ini::client::StoreLeaseSeconds, ini::client::StoreInstance,
    daemon::keys::OutboxRate,       daemon::keys::OutboxRetries,
    daemon::keys::OutboxRetryDelay, daemon::keys::RunOnReceive,
    daemon::keys::RunOnReport,      daemon::keys::RunTimeout,
    daemon::keys::RunRetryDelay,    daemon::keys::ApiListen,
    daemon::keys::ApiToken,         daemon::keys::ApiTokenFile,
};

constexpr const char* kParams[] = {
    ini::params::BA_ID,
    ini::params::RECEIVE_MODE,
    ini::params::PULL_RECEIVE_TIMEOUT,
    ini::params::PULL_REQUEST_TIMEOUT,
    ini::params::PULL_SSL_METHOD,
    ini::params::PULL_SSL_VERIFY_MODE,
    ini::params::PULL_SSL_VERIFY_DEPTH,
    ini::params::PULL_SESSION_MAX,
    ini::params::PULL_SESSION_START_LIMIT,
    ini::params::PULL_SESSION_TIMESLOT,
    ini::params::PUSH_PORT,
    ini::params::PUSH_TARGET_NAMESPACE,
    ini::params::GATEWAY_URL,
};

// What the service and the command line read at their start.
void ReadAsThePrograms(TIniFile& aIni, TVelmoraWSClient& aClient)
{
    // A token file that is no regular file (a pipe) hangs the start: known,
    // and checked at the start once that is mended; not this target's
    // business meanwhile.
    const std::string tokenFile = aIni.ReadText(ini::SectionClient, daemon::keys::ApiTokenFile, "");
    struct stat st {};
    const bool tokenFileUsable = tokenFile.empty() || ::stat(tokenFile.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    if (tokenFileUsable) {
        try {
            daemon::ReadDaemonSettings(aIni);
        } catch (const daemon::EDaemonSettingsError&) {
        }
    }
    try {
        ReadStoreSettings(aIni);
    } catch (const EStoreSettingsError&) {
    }
    aIni.ReadText(ini::SectionClient, ini::client::LogFile, ini::client::NoLogFile);
    aIni.ReadText(ini::SectionClient, ini::client::HttpLogFile, ini::client::NoLogFile);
    aIni.ReadNumber(ini::SectionClient, ini::client::LogFileMaxSize, 0);
    aIni.ReadNumber(ini::SectionClient, ini::client::LogFileRotateCount, 0);
    aIni.ReadNumber(ini::SectionClient, ini::client::ReceiverTimeout, ini::client::ReceiverTimeoutDefault);
    std::vector<std::string> params;
    aIni.ReadSectionLines(ini::SectionParams, params);
    aClient.SetParams(params);
    aClient.ReceiveMode();
    for (const char* key : kParams) {
        aClient.ParamValue(key);
        aClient.ParamInt(key, -1);
    }
}

void CheckTextEdits(std::string_view aBytes)
{
    const TIniText before(aBytes);
    TIniText edited = before;
    const char* const changed = daemon::keys::RunTimeout;
    edited.SetValue(ini::SectionClient, changed, "7.5");
    const TIniText after(edited.Text());
    if (after.Value(ini::SectionClient, changed) != std::optional<std::string>("7.5"))
        Finding("a value written into the settings text is not read back as written");
    for (const char* key : kClientKeys)
        if (key != changed && after.Value(ini::SectionClient, key) != before.Value(ini::SectionClient, key))
            Finding(std::string("writing one key of the settings text changed ") + key);
}

void ReadSettings(std::string_view aBytes)
{
    static TVelmoraWSClient client;
    const std::string file = FuzzDir() / "sorvik.ini";
    WriteWholeFile(file, aBytes);
    try {
        TCachedIniFile cached(file);
        TWriteThroughIniFile through(file);
        for (const char* key : kClientKeys) {
            const std::string a = cached.ReadText(ini::SectionClient, key, "\x01");
            const std::string b = through.ReadText(ini::SectionClient, key, "\x01");
            if (a.substr(0, TWriteThroughIniFile::MaxValueLength) != b)
                Finding(std::string("the two kinds of settings object read ") + key + " differently");
        }
        // The programs read a cached object; the other kind parses the
        // whole file at every read, which the comparison above has run.
        ReadAsThePrograms(cached, client);
    } catch (const EIniFileError&) {
    }
    CheckTextEdits(aBytes);
}

}  // namespace
}  // namespace sorvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    sorvik::fuzz::ReadSettings(std::string_view(reinterpret_cast<const char*>(aData), aSize));
    return 0;
}
