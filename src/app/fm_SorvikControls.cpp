// The main window's construction: its controls made, laid out, named and
// bound to their handlers, the lists filled and the saved fields loaded.
// What the controls do is in fm_Sorvik.cpp.
#include "app/fm_Sorvik.h"

#include <algorithm>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include "SorvikVersion.h"
#include "app/AccessibleList.h"
#include "app/ControlMakers.h"
#include "app/HistoryPage.h"
#include "app/QtText.h"
#include "app/WindowPlacement.h"
#include "client/VelmoraWSClient.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "connect/LogTerm.h"
#include "connect/Terminal.h"
#include "connect/TextHelpers.h"
#include "service/VelmoraWSPort.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/IniFile.h"
#include "settings/IniFileError.h"
#include "settings/IniFileIO.h"

namespace sorvik {

namespace {

// Captions of the controls; "&" marks the Alt letter. No two controls that
// show at once share one (a letter may come again on another page).
constexpr const char* SLabel1 = "&Number/suffix";
constexpr const char* SButton1 = "Sav&e";
constexpr const char* SLabel8 = "M&ass";
constexpr const char* STabSms = "&SMS";
constexpr const char* STabTesting = "Testin&g";
constexpr const char* STabHistory = "Hist&ory";
constexpr const char* SHistoryRefresh = "Re&fresh";
constexpr const char* SHistoryExport = "E&xport CSV...";
constexpr const char* SLabel3 = "&Message";
constexpr const char* SBinary = "&Binary (8 bit, max.140 chars)";
constexpr const char* SDisplayImmediately = "Displa&y immediately";
constexpr const char* SUDHI = "UD&HI";
constexpr const char* SVPLabel = "&VP (hours)";
constexpr const char* SLabel6 = "Billing";
constexpr const char* SLabel2 = "Report re&q.";
constexpr const char* SLabel4 = "PID";
constexpr const char* SLabel9 = "Priority";
constexpr const char* SAutoReplyBox = "Ena&ble auto-reply";
constexpr const char* SLabel5 = "If is received SM containing";
constexpr const char* SLabel7 = "Reply message";
constexpr const char* SConnectButton = "&Connect";
// "&Setup..." and "Dis&connect" shared their letters with the tab "&SMS"
// and with "&Connect": the Alt letters move, the captions stay.
constexpr const char* SSetupButton = "Set&up...";
constexpr const char* SDisconnectButton = "&Disconnect";
constexpr const char* SButton3 = "&Transmit";
constexpr const char* SButton5 = "S&imple trans.";
constexpr const char* SButton4 = "&Ping";
constexpr const char* SButton2 = "&Receive";
constexpr const char* SJobCancel = "Cance&l";
constexpr int LogMaxLines = 100;
constexpr int Log2Height = 151;
// Wide enough for a whole "Received:" line with its text on a 1280x800 screen.
constexpr int DefaultWidth = 1180;
constexpr int DefaultHeight = 720;
constexpr int DefaultLog1Height = 300;
constexpr int NoticeCoalesceMs = 1000;
constexpr const char* SHexName = "Message in hexadecimal";
constexpr const char* SGeneralLogName = "General log";
constexpr const char* SHttpLogName = "HTTP log";
constexpr const char* SSuffixName = "Sender suffix";
constexpr const char* SPagesName = "Pages";
constexpr const char* SProgressName = "Progress";
constexpr const char* SStatusBarName = "Status bar";
constexpr int MassMax = 999;

// Sets a list's selection, kept inside its items so that a submission
// always finds one.
void SelectClamped(QComboBox* aList, int aIndex)
{
    aList->setCurrentIndex(aList->count() == 0 ? -1 : std::clamp(aIndex, 0, aList->count() - 1));
}

// ASCII letters typed into the keyword are shown in upper case: the
// keyword matches a message after only those letters are upper-cased, so
// the field shows exactly what it matches.
void UpperCaseTyped(QLineEdit* aEdit)
{
    const QString text = aEdit->text();
    QString upper = text;
    for (QChar& c : upper)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    if (upper != text) {
        const int cursor = aEdit->cursorPosition();
        aEdit->setText(upper);
        aEdit->setCursorPosition(cursor);
    }
}

}  // namespace

TSorvikForm::TSorvikForm(TSorvikDM& aDM, QWidget* aParent) : QMainWindow(aParent), FDM(aDM)
{
    TAccessibleList::Install();
    setObjectName("SorvikForm");
    setWindowTitle(Q(FormatText(SFormTitle, {SFormCaption, SORVIK_VERSION})));
    // Checked before anything writes the settings file.
    FFirstStart = ProjectIni() && !std::filesystem::exists(ProjectIni()->FilePath());
    if (FFirstStart) {
        // The folder the settings will live in, so that Setup can write
        // there, owner-only as the settings layer makes it; a failure shows
        // when Setup writes.
        try {
            CreateIniFolder(std::filesystem::path(ProjectIni()->FilePath()).parent_path().string(),
                            ProjectIni()->FilePath());
        } catch (const EIniFileError&) {
        }
    }
    BuildControls();
    FormCreate();
    FDM.StartOpen = [this] { StartConnect(); };
}

TSorvikForm::~TSorvikForm()
{
    if (FWorker.Busy()) {
        FWorker.Cancel();
        FDM.SorvikClient()->BreakCalls();
        FWorker.Wait();
    }
    FDM.StartOpen = nullptr;
    FDM.SetView(nullptr);
    FDM.Logger()->SetTerminal(nullptr);
    FDM.HTTPLogger()->SetTerminal(nullptr);
}

void TSorvikForm::BuildControls()
{
    auto* central = new QWidget(this);
    setCentralWidget(central);

    // Left: the two log views, the number line, the pages and their tabs.
    auto* left = new QVBoxLayout;
    left->addWidget(CreateLogViews(central), 1);
    left->addLayout(CreateNumberLine(central));
    left->addWidget(CreatePages(central));
    left->addWidget(CreatePageTabs(central));

    // Right: connection buttons, then the action buttons.
    auto* right = new QVBoxLayout;
    CreateConnectionButtons(central, right);
    right->addSpacing(12);
    right->addWidget(CreateActionPages(central), 1);
    CreateJobProgress(central, right);
    // Keeps the buttons at the top while the action buttons are hidden.
    right->addStretch(0);

    auto* whole = new QHBoxLayout(central);
    whole->addLayout(left, 1);
    whole->addLayout(right);

    CreateStatusBar();
    for (QLineEdit* field : findChildren<QLineEdit*>())
        field->installEventFilter(this);
    resize(DefaultWidth, DefaultHeight);
    CreateTimers();
    BindHandlers();
}

QSplitter* TSorvikForm::CreateLogViews(QWidget* aParent)
{
    Splitter1 = Named(new QSplitter(Qt::Vertical, aParent), "Splitter1");
    Log1 = Named(new TTerminal(Splitter1), "Log1");
    Log2 = Named(new TTerminal(Splitter1), "Log2");
    Log1->setAccessibleName(QString::fromUtf8(SGeneralLogName));
    Log2->setAccessibleName(QString::fromUtf8(SHttpLogName));
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (TTerminal* log : {Log1, Log2}) {
        log->SetMaxLines(LogMaxLines);
        log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        log->setFont(fixed);
        // Long lines wrap: a received text stays on screen, and the HTTP
        // view never scrolls sideways away from the starts of its lines.
        log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    Splitter1->addWidget(Log1);
    Splitter1->addWidget(Log2);
    Splitter1->setStretchFactor(0, 1);
    Splitter1->setStretchFactor(1, 0);
    Splitter1->setSizes({DefaultLog1Height, Log2Height});
    Splitter1->setChildrenCollapsible(false);
    return Splitter1;
}

QHBoxLayout* TSorvikForm::CreateNumberLine(QWidget* aParent)
{
    MSISDN = Named(new QLineEdit(aParent), "MSISDN");
    Label1 = MakeLabel(aParent, "Label1", SLabel1, MSISDN);
    Suffix = Named(new QLineEdit(aParent), "Suffix");
    Suffix->setMaximumWidth(70);
    Suffix->setAccessibleName(QString::fromUtf8(SSuffixName));
    Button1 = MakeButton(aParent, "Button1", SButton1);
    MassNumber = MakeCounter(aParent, "MassNumber", 1, MassMax, 1);
    Label8 = MakeLabel(aParent, "Label8", SLabel8, MassNumber);
    auto* numberLine = new QHBoxLayout;
    numberLine->addWidget(Label1);
    numberLine->addWidget(MSISDN, 1);
    numberLine->addWidget(Suffix);
    numberLine->addWidget(Button1);
    numberLine->addSpacing(12);
    numberLine->addWidget(Label8);
    numberLine->addWidget(MassNumber);
    return numberLine;
}

QStackedWidget* TSorvikForm::CreatePages(QWidget* aParent)
{
    Notebook2 = Named(new QStackedWidget(aParent), "Notebook2");
    Notebook2->addWidget(CreateComposePage(Notebook2));
    Notebook2->addWidget(CreateTestingPage(Notebook2));
    History = Named(new THistoryPage(Notebook2), "History");
    Notebook2->addWidget(History);
    return Notebook2;
}

QWidget* TSorvikForm::CreateComposePage(QWidget* aParent)
{
    auto* compose = Named(new QWidget(aParent), "Default");
    MsgEdit = Named(new QLineEdit(compose), "MsgEdit");
    MsgEdit->setMaxLength(TextInputLimit);
    Label3 = MakeLabel(compose, "Label3", SLabel3, MsgEdit);
    MsgHexEdit = Named(new QLineEdit(compose), "MsgHexEdit");
    MsgHexEdit->setMaxLength(HexMirrorLimit);
    MsgHexEdit->setAccessibleName(QString::fromUtf8(SHexName));
    MessageLength = Named(new QLabel("0", compose), "MessageLength");
    MessageLength->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    MessageLength->setMinimumWidth(32);
    MessageCoding = Named(new QLabel(compose), "MessageCoding");
    // On a narrow screen a long counter takes a second line rather than
    // being cut; its width follows its text (ShowMessageCount).
    MessageCoding->setWordWrap(true);
    Binary = MakeCheckBox(compose, "Binary", SBinary);
    DisplayImmediately = MakeCheckBox(compose, "DisplayImmediately", SDisplayImmediately);
    UDHI = MakeCheckBox(compose, "UDHI", SUDHI);
    auto* grid = new QGridLayout(compose);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->addWidget(Label3, 0, 0);
    grid->addWidget(MsgEdit, 0, 1, 1, 6);
    grid->addWidget(MsgHexEdit, 1, 1, 1, 6);
    grid->addWidget(MessageLength, 1, 7);
    grid->addWidget(MessageCoding, 1, 8);
    auto* boxes = new QHBoxLayout;
    boxes->addWidget(Binary);
    boxes->addWidget(DisplayImmediately);
    boxes->addWidget(UDHI);
    boxes->addStretch(1);
    grid->addLayout(boxes, 2, 1, 1, 6);
    CreateSubmissionFields(compose, grid);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    grid->setColumnStretch(5, 1);
    return compose;
}

void TSorvikForm::CreateSubmissionFields(QWidget* aPage, QGridLayout* aGrid)
{
    VP = MakeList(aPage, "VP");
    VPLabel = MakeLabel(aPage, "VPLabel", SVPLabel, VP);
    Billing = Named(new QLineEdit(aPage), "Billing");
    Billing->setEnabled(false);
    Label6 = MakeLabel(aPage, "Label6", SLabel6, Billing);
    ReportRequest = MakeList(aPage, "ReportRequest");
    Label2 = MakeLabel(aPage, "Label2", SLabel2, ReportRequest);
    PID = MakeCounter(aPage, "PID", 0, 255, 0);
    Label4 = MakeLabel(aPage, "Label4", SLabel4, PID);
    Priority = MakeList(aPage, "Priority");
    Label9 = MakeLabel(aPage, "Label9", SLabel9, Priority);
    aGrid->addWidget(VPLabel, 3, 0);
    aGrid->addWidget(VP, 3, 1);
    aGrid->addWidget(Label6, 3, 2);
    aGrid->addWidget(Billing, 3, 3, 1, 4);
    aGrid->addWidget(Label2, 4, 0);
    aGrid->addWidget(ReportRequest, 4, 1);
    aGrid->addWidget(Label4, 4, 2);
    aGrid->addWidget(PID, 4, 3);
    aGrid->addWidget(Label9, 4, 4);
    aGrid->addWidget(Priority, 4, 5);
}

QWidget* TSorvikForm::CreateTestingPage(QWidget* aParent)
{
    auto* testing = Named(new QWidget(aParent), "Testing");
    AutoReply = MakeCheckBox(testing, "AutoReply", SAutoReplyBox);
    KeyWord = Named(new QLineEdit(testing), "KeyWord");
    Label5 = MakeLabel(testing, "Label5", SLabel5, KeyWord);
    ReplyText = Named(new QLineEdit(testing), "ReplyText");
    Label7 = MakeLabel(testing, "Label7", SLabel7, ReplyText);
    auto* column = new QVBoxLayout(testing);
    column->setContentsMargins(6, 6, 6, 6);
    column->addWidget(AutoReply);
    column->addWidget(Label5);
    column->addWidget(KeyWord);
    column->addWidget(Label7);
    column->addWidget(ReplyText);
    column->addStretch(1);
    return testing;
}

QTabBar* TSorvikForm::CreatePageTabs(QWidget* aParent)
{
    TabSet1 = Named(new QTabBar(aParent), "TabSet1");
    TabSet1->setAccessibleName(QString::fromUtf8(SPagesName));
    TabSet1->addTab(QString::fromUtf8(STabSms));
    TabSet1->addTab(QString::fromUtf8(STabTesting));
    TabSet1->addTab(QString::fromUtf8(STabHistory));
    TabSet1->setShape(QTabBar::TriangularSouth);
    TabSet1->setDrawBase(false);
    TabSet1->setExpanding(false);
    return TabSet1;
}

void TSorvikForm::CreateConnectionButtons(QWidget* aParent, QVBoxLayout* aColumn)
{
    ConnectButton = MakeButton(aParent, "ConnectButton", SConnectButton);
    SetupButton = MakeButton(aParent, "SetupButton", SSetupButton);
    DisconnectButton = MakeButton(aParent, "DisconnectButton", SDisconnectButton);
    aColumn->addWidget(ConnectButton);
    aColumn->addWidget(SetupButton);
    aColumn->addWidget(DisconnectButton);
}

QStackedWidget* TSorvikForm::CreateActionPages(QWidget* aParent)
{
    Notebook1 = Named(new QStackedWidget(aParent), "Notebook1");
    Notebook1->addWidget(CreateSmsActions(Notebook1));
    Notebook1->addWidget(Named(new QWidget(Notebook1), "Empty"));
    Notebook1->addWidget(CreateHistoryActions(Notebook1));
    return Notebook1;
}

QWidget* TSorvikForm::CreateSmsActions(QWidget* aParent)
{
    auto* smsPage = Named(new QWidget(aParent), "SMS");
    Button3 = MakeButton(smsPage, "Button3", SButton3);
    Button3->setProperty(TagProperty, 0);
    Button5 = MakeButton(smsPage, "Button5", SButton5);
    Button5->setProperty(TagProperty, 1);
    Button4 = MakeButton(smsPage, "Button4", SButton4);
    Button2 = MakeButton(smsPage, "Button2", SButton2);
    auto* column = new QVBoxLayout(smsPage);
    column->setContentsMargins(0, 0, 0, 0);
    for (QPushButton* button : {Button3, Button5, Button4, Button2})
        column->addWidget(button);
    column->addStretch(1);
    return smsPage;
}

QWidget* TSorvikForm::CreateHistoryActions(QWidget* aParent)
{
    auto* historyActions = Named(new QWidget(aParent), "HistoryActions");
    HistoryRefresh = MakeButton(historyActions, "HistoryRefresh", SHistoryRefresh);
    HistoryExport = MakeButton(historyActions, "HistoryExport", SHistoryExport);
    auto* column = new QVBoxLayout(historyActions);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(HistoryRefresh);
    column->addWidget(HistoryExport);
    column->addStretch(1);
    return historyActions;
}

void TSorvikForm::CreateJobProgress(QWidget* aParent, QVBoxLayout* aColumn)
{
    JobProgress = Named(new QProgressBar(aParent), "JobProgress");
    JobProgress->setAccessibleName(QString::fromUtf8(SProgressName));
    JobProgress->setFormat(QString());
    JobProgress->setTextVisible(true);
    JobProgress->hide();
    JobCancel = MakeButton(aParent, "JobCancel", SJobCancel);
    JobCancel->hide();
    // Their room is kept while hidden: nothing moves when a run starts.
    for (QWidget* shown : {static_cast<QWidget*>(JobProgress), static_cast<QWidget*>(JobCancel)}) {
        QSizePolicy policy = shown->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        shown->setSizePolicy(policy);
    }
    aColumn->addWidget(JobProgress);
    aColumn->addWidget(JobCancel);
}

void TSorvikForm::CreateStatusBar()
{
    // Account, time connected, hint.
    StatusPanel0 = Named(new QLabel(this), "StatusPanel0");
    StatusPanel0->setFixedWidth(150);
    StatusPanel1 = Named(new QLabel(this), "StatusPanel1");
    StatusPanel1->setMinimumWidth(80);
    StatusPanel1->setAlignment(Qt::AlignCenter);
    StatusPanel2 = Named(new QLabel(this), "StatusPanel2");
    StatusPanel2->setMinimumWidth(80);
    // Panel 1 grows with what it says: the time connected, or since when
    // and why the gateway cannot be reached.
    StatusPanel1->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QStatusBar* bar = statusBar();
    bar->setObjectName("StatusBar");
    bar->setAccessibleName(QString::fromUtf8(SStatusBarName));
    bar->addWidget(StatusPanel0);
    bar->addWidget(StatusPanel1);
    bar->addWidget(StatusPanel2, 1);
    for (QLabel* panel : {StatusPanel0, StatusPanel1, StatusPanel2})
        ShowPanel(panel, QString());
    const std::string hint = StatusHint();
    bar->setToolTip(Q(hint.substr(hint.find('|') + 1)));
    bar->installEventFilter(this);
    for (QLabel* panel : {StatusPanel0, StatusPanel1, StatusPanel2})
        panel->installEventFilter(this);
}

void TSorvikForm::CreateTimers()
{
    FBusyTimer = new QTimer(this);
    FBusyTimer->setInterval(1000);
    connect(FBusyTimer, &QTimer::timeout, this, [this] { ShowBusy(); });
    FNoticeTimer = new QTimer(this);
    FNoticeTimer->setSingleShot(true);
    FNoticeTimer->setInterval(NoticeCoalesceMs);
    connect(FNoticeTimer, &QTimer::timeout, this, [this] { FlushNotices(); });
    FFlightTimer = new QTimer(this);
    FFlightTimer->setSingleShot(true);
    connect(FFlightTimer, &QTimer::timeout, this, [this] { FDM.SorvikClient()->BreakCalls(); });
}

void TSorvikForm::BindHandlers()
{
    auto bind = [this](auto* aSender, auto aSignal, void (TSorvikForm::*aHandler)()) {
        connect(aSender, aSignal, this, [this, aHandler] { Guarded([this, aHandler] { (this->*aHandler)(); }); });
    };
    bind(ConnectButton, &QPushButton::clicked, &TSorvikForm::ConnectButtonClick);
    bind(DisconnectButton, &QPushButton::clicked, &TSorvikForm::DisconnectButtonClick);
    bind(SetupButton, &QPushButton::clicked, &TSorvikForm::SetupButtonClick);
    bind(Button1, &QPushButton::clicked, &TSorvikForm::Button1Click);
    bind(Button4, &QPushButton::clicked, &TSorvikForm::Button4Click);
    bind(Button2, &QPushButton::clicked, &TSorvikForm::Button2Click);
    bind(JobCancel, &QPushButton::clicked, &TSorvikForm::CancelJobClick);
    bind(HistoryRefresh, &QPushButton::clicked, &TSorvikForm::HistoryRefreshClick);
    bind(HistoryExport, &QPushButton::clicked, &TSorvikForm::HistoryExportClick);
    History->OnRowActivated = [this](int aRow) { Guarded([this, aRow] { HistoryRowActivated(aRow); }); };
    for (QPushButton* button : {Button3, Button5})
        connect(button, &QPushButton::clicked, this,
                [this, button] { Guarded([this, button] { Button3Click(button); }); });
    bind(TabSet1, &QTabBar::currentChanged, &TSorvikForm::TabSet1Click);
    bind(Binary, &QCheckBox::toggled, &TSorvikForm::BinaryClick);
    bind(AutoReply, &QCheckBox::toggled, &TSorvikForm::AutoReplyClick);
    bind(MsgEdit, &QLineEdit::textChanged, &TSorvikForm::MsgEditChange);
    bind(MsgHexEdit, &QLineEdit::textChanged, &TSorvikForm::MsgHexEditChange);
    connect(KeyWord, &QLineEdit::textEdited, this, [this] { UpperCaseTyped(KeyWord); });
    connect(KeyWord, &QLineEdit::textChanged, this, [this] { UpdateAutoReplySnapshot(); });
    connect(ReplyText, &QLineEdit::textChanged, this, [this] { UpdateAutoReplySnapshot(); });
}

std::string TSorvikForm::StatusHint()
{
    return std::string("Velmora Sorvik ") + SORVIK_VERSION +
           "|Velmora Sorvik " SORVIK_VERSION
           ", a client of the operator's SMS gateway web service. Copyright (c) 2026 the Velmora Sorvik developers.";
}

void TSorvikForm::FormCreate()
{
    FillLists();
    Notebook1->setCurrentIndex(0);
    UpdateConnectionControls();
    LoadSaved();
    TabSet1Click();
    BinaryClick();
    AutoReplyClick();
    MsgEditChange();
    TWindowPlacement::Load(*this, *Splitter1);
    FDM.SetView(this);
    FDM.Logger()->SetTerminal(Log1);
    FHttpView = std::make_unique<TLineBreakSink>(Log2);
    FDM.HTTPLogger()->SetTerminal(FHttpView.get());
    if (FFirstStart)
        FDM.LogMessage(FormatText(SFirstStart, {ProjectIni()->FilePath()}));
}

void TSorvikForm::FillLists()
{
    ReportRequest->clear();
    for (const char* name : ReportLevelNames)
        ReportRequest->addItem(QString::fromUtf8(name));
    VP->clear();
    for (const auto& row : ValidityPeriods)
        VP->addItem(QString::fromUtf8(row.Name));
    Priority->clear();
    for (const char* name : PriorityNames)
        Priority->addItem(QString::fromUtf8(name));
    for (QComboBox* list : {ReportRequest, VP, Priority})
        list->setCurrentIndex(0);
}

void TSorvikForm::LoadSaved()
{
    TIniFile* ini = ProjectIni();
    if (!ini)
        return;
    namespace key = ini::save;
    const std::string section = ini::SectionSave;
    MSISDN->setText(Q(ini->ReadText(section, key::MSISDN, "")));
    Suffix->setText(Q(ini->ReadText(section, key::Suffix, "")));
    Binary->setChecked(ini->ReadFlag(section, key::Binary, false));
    UDHI->setChecked(ini->ReadFlag(section, key::UDHI, false));
    DisplayImmediately->setChecked(ini->ReadFlag(section, key::DisplayImmediately, false));
    const std::string message = ini->ReadText(section, key::Message, "");
    if (Binary->isChecked()) {
        MsgHexEdit->setText(Q(message));
    } else {
        try {
            MsgEdit->setText(Q(HexToStr(message)));
        } catch (const EConvertError&) {
            // Not hexadecimal (written by hand): shown as it stands, so that
            // nothing of it is lost and the other fields still load.
            MsgEdit->setText(Q(message));
        }
    }
    SelectClamped(ReportRequest, ini->ReadNumber(section, key::ReportRequest, 0));
    SelectClamped(VP, ini->ReadNumber(section, key::VPHours, 0));
    SelectClamped(Priority, ini->ReadNumber(section, key::Priority, 0));
    Billing->setText(Q(ini->ReadText(section, key::Billing, "")));
    PID->setValue(ini->ReadNumber(section, key::PID, 0));
    AutoReply->setChecked(ini->ReadFlag(section, key::AutoReplyEnebled, false));
    KeyWord->setText(Q(ini->ReadText(section, key::AutoReplyKeyWord, "")));
    UpperCaseTyped(KeyWord);
    ReplyText->setText(Q(ini->ReadText(section, key::AutoReplyReplyText, "")));
    MassNumber->setValue(ini->ReadNumber(section, key::Mass, key::MassDefault));
}

}  // namespace sorvik
