// The application (data module and main window) over a settings file in a
// fresh folder, against the gateway simulator on loopback.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/gateway-sim/GatewaySim.h"
#include "../TempDir.h"
#include "app/dm_Sorvik.h"
#include "app/fm_Sorvik.h"
#include "client/VelmoraWSClient.h"
#include "connect/Terminal.h"
#include "settings/AuxProj.h"
#include "settings/CmdLine.h"

namespace sorvik::testing {

inline bool EndsWith(const std::string& aText, const std::string& aEnd)
{
    return aText.size() >= aEnd.size() && aText.compare(aText.size() - aEnd.size(), aEnd.size(), aEnd) == 0;
}

class TAppFixture : public ::testing::Test {
protected:
    static constexpr const char* kAccount = "AB";

    void SetUp() override
    {
        sim::TGatewaySim::TOptions options;
        options.Config.ReceiveHold = std::chrono::milliseconds(50);
        // A receive that a close abandoned may still take an item; it comes
        // again soon instead of after the gateway's usual half minute.
        options.Config.RedeliverAfter = std::chrono::milliseconds(1000);
        options.Config.QueueReports = false;
        Sim = std::make_unique<sim::TGatewaySim>(options);
        Sim->Start();
    }
    void TearDown() override
    {
        Form.reset();
        DM.reset();
        AuxProjFinalize();
        SetCmdLineParams({});
        Sim.reset();
    }

    std::string SettingsPath() const { return Dir / "sorvik.ini"; }
    void WriteSettings(const std::string& aText) const { std::ofstream(SettingsPath(), std::ios::binary) << aText; }
    std::string ReadSettings() const
    {
        std::ifstream in(SettingsPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Settings for the simulator's account in a receive mode, with extra
    // lines for "VM_WS-Client", "VM_WS" and "VM_WS-Save".
    std::string SimSettings(int aMode, const std::string& aClient = "", const std::string& aParams = "",
                            const std::string& aSave = "") const
    {
        return "[VM_WS-Client]\nReceiverTimeout=1\n" + aClient + "[VM_WS]\nBA_ID=" + kAccount +
               "\nGATEWAY_URL=" + Sim->BaseURL() + "\nRECEIVE_MODE=" + std::to_string(aMode) +
               "\nPULL_SESSION_MAX=1\nPULL_REQUEST_TIMEOUT=10\nPULL_RECEIVE_TIMEOUT=10\n" + aParams + "[VM_WS-Save]\n" +
               aSave;
    }

    void StartApp()
    {
        SetCmdLineParams({"-I:" + SettingsPath()});
        DM = std::make_unique<TSorvikDM>();
        Form = std::make_unique<TSorvikForm>(*DM);
        Form->OnErrorBox = [this](const std::string& aText) { Errors.push_back(aText); };
    }
    // Connect runs off the window's thread: waits until it has ended.
    void Connect()
    {
        QTest::mouseClick(Form->ConnectButton, Qt::LeftButton);
        Settle();
        ASSERT_TRUE(DM->SorvikClient()->Active()) << Dump();
    }
    // Waits until the window's job (a connect, a ping...) has been handed back.
    void Settle()
    {
        ASSERT_TRUE(WaitFor([&] { return !Form->JobRunning(); })) << Dump();
    }
    void Click(QWidget* aButton) { QTest::mouseClick(aButton, Qt::LeftButton); }

    // The general log's lines, each ending in its text (the stamp before it).
    std::vector<std::string> GeneralLog()
    {
        Form->Log1->UpdateTerminal();
        std::vector<std::string> lines = Form->Log1->TerminalLines();
        lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
        return lines;
    }
    // The lines that end in aText.
    int CountLines(const std::string& aText)
    {
        const auto lines = GeneralLog();
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return EndsWith(l, aText); }));
    }
    // The lines that hold aText anywhere.
    int CountContaining(const std::string& aText)
    {
        const auto lines = GeneralLog();
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.find(aText) != std::string::npos; }));
    }
    // The index of the first line ending in aText, or -1.
    int LineIndex(const std::string& aText)
    {
        const auto lines = GeneralLog();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (EndsWith(lines[i], aText))
                return static_cast<int>(i);
        return -1;
    }
    std::string Dump()
    {
        std::string all;
        for (const auto& line : GeneralLog())
            all += line + "\n";
        for (const auto& error : Errors)
            all += "error box: " + error + "\n";
        return all;
    }

    // Waits for a condition while the main thread's events run.
    bool WaitFor(const std::function<bool()>& aCondition, std::chrono::milliseconds aLimit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + aLimit;
        while (!aCondition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool WaitForLine(const std::string& aText)
    {
        return WaitFor([&] { return LineIndex(aText) >= 0; });
    }
    std::string EnqueueText(const std::string& aText, const std::string& aFrom = "4917000",
                            const std::string& aTo = "AB77")
    {
        sim::TQueuedItem item;
        item.FromNumber = aFrom;
        item.ToNumber = aTo;
        item.Text = aText;
        return Sim->State().Enqueue(kAccount, item);
    }
    std::vector<sim::TLoggedRequest> Requests(const std::string& aOperation) const
    {
        std::vector<sim::TLoggedRequest> found;
        for (auto& r : Sim->State().RequestLog())
            if (r.Operation == aOperation)
                found.push_back(r);
        return found;
    }

    test::TTempDir Dir;
    std::unique_ptr<sim::TGatewaySim> Sim;
    std::unique_ptr<TSorvikDM> DM;
    std::unique_ptr<TSorvikForm> Form;
    std::vector<std::string> Errors;
};

}  // namespace sorvik::testing
