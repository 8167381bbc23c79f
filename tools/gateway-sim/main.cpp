// sorvik-gateway-sim: the gateway simulator as a program.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

#include "GatewaySim.h"
#include "SorvikVersion.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"

using namespace sorvik;

namespace {

// Printed as it stands by --help. The defaults quoted here are set in TOptions and
// TGatewayState::TConfig, and the option names are matched in main, so a change there has to be
// repeated in this text.
constexpr const char* kUsage = R"(Usage: sorvik-gateway-sim [options]

Serves the gateway's ports on loopback:
  POST /sorvik/services/PPGwPort         ping, send, receive, confirm
  POST /sorvik/services/SimpleSmsGwPort  sendSms
Each account (the baID of a call) has a queue of incoming items. send queues
a delivery report for the sender's account; sendSms answers "ISUC_" and an
id; receive hands out the next item, holding the call for --receive-hold ms
when the queue is empty and then answering an empty container; confirm
removes an item. An item not confirmed within --redeliver-after ms is handed
out again (at least once). A long message's parts are sends of their own,
each reported on by its own delivery report.

Options:
  --bind ADDRESS          address to listen on (default 127.0.0.1)
  --port N                gateway port (default 0: chosen by the system)
  --control-port N        control port (default 0: chosen by the system)
  --tls-cert FILE         serve HTTPS with this certificate (PEM) ...
  --tls-key FILE          ... and this key (PEM)
  --tls-client-ca FILE    demand a client certificate issued by this CA
  --receive-hold MS       hold of an empty receive (default 1000)
  --redeliver-after MS    hand out unconfirmed items again after (default 30000)
  --latency MS            latency added to every call of every account
  --refuse-part N         refuse the Nth part sent (a send whose message has a header), once
  --close-connections     close every connection after its answer
  --port-file FILE        write {"port":N,"control_port":N,"url":"..."} there once listening
  --help                  this text
  --version               print the version and exit

Control interface (JSON over HTTP on the control port):
  POST /enqueue       {"account":"A","kind":"text|binary|report","from":"..","to":"..",
                       "text":"..","data_hex":"..","udh_hex":"..","ref_msg_id":"..","count":N}
  POST /enqueue-parts {"account":"A","kind":"text|binary","from":"..","to":"..","text":"..",
                       "data_hex":"..","udh_hex":"..","reference":N,"order":[3,1,3]}
                      a long message as its parts, each with the concatenation element in
                      its header (texts also multiPart, GSM or UCS-2 as the text needs), in
                      the order given: a part left out is lost, one given twice comes twice
                      (under two ids); no order: every part once, in order; no reference:
                      the next of a counter. Answers {"ids":[..],"parts":N,"reference":N}
  POST /faults        {"account":"A" or "*","latency_ms":N,"faults":[{"kind":K,
                       "operation":"receive","rate":0.05,"delay_ms":N,"skip":N}]}
                      skip: matching calls let through before the fault applies
                      K: reset, timeout (answer after delay_ms), http500 (fault body),
                      fault200, empty, html, not-success
  POST /refuse        {"refuse":true|false}   stop or resume accepting connections
  POST /clear-faults  POST /config {"receive_hold_ms":N,"redeliver_after_ms":N,"refuse_part":N}
  POST /push          {"account":"A","url":"http://HOST:PORT/soap/PushPPGw","retry_ms":N}
                      deliver the account's items by PushPPGw.send to url, in order;
                      an item is removed on a SUCCESS answer and pushed again after
                      retry_ms (default 1000) on anything else; no url: pull only
  GET  /counters      GET /log      POST /reset-counters
                      (counters include push, push_success, push_failed and send_part,
                      the sends whose message had a header; refuse_part counts by it)
The program runs until it receives SIGINT or SIGTERM.
)";

// volatile sig_atomic_t is the type a signal handler may portably write. The handler does no more
// than set it; the stopping itself is left to the loop in main, where locks and I/O are allowed.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int)
{
    gStop = 1;
}

// Returns the exit status so that main can report and leave in one statement. 2 marks a bad
// command line, apart from the 1 of a failed run.
int UsageError(const std::string& aText)
{
    std::fprintf(stderr, "sorvik-gateway-sim: %s\nTry 'sorvik-gateway-sim --help'.\n", aText.c_str());
    return 2;
}

// The fallback of -1 sends text that is not a number into the same range test as a negative one. 0
// and 65535 pass, 65536 does not. aPort is written only on success, so a refused value leaves the
// earlier one in place.
bool ParsePort(const std::string& aText, std::uint16_t& aPort)
{
    const int value = StrToIntDef(aText, -1);
    if (value < 0 || value > 65535)
        return false;
    aPort = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::TGatewaySim::TOptions options;
    std::string portFile;
    std::uint32_t latency = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options without a value have to be handled before the check for a following argument, or
        // they would be refused in last place. Arguments are taken in order, so a bad option ahead
        // of --help is reported instead of the text.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("sorvik-gateway-sim %s\n", SorvikVersion);
            return 0;
        }
        if (arg == "--close-connections") {
            options.CloseConnections = true;
            continue;
        }
        // Reached by a known option in last place, such as a closing "--port", and by an unknown
        // one there; the message covers both.
        if (i + 1 >= argc)
            return UsageError("option '" + arg + "' needs a value or is unknown");
        // Takes the next argument whatever it looks like: "--bind --port" makes "--port" the
        // address. An option given twice keeps its last value.
        const std::string value = argv[++i];
        // Worked out for every option but used only by the numeric ones. Their branches also
        // demand number >= 0, so "--latency abc" matches none of them and ends in the last else,
        // which reports option and value together.
        int number = StrToIntDef(value, -1);
        if (arg == "--bind")
            options.BindAddress = value;
        else if (arg == "--port") {
            if (!ParsePort(value, options.Port))
                return UsageError("bad port '" + value + "'");
        } else if (arg == "--control-port") {
            if (!ParsePort(value, options.ControlPort))
                return UsageError("bad control port '" + value + "'");
        } else if (arg == "--tls-cert")
            options.CertFile = value;
        else if (arg == "--tls-key")
            options.KeyFile = value;
        else if (arg == "--tls-client-ca")
            options.ClientCaFile = value;
        else if (arg == "--receive-hold" && number >= 0)
            options.Config.ReceiveHold = std::chrono::milliseconds(number);
        else if (arg == "--redeliver-after" && number >= 0)
            options.Config.RedeliverAfter = std::chrono::milliseconds(number);
        else if (arg == "--latency" && number >= 0)
            latency = static_cast<std::uint32_t>(number);
        else if (arg == "--refuse-part" && number >= 0)
            options.Config.RefusePart = static_cast<std::uint64_t>(number);
        else if (arg == "--port-file")
            portFile = value;
        else
            return UsageError("bad option or value: '" + arg + " " + value + "'");
    }
    // The two tests differ exactly when one file is given without the other. Neither means HTTP,
    // both mean HTTPS.
    if (options.CertFile.empty() != options.KeyFile.empty())
        return UsageError("--tls-cert and --tls-key go together");

    try {
        sim::TGatewaySim simulator(options);
        // Stored before Start so that the first call already has it. Being the "*" entry, it
        // serves accounts without settings of their own; once an account gets its own, their
        // LatencyMs counts instead, even when it is 0.
        if (latency) {
            sim::TAccountSettings settings;
            settings.LatencyMs = latency;
            simulator.State().SetAccountSettings("*", settings);
        }
        simulator.Start();
        // Built after Start because a port given as 0 gets its number only when the listener is
        // bound.
        const std::string info = "{\"port\":" + std::to_string(simulator.Port()) +
                                 ",\"control_port\":" + std::to_string(simulator.ControlPort()) + ",\"url\":\"" +
                                 simulator.BaseURL() + "\"}";
        if (!portFile.empty()) {
            // Written under another name and then renamed, so a script polling for the port file
            // finds either no new file or a complete one. The name differs only in its ending,
            // which keeps both in one directory, as rename needs them on one file system.
            const std::string temporary = portFile + ".tmp";
            {
                // The block ends the stream's life, which flushes and closes the file before it is
                // renamed.
                std::ofstream out(temporary, std::ios::trunc);
                out << info << "\n";
                if (!out)
                    throw Exception("cannot write " + temporary);
            }
            if (std::rename(temporary.c_str(), portFile.c_str()) != 0)
                throw Exception("cannot write " + portFile);
        }
        // Comes after the port file, so whoever reads this line can count on the file being there.
        std::printf("%s\n", info.c_str());
        // Output to a pipe or file is buffered in full, and the program now runs on without
        // printing; unflushed, the line would not reach a waiting reader until exit.
        std::fflush(stdout);
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
        while (!gStop)
            ::usleep(100 * 1000);  // a signal between test and sleep costs 100 ms at most
        // Called inside the try block, so that an exception from stopping is reported and gives
        // status 1 like one from starting.
        simulator.Stop();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "sorvik-gateway-sim: %s\n", E.what());
        return 1;
    }
    return 0;
}
