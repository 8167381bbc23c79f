// Figures of the desktop application, on the offscreen platform:
//   app.startup, app.startup_floor, app.startup_ratio (medians of alternating
//     blocks): process start until the main window is shown, against a
//     minimal Qt Widgets program that shows an empty window;
//   app.mass_send_worst_stall: the worst lateness of a 10 ms main-thread
//     timer while the window submits Mass 999, the simulator adding 5 ms a call;
//   app.flood_worst_stall: the same while 10,000 received messages are
//     processed and shown (pull mode, 8 receivers), and
//     app.flood_view_ends_with_last_lines: 1 when the general log view then
//     ends with the last 100 lines of the general log file;
//   app.connect_stall_store_400k: the worst lateness of the same timer while
//     Connect opens a message store of 400,000 rows (a tenth of them past
//     the retention, so that the open purges) and pings the gateway;
//   app.history_refresh_stall: the same while the History tab reads the
//     newest rows of that store and shows them;
//   app.idle_stall_floor: the worst lateness of the same timer with the
//     event loop idle as long as the connect took, in the same run: what the
//     machine's own load costs any figure of this kind.
//
// Run without arguments. The start-up is measured on this same program
// started again with --startup-app or --startup-floor, which prints the
// monotonic clock when its window is shown and ends. The gateway simulator
// runs as a process of its own beside this one, at a lower priority: the
// gateway is another machine, and its work is not the window's.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../BenchSupport.h"
#include "app/HistoryPage.h"
#include "app/dm_Sorvik.h"
#include "app/fm_Sorvik.h"
#include "client/VelmoraWSClient.h"
#include "connect/LogTerm.h"
#include "connect/Terminal.h"
#include "settings/AuxProj.h"
#include "settings/CmdLine.h"
#include "store/sqlite/SqliteMessageStore.h"

extern char** environ;

namespace {

using namespace sorvik;
using namespace sorvik::bench;

std::int64_t MonotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

// Prints the clock once the event loop runs with the window shown, then quits.
void ReportWhenShown()
{
    QTimer::singleShot(0, [] {
        std::printf("%lld\n", static_cast<long long>(MonotonicNs()));
        std::fflush(stdout);
        QCoreApplication::quit();
    });
}

int StartupApp(int argc, char** argv)
{
    InitCmdLine(argc, argv);
    TAuxProjScope settings;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(SAppTitle));
    TSorvikDM dm;
    TSorvikForm form(dm);
    form.show();
    ReportWhenShown();
    return QApplication::exec();
}

int StartupFloor(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.show();
    ReportWhenShown();
    return QApplication::exec();
}

// Seconds from spawning this program in aMode until it reports its window shown.
double TimeStartup(const std::string& aSelf, const std::string& aMode, const std::string& aIni)
{
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string iniSwitch = "-I:" + aIni;
    std::vector<char*> args = {const_cast<char*>(aSelf.c_str()), const_cast<char*>(aMode.c_str()),
                               const_cast<char*>(iniSwitch.c_str()), nullptr};
    pid_t pid = 0;
    const std::int64_t start = MonotonicNs();
    const int rc = posix_spawn(&pid, aSelf.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0)
        throw std::runtime_error("spawn failed");
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
        throw std::runtime_error("the start-up run " + aMode + " failed");
    return static_cast<double>(std::stoll(text) - start) / 1e9;
}

// The worst lateness of a 10 ms timer on the main thread, in milliseconds:
// the longest gap between two turns of its event loop, less the 10 ms,
// from the start of aWork until aDone and one turn of the timer after
// that. aWork runs as an event of that loop, as a click does, so that work
// done inside the click counts as much as work it leaves to later events:
// the turn after the click ends the gap it made, however soon aDone holds.
double WorstStall(const std::function<void()>& aWork, const std::function<bool()>& aDone)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    auto last = TClock::now();
    double worst = 0;
    int turns = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const auto now = TClock::now();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count() - 10.0);
        last = now;
        ++turns;
    });
    bool worked = false;
    QTimer::singleShot(0, [&] {
        aWork();
        worked = true;
    });
    timer.start();
    last = TClock::now();
    // Waits for events as the application's event loop does (the timer
    // wakes it every 10 ms to look at aDone). processEvents with a time
    // limit drops WaitForMoreEvents and spins, and a main thread that burns
    // a processor only waiting is made to wait for it longer by the
    // scheduler, which the figure would then count as stalls of the window.
    std::optional<int> turnsWhenDone;
    for (;;) {
        if (!turnsWhenDone && worked && aDone())
            turnsWhenDone = turns;
        if (turnsWhenDone && turns > *turnsWhenDone)
            return worst;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

// The gateway simulator as a separate process, niced, driven through its
// control interface.
class TSimProcess {
public:
    explicit TSimProcess(const std::string& aProgram)
    {
        FPortFile = FDir.filePath("sim.json").toStdString();
        FPid = ::fork();
        if (FPid == 0) {
            (void)::setpriority(PRIO_PROCESS, 0, 5);
            // Its own lines (the port file's text) are not figures.
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0)
                ::dup2(null, STDOUT_FILENO);
            ::execl(aProgram.c_str(), aProgram.c_str(), "--port-file", FPortFile.c_str(), "--receive-hold", "100",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (FPid < 0)
            throw std::runtime_error("fork failed");
        const auto deadline = TClock::now() + std::chrono::seconds(10);
        std::string text;
        while (text.find('}') == std::string::npos) {
            if (TClock::now() > deadline)
                throw std::runtime_error("the simulator did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::ifstream in(FPortFile);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        FUrl = Field(text, "url");
        FControl = "http://127.0.0.1:" + Field(text, "control_port");
    }
    ~TSimProcess()
    {
        ::kill(FPid, SIGTERM);
        int status = 0;
        ::waitpid(FPid, &status, 0);
    }
    TSimProcess(const TSimProcess&) = delete;
    TSimProcess& operator=(const TSimProcess&) = delete;

    const std::string& Url() const { return FUrl; }
    // Posts aJson to a control path; the answer's body.
    std::string Control(const std::string& aPath, const std::string& aJson = "{}") const
    {
        CURL* curl = curl_easy_init();
        std::string answer;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, (FControl + aPath).c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (aPath != "/counters")
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, aJson.c_str());
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* aData, size_t aSize, size_t aCount, void* aOut) {
                static_cast<std::string*>(aOut)->append(aData, aSize * aCount);
                return aSize * aCount;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        const CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK)
            throw std::runtime_error("control " + aPath + ": " + curl_easy_strerror(rc));
        return answer;
    }

private:
    // The value of "aName": in a flat JSON object, quoted or not.
    static std::string Field(const std::string& aJson, const std::string& aName)
    {
        std::size_t at = aJson.find("\"" + aName + "\":");
        if (at == std::string::npos)
            throw std::runtime_error("no " + aName + " in " + aJson);
        at += aName.size() + 3;
        if (aJson[at] == '"')
            return aJson.substr(at + 1, aJson.find('"', at + 1) - at - 1);
        return aJson.substr(at, aJson.find_first_of(",}", at) - at);
    }

    QTemporaryDir FDir;
    std::string FPortFile, FUrl, FControl;
    pid_t FPid = -1;
};

std::string SimProgram()
{
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw std::runtime_error("cannot find this program");
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "sorvik-gateway-sim";
}

struct TAppUnderLoad {
    explicit TAppUnderLoad(const std::string& aSettings, const std::string& aClientSettings = "")
        : Gateway(SimProgram())
    {
        Ini = Dir.filePath("sorvik.ini").toStdString();
        LogFile = Dir.filePath("general.log").toStdString();
        std::ofstream(Ini) << "[VM_WS-Client]\nReceiverTimeout=1\nLogFile=" << LogFile << "\n"
                           << aClientSettings << "[VM_WS]\nBA_ID=AB\n"
                           << "GATEWAY_URL=" << Gateway.Url() << "\n"
                           << aSettings;
        SetCmdLineParams({"-I:" + Ini});
        DM = std::make_unique<TSorvikDM>();
        Form = std::make_unique<TSorvikForm>(*DM);
        // Counts what the module has processed, after the module's own work.
        DM->SorvikClient()->OnProcessWSRequest = [this](TVelmoraWSClient* aSender, std::unique_ptr<Message>& aMsg) {
            DM->SorvikClientProcessWSRequest(aSender, aMsg);
            Processed.fetch_add(1);
        };
        Form->show();
    }
    ~TAppUnderLoad()
    {
        Form.reset();
        DM.reset();
        AuxProjFinalize();
    }
    // Connect runs off the window's thread: true once it has ended open.
    bool Connected() const { return DM->SorvikClient()->Active() && !Form->JobRunning(); }
    void Connect()
    {
        Form->ConnectButton->click();
        while (!Connected())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }

    QTemporaryDir Dir;
    std::string Ini, LogFile;
    TSimProcess Gateway;
    std::unique_ptr<TSorvikDM> DM;
    std::unique_ptr<TSorvikForm> Form;
    std::atomic<int> Processed{0};
};

double MassSendStall()
{
    TAppUnderLoad app("RECEIVE_MODE=0\n");
    app.Gateway.Control("/faults", R"({"account":"AB","latency_ms":5,"faults":[]})");
    app.Connect();
    app.Form->MSISDN->setText("4917000");
    app.Form->MsgEdit->setText("mass");
    app.Form->MassNumber->setValue(999);
    const double worst = WorstStall([&] { app.Form->Button3->click(); }, [&] { return !app.Form->JobRunning(); });
    const std::string counters = app.Gateway.Control("/counters");
    const std::size_t at = counters.find("\"send\":");
    if (at == std::string::npos || std::atoi(counters.c_str() + at + 7) != 999)
        throw std::runtime_error("the mass submission did not send 999 copies");
    app.Form->DisconnectButton->click();
    return worst;
}

std::vector<std::string> LastLines(const std::string& aPath, std::size_t aCount)
{
    std::ifstream in(aPath, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    if (lines.size() > aCount)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(aCount));
    return lines;
}

double FloodStall(bool& aViewEndsWithLastLines)
{
    constexpr int Messages = 10000;
    TAppUnderLoad app("RECEIVE_MODE=1\nPULL_SESSION_MAX=8\nPULL_SESSION_START_LIMIT=8\n");
    app.Gateway.Control("/enqueue",
                        R"({"account":"AB","kind":"text","from":"4917000","to":"AB1","text":"flood","count":)" +
                            std::to_string(Messages) + "}");
    const double worst =
        WorstStall([&] { app.Form->ConnectButton->click(); }, [&] { return app.Processed.load() >= Messages; });
    app.Form->DisconnectButton->click();  // the queue is drained by then: "Disconnected" is the last line
    const auto deadline = TClock::now() + std::chrono::seconds(30);
    std::vector<std::string> view, file;
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        app.Form->Log1->UpdateTerminal();
        view = app.Form->Log1->TerminalLines();
        view.erase(std::remove(view.begin(), view.end(), std::string()), view.end());
        file = LastLines(app.LogFile, view.size());
    } while ((view != file || view.size() < 99) && TClock::now() < deadline);
    // 100 lines: the last one is the empty line the cursor waits on.
    aViewEndsWithLastLines = view == file && view.size() >= 99;
    return worst;
}

// A message store of aRows submissions, a tenth of them older than the
// retention of 90 days.
void MakeStore(const std::string& aFile, int aRows)
{
    TSqliteMessageStore store;
    store.Open(aFile);
    const auto now = std::chrono::system_clock::now();
    constexpr int Batch = 20000;
    std::vector<TSubmission> batch(Batch);
    for (int done = 0; done < aRows; done += Batch) {
        const int n = std::min(Batch, aRows - done);
        for (int i = 0; i < n; ++i) {
            const int row = done + i;
            TSubmission& s = batch[static_cast<std::size_t>(i)];
            s.MsgID = "bench:" + std::to_string(row);
            s.Account = "AB";
            s.To = "49170" + std::to_string(row % 100000);
            s.From = "AB1";
            s.Body = "history row " + std::to_string(row);
            s.Accepted = true;
            s.SubmittedAt = now - std::chrono::hours(row % 10 == 0 ? 24 * 200 : row % (24 * 80));
        }
        store.RecordSubmissions(std::span<const TSubmission>(batch.data(), static_cast<std::size_t>(n)));
    }
    store.Close();
}

// The worst stalls of Connect on a copy of the store, then of a History refresh.
std::pair<double, double> StoreStalls(const std::string& aTemplate, double& aFloor)
{
    QTemporaryDir dir;
    const std::string file = dir.filePath("store.db").toStdString();
    std::filesystem::copy_file(aTemplate, file);
    TAppUnderLoad app("RECEIVE_MODE=0\n", "StoreFile=" + file + "\nStoreKeepDays=90\n");
    const auto start = TClock::now();
    const double connect = WorstStall([&] { app.Form->ConnectButton->click(); }, [&] { return app.Connected(); });
    const auto took = TClock::now() - start;
    // The floor: the same event loop left idle as long, in the same run.
    aFloor = WorstStall([] {}, [&] { return TClock::now() - start > 2 * took; });
    if (!app.Connected())
        throw std::runtime_error("Connect with the large store failed");
    const double refresh =
        WorstStall([&] { app.Form->TabSet1->setCurrentIndex(2); }, [&] { return !app.Form->History->Loading(); });
    if (app.Form->History->TotalRows() != THistoryPage::RowLimit)
        throw std::runtime_error("the History tab did not show the newest rows");
    app.Form->DisconnectButton->click();
    return {connect, refresh};
}

void StoreFigures()
{
    QTemporaryDir storeDir;
    const std::string store = storeDir.filePath("template.db").toStdString();
    MakeStore(store, 400000);
    std::vector<double> connect, refresh, idle;
    for (int i = 0; i < 3; ++i) {
        double floor = 0;
        const auto [c, r] = StoreStalls(store, floor);
        connect.push_back(c);
        refresh.push_back(r);
        idle.push_back(floor);
    }
    FigureSpread("app.connect_stall_store_400k", SpreadOf(connect), "ms");
    FigureSpread("app.idle_stall_floor", SpreadOf(idle), "ms");
    FigureSpread("app.history_refresh_stall", SpreadOf(refresh), "ms");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--startup-app") == 0)
        return StartupApp(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--startup-floor") == 0)
        return StartupFloor(argc, argv);
    const bool startupOnly = argc >= 2 && std::strcmp(argv[1], "--startup-only") == 0;
    try {
        if (argc >= 2 && std::strcmp(argv[1], "--store-only") == 0) {
            QApplication app(argc, argv);
            StoreFigures();
            return 0;
        }
        QTemporaryDir dir;
        const std::string ini = dir.filePath("startup.ini").toStdString();
        std::ofstream(ini) << "";
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            throw std::runtime_error("cannot find this program");
        const std::string program(self, static_cast<std::size_t>(n));
        // A first start of each warms the file cache.
        TimeStartup(program, "--startup-app", ini);
        TimeStartup(program, "--startup-floor", ini);
        // A block is three starts in a row: one start alone is at the mercy
        // of whatever else the machine does in those tens of milliseconds.
        const auto block = [&](const char* aMode) {
            double total = 0;
            for (int i = 0; i < 3; ++i)
                total += TimeStartup(program, aMode, ini);
            return total / 3;
        };
        const TAlternation run = Alternate(
            12, [&] { return block("--startup-app"); }, [&] { return block("--startup-floor"); });
        FigureSpread("app.startup", SpreadOf(run.A), "ms", 1000);
        FigureSpread("app.startup_floor", SpreadOf(run.B), "ms", 1000);
        FigureSpread("app.startup_ratio", SpreadOf(run.Ratios), "x");
        if (startupOnly)
            return 0;

        QApplication app(argc, argv);
        std::vector<double> mass, flood;
        bool lastLines = true;
        for (int i = 0; i < 3; ++i) {
            mass.push_back(MassSendStall());
            bool ends = false;
            flood.push_back(FloodStall(ends));
            lastLines = lastLines && ends;
        }
        FigureSpread("app.mass_send_worst_stall", SpreadOf(mass), "ms");
        FigureSpread("app.flood_worst_stall", SpreadOf(flood), "ms");
        Figure("app.flood_view_ends_with_last_lines", lastLines ? 1 : 0, "bool");
        StoreFigures();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "bench_app: %s\n", E.what());
        return 1;
    }
    return 0;
}
