#include "app/fm_Sorvik.h"

#include <algorithm>
#include <chrono>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "SorvikVersion.h"
#include "app/AccessibleList.h"
#include "app/ControlMakers.h"
#include "app/HistoryPage.h"
#include "app/QtText.h"
#include "app/SubmissionRun.h"
#include "app/WindowPlacement.h"
#include "app/dg_SorvikSettings.h"
#include "client/Submission.h"
#include "client/VelmoraWSClient.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "connect/LogTerm.h"
#include "connect/PostToObject.h"
#include "connect/Terminal.h"
#include "connect/TextHelpers.h"
#include "service/SmsInput.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/IniFile.h"
#include "settings/IniFileError.h"
#include "settings/IniFileIO.h"
#include "settings/MessageLines.h"
#include "settings/StoreSettings.h"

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
constexpr const char* SHistoryExportTitle = "Export the history";
constexpr const char* SHistoryExportTypes = "CSV files (*.csv);;All files (*)";
constexpr const char* SHistoryExportName = "history.csv";
constexpr int HistoryPage = 2;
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

constexpr int TextMaxLength = 160;
constexpr int BinaryMaxLength = 140;
constexpr int Ucs2MaxLength = 70;
// What the text field takes while typing: more than can be sent, so that
// a longer text is refused with its count instead of being cut unseen.
constexpr int TextInputLimit = 4000;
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
constexpr const char* SPanel0Name = "Account";
constexpr const char* SPanel1Name = "Link";
constexpr const char* SPanel2Name = "Status";
constexpr const char* SLengthName = "Message length";
constexpr const char* SCodingName = "Limit and coding";
constexpr const char* SProgressName = "Progress";
constexpr const char* SStatusBarName = "Status bar";
constexpr const char* SConnectingWhat = "Connecting";
constexpr const char* SPingingWhat = "Pinging";
constexpr const char* SReceivingWhat = "Receiving";
constexpr const char* SSubmittingWhat = "Submitting";

// The GSM 7-bit default alphabet and its extension table: a text of only
// these characters goes as GSM text, any other needs UCS-2.
const QString& GsmCharacters()
{
    static const QString chars = QString::fromUtf8(
        "@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00c7\n\u00d8\u00f8\r\u00c5\u00e5\u0394_\u03a6\u0393\u039b\u03a9"
        "\u03a0\u03a8\u03a3\u0398\u039e\u00c6\u00e6\u00df\u00c9 !\"#\u00a4%&'()*+,-./0123456789:;<=>?\u00a1"
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00c4\u00d6\u00d1\u00dc\u00a7\u00bfabcdefghijklmnopqrstuvwxyz"
        "\u00e4\u00f6\u00f1\u00fc\u00e0\f^{}\\[~]|\u20ac");
    return chars;
}

bool NeedsUcs2(const QString& aText)
{
    const QString& gsm = GsmCharacters();
    return std::any_of(aText.begin(), aText.end(), [&](QChar c) { return !gsm.contains(c); });
}

// The bytes of a hexadecimal text, or an error naming the first character
// that is not a digit and where it stands (counted from 1).
std::string HexData(const QString& aHex)
{
    for (qsizetype i = 0; i < aHex.size(); ++i) {
        const QChar c = aHex[i];
        if (!(c.isDigit() && c.unicode() < 128) && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
            !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            throw EConvertError(FormatText(SBadHexDigit, {S(QString(c)), static_cast<std::int64_t>(i + 1)}));
    }
    if (aHex.size() % 2 != 0)
        throw EConvertError(FormatText(SOddHexDigits, {static_cast<std::int64_t>(aHex.size())}));
    return HexToStr(S(aHex));
}

constexpr int MassMax = 999;
constexpr const char* TagProperty = "tag";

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
    MsgHexEdit->setMaxLength(32767);
    MsgHexEdit->setAccessibleName(QString::fromUtf8(SHexName));
    MessageLength = Named(new QLabel("0", compose), "MessageLength");
    MessageLength->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    MessageLength->setMinimumWidth(32);
    MessageCoding = Named(new QLabel(compose), "MessageCoding");
    MessageCoding->setMinimumWidth(70);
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

// ---------------------------------------------------------------- creation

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

void TSorvikForm::showEvent(QShowEvent* aEvent)
{
    QMainWindow::showEvent(aEvent);
    if (!aEvent->spontaneous())
        TWindowPlacement::FitOnScreen(*this);  // the frame is known now
    if (!FFirstStart || aEvent->spontaneous())
        return;
    // Once, after the window is on screen: a new operator is asked for the
    // gateway and the account before anything else.
    QTimer::singleShot(0, this, [this] {
        if (!FFirstStart)
            return;
        FFirstStart = false;
        Guarded([this] { SetupButtonClick(); });
    });
}

void TSorvikForm::ShowPanel(QLabel* aPanel, const QString& aText)
{
    const char* name = aPanel == StatusPanel0 ? SPanel0Name : aPanel == StatusPanel1 ? SPanel1Name : SPanel2Name;
    aPanel->setText(aText);
    aPanel->setAccessibleName(aText.isEmpty() ? QString::fromUtf8(name)
                                              : QString::fromUtf8(name) + QStringLiteral(": ") + aText);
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

// ---------------------------------------------------------------- the data module's view

void TSorvikForm::SetStatusPanel(int aPanel, const std::string& aText)
{
    QLabel* panels[] = {StatusPanel0, StatusPanel1, StatusPanel2};
    if (aPanel >= 0 && aPanel < 3)
        ShowPanel(panels[aPanel], Q(aText));
    if (aPanel == 2)
        FPanel2Busy = false;  // another message replaced the busy text
}

void TSorvikForm::UpdateConnectionControls()
{
    const bool active = FDM.SorvikClient()->Active();
    Notebook1->setVisible(active);
    // While a connect runs neither Connect nor Setup can start another.
    ConnectButton->setEnabled(!active && !FConnecting);
    SetupButton->setEnabled(ConnectButton->isEnabled());
    DisconnectButton->setEnabled(active);
    Button1->setEnabled(!FConnecting);
    UpdateActionButtons();
}

TAutoReplySettings TSorvikForm::AutoReplySnapshot() const
{
    std::lock_guard<std::mutex> lock(FAutoReplyLock);
    return FAutoReply;
}

void TSorvikForm::ShowNotice(const std::string& aNotice)
{
    // Called on a connection thread of the push listener, which answers its
    // request only after this returns: hand over and go.
    PostToObject(this, [this, aNotice] { NoticeArrived(aNotice); });
}

void TSorvikForm::NoticeArrived(const std::string& aNotice)
{
    // The first notice of a burst is logged at once; the rest of it, as
    // one line when the burst has been quiet for a second.
    if (FNoticeTimer->isActive()) {
        ++FNoticesHeld;
        FLastNotice = aNotice;
    } else {
        FDM.LogMessage(FormatText(SPushNotice, {aNotice}));
    }
    FNoticeTimer->start();
}

void TSorvikForm::FlushNotices()
{
    if (FNoticesHeld > 0)
        FDM.LogMessage(FormatText(SMoreNotices, {FNoticesHeld, FLastNotice}));
    FNoticesHeld = 0;
    FLastNotice.clear();
}

void TSorvikForm::UpdateAutoReplySnapshot()
{
    TAutoReplySettings now{AutoReply->isChecked(), S(KeyWord->text()), S(ReplyText->text())};
    std::lock_guard<std::mutex> lock(FAutoReplyLock);
    FAutoReply = std::move(now);
}

// ---------------------------------------------------------------- errors

void TSorvikForm::Guarded(const std::function<void()>& aHandler)
{
    try {
        aHandler();
    } catch (const std::exception& E) {
        ShowError(E.what());
    }
}

void TSorvikForm::ShowError(const std::string& aText)
{
    if (!aText.empty() && OnErrorBox) {
        OnErrorBox(aText);
        return;
    }
    QMessageBox::critical(this, windowTitle(), Q(aText));
}

void TSorvikForm::LogFailure(const std::exception& E)
{
    // Every failure says why, the network's own errors too: the general
    // log is where the operator looks.
    FDM.LogMessage(E.what());
    FDM.LogMessage(SFailed);
}

// ---------------------------------------------------------------- connection

void TSorvikForm::ConnectButtonClick()
{
    FDM.CancelReconnect();
    StartConnect();
}

void TSorvikForm::StartConnect()
{
    if (FWorker.Busy() || FDM.SorvikClient()->Active())
        return;
    TVelmoraWSClient* client = FDM.SorvikClient();
    TSorvikDM* dm = &FDM;
    FConnecting = true;
    UpdateConnectionControls();
    // The open (the store, the transports, the receivers) and a first ping
    // run on the worker: the window never waits for the store or the
    // network. A gateway that does not answer is said at once.
    StartJob(
        [this, client, dm](const std::atomic<bool>&) {
            try {
                client->Open();
            } catch (const std::exception& E) {
                LogFailure(E);
                const bool passing = TSorvikDM::IsPassingOpenError(E);
                PostToObject(this, [this, passing] {
                    if (passing && !FDM.SorvikClient()->Active())
                        FDM.ArmReconnect();
                });
                return;
            }
            try {
                client->Ping();
                dm->GatewayHealth(true, {});
            } catch (const ETransportCancelled&) {
                // Disconnected meanwhile.
            } catch (const std::exception& E) {
                dm->GatewayHealth(false, E.what());
            }
        },
        0, SConnectingWhat);
}

void TSorvikForm::DisconnectButtonClick()
{
    FDM.CancelReconnect();
    if (AwaitCopyInFlight(false))
        return;
    FWorker.Cancel();
    FDM.SorvikClient()->Close();
}

void TSorvikForm::SetupButtonClick()
{
    if (OnRunSetup)
        OnRunSetup();
    else
        RunSetupDialog(this);
}

void TSorvikForm::closeEvent(QCloseEvent* aEvent)
{
    // FormClose: the run in flight stops after its call, which the close
    // breaks; the close waits for that call before releasing anything.
    FDM.CancelReconnect();
    if (AwaitCopyInFlight(true))
        return aEvent->ignore();
    FWorker.Cancel();
    FDM.SorvikClient()->BreakCalls();
    FWorker.Wait();
    Guarded([this] { FDM.SorvikClient()->Close(); });
    Guarded([this] { TWindowPlacement::Save(*this, *Splitter1); });
    aEvent->accept();
}

// ---------------------------------------------------------------- fields

void TSorvikForm::Button1Click()
{
    TIniFile* ini = ProjectIni();
    if (!ini)
        throw EConnectError("No settings file is open");
    namespace key = ini::save;
    const std::string section = ini::SectionSave;
    ini->WriteText(section, key::MSISDN, S(MSISDN->text()));
    ini->WriteText(section, key::Suffix, S(Suffix->text()));
    ini->WriteFlag(section, key::Binary, Binary->isChecked());
    ini->WriteFlag(section, key::UDHI, UDHI->isChecked());
    ini->WriteFlag(section, key::DisplayImmediately, DisplayImmediately->isChecked());
    ini->WriteText(section, key::Message, Binary->isChecked() ? S(MsgHexEdit->text()) : StrToHex(S(MsgEdit->text())));
    ini->WriteNumber(section, key::ReportRequest, ReportRequest->currentIndex());
    ini->WriteNumber(section, key::VPHours, VP->currentIndex());
    ini->WriteNumber(section, key::Priority, Priority->currentIndex());
    ini->WriteText(section, key::Billing, S(Billing->text()));
    ini->WriteNumber(section, key::PID, PID->value());
    ini->WriteFlag(section, key::AutoReplyEnebled, AutoReply->isChecked());
    ini->WriteText(section, key::AutoReplyKeyWord, S(KeyWord->text()));
    ini->WriteText(section, key::AutoReplyReplyText, S(ReplyText->text()));
    ini->WriteNumber(section, key::Mass, MassNumber->value());
    ini->Flush();
    FDM.LogMessage(FormatText(SSaved, {ini->FilePath()}));
}

void TSorvikForm::StatusBarClick()
{
    const std::string hint = StatusHint();
    SetStatusPanel(2, hint.substr(0, hint.find('|')));
}

bool TSorvikForm::eventFilter(QObject* aWatched, QEvent* aEvent)
{  // An Alt letter that no control took never types into a field.
    if (aEvent->type() == QEvent::KeyPress && qobject_cast<QLineEdit*>(aWatched) &&
        static_cast<QKeyEvent*>(aEvent)->modifiers() == Qt::AltModifier)
        return true;
    if (aEvent->type() == QEvent::MouseButtonPress &&
        (aWatched == statusBar() || aWatched == StatusPanel0 || aWatched == StatusPanel1 || aWatched == StatusPanel2))
        StatusBarClick();
    return QMainWindow::eventFilter(aWatched, aEvent);
}

void TSorvikForm::TabSet1Click()
{
    const int page = std::max(0, TabSet1->currentIndex());
    Notebook2->setCurrentIndex(page);
    Notebook1->setCurrentIndex(page);
    if (page == HistoryPage)
        HistoryRefreshClick();
}

void TSorvikForm::HistoryRefreshClick()
{
    // The page reads on a thread of its own, with a store of its own.
    TIniFile* ini = ProjectIni();
    History->Refresh(ini ? ReadStoreSettings(*ini).FileName : std::string());
}

void TSorvikForm::HistoryRowActivated(int aRow)
{
    History->ShowRow(aRow);
}

void TSorvikForm::HistoryExportClick()
{
    const QString file =
        QFileDialog::getSaveFileName(this, QString::fromUtf8(SHistoryExportTitle),
                                     QString::fromUtf8(SHistoryExportName), QString::fromUtf8(SHistoryExportTypes));
    if (!file.isEmpty()) {
        const int rows = History->ExportCsv(file);
        FDM.LogMessage(FormatText(SExported, {rows, S(file)}));
    }
}

void TSorvikForm::BinaryClick()
{
    const bool binary = Binary->isChecked();
    const QPalette normal = QLineEdit().palette();
    QPalette surroundings = normal;
    surroundings.setColor(QPalette::Base, palette().color(QPalette::Window));
    MsgEdit->setReadOnly(binary);
    MsgEdit->setPalette(binary ? surroundings : normal);
    MsgHexEdit->setReadOnly(!binary);
    MsgHexEdit->setPalette(binary ? normal : surroundings);
    // Binary data is cut to what can be sent when the box is ticked. A
    // text is not: one that is too long is refused with its count at the
    // submission, and its hexadecimal mirror holds every byte of it.
    if (binary) {
        MsgEdit->setMaxLength(BinaryMaxLength);  // cuts the text from its end
        MsgHexEdit->setMaxLength(2 * BinaryMaxLength);
    } else {
        MsgEdit->setMaxLength(TextInputLimit);
        MsgHexEdit->setMaxLength(32767);
    }
    DisplayImmediately->setEnabled(!binary);
    UDHI->setEnabled(binary);
    ShowMessageCount();
}

void TSorvikForm::MsgEditChange()
{
    if (!Binary->isChecked())
        MsgHexEdit->setText(Q(StrToHex(S(MsgEdit->text()))));
    ShowMessageCount();
}

void TSorvikForm::ShowMessageCount()
{
    const int count = static_cast<int>(MsgEdit->text().size());
    MessageLength->setText(QString::number(count));
    const bool binary = Binary->isChecked();
    // One SMS holds 70 characters of UCS-2.
    const bool ucs2 = !binary && NeedsUcs2(MsgEdit->text());
    const int limit = binary ? BinaryMaxLength : ucs2 ? Ucs2MaxLength : TextMaxLength;
    QString coding = QStringLiteral("/ %1").arg(limit) + (ucs2 ? QStringLiteral(" UCS-2") : QString());
    MessageCoding->setText(coding);
    MessageCoding->setStyleSheet(count > limit ? QStringLiteral("color: #b00020; font-weight: bold;") : QString());
    MessageLength->setAccessibleName(QString::fromUtf8(SLengthName) + QStringLiteral(": ") + QString::number(count) +
                                     QLatin1Char(' ') + coding);
    MessageCoding->setAccessibleName(QString::fromUtf8(SCodingName) + QStringLiteral(": ") + coding);
}

void TSorvikForm::MsgHexEditChange()
{
    if (!Binary->isChecked())
        return;
    try {
        // One character per byte, so that the length counts the bytes.
        // Control bytes as their pictures: a NUL would end the text that
        // a screen reader is given.
        QString mirror = QString::fromLatin1(HexToStr(S(MsgHexEdit->text())));
        for (QChar& c : mirror)
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                c = QChar(c.unicode() == 0x7F ? 0x2421 : 0x2400 + c.unicode());
        MsgEdit->setText(mirror);
    } catch (const EConvertError&) {
        // Half typed: the mirror waits for a whole hexadecimal text.
    }
}

void TSorvikForm::AutoReplyClick()
{
    ReplyText->setEnabled(AutoReply->isChecked());
    KeyWord->setEnabled(ReplyText->isEnabled());
    UpdateAutoReplySnapshot();
}

std::string TSorvikForm::GetMessageData() const
{
    if (Binary->isChecked())
        return HexData(MsgHexEdit->text());
    return S(MsgEdit->text());
}

TOutboxMessage TSorvikForm::SubmissionFields(const std::string& aData) const
{
    TOutboxMessage fields;
    fields.To = S(MSISDN->text());
    fields.From = S(Suffix->text());
    fields.Binary = Binary->isChecked();
    fields.Body = fields.Binary ? StrToHex(aData) : aData;
    fields.WithUDH = fields.Binary && UDHI->isChecked();
    fields.Validity = std::max(0, VP->currentIndex());
    fields.Priority = std::max(0, Priority->currentIndex());
    fields.Report = std::max(0, ReportRequest->currentIndex());
    fields.PID = PID->value();
    fields.Immediate = DisplayImmediately->isChecked();
    return fields;
}

void TSorvikForm::CheckPhoneNumber() const
{
    if (MSISDN->text().trimmed().isEmpty())
        throw EConvertError(SPhoneNumberEmpty);
}

// The rule every entry shares (the command line, the service's interface,
// its outbox): what one refuses, the others refuse too, and nothing goes
// out that could not be written to the gateway.
void TSorvikForm::CheckSubmission(const std::string& aData) const
{
    const auto refuse = [](const std::string& aFault) { throw EConvertError(FormatText(SNotSent, {aFault})); };
    if (const std::string fault = SmsNumberFault(S(MSISDN->text())); !fault.empty())
        refuse(fault);
    if (const std::string fault = SmsSuffixFault(S(Suffix->text())); !fault.empty())
        refuse(fault);
    if (!Binary->isChecked())
        if (const std::string fault = SmsTextFault(aData); !fault.empty())
            refuse("the text: " + fault);
}

// ---------------------------------------------------------------- network jobs

void TSorvikForm::Button3Click(QPushButton* aSender)
{
    if (FWorker.Busy())
        return;
    CheckPhoneNumber();
    if (!Binary->isChecked() && MsgEdit->text().size() > TextMaxLength)
        throw EConvertError(
            FormatText(STextTooLong, {static_cast<std::int64_t>(MsgEdit->text().size()), TextMaxLength}));
    const bool simple = aSender->property(TagProperty).toInt() > 0;
    const int count = MassNumber->value();
    const std::string data = GetMessageData();
    CheckSubmission(data);
    const TOutboxMessage fields = SubmissionFields(data);
    std::shared_ptr<Sms> msg = MakeSubmission(fields);
    const std::string shown = fields.Binary ? fields.Body : data;
    const std::string& to = fields.To;
    const std::string& suffix = fields.From;
    const double validity = ValidityPeriods.at(static_cast<std::size_t>(fields.Validity)).Value;
    const auto priority = static_cast<std::uint8_t>(fields.Priority);
    const bool intruder = fields.Immediate;

    FDM.LogMessage(FormatText(SSubmit, {count, to, shown}));
    TSubmissionRun::TWhat what{msg, simple, data, to, suffix, validity, priority, intruder, count};
    StartJob(TSubmissionRun(FDM, std::move(what),
                            [this](int aDone, int aTotal) {
                                PostToObject(this, [this, aDone, aTotal] { ShowProgress(aDone, aTotal); });
                            }),
             count, SSubmittingWhat);
}

void TSorvikForm::Button4Click()
{
    if (FWorker.Busy())
        return;
    TVelmoraWSClient* client = FDM.SorvikClient();
    TSorvikDM* dm = &FDM;
    StartJob(
        [client, dm](const std::atomic<bool>&) {
            try {
                client->Ping();
            } catch (const std::exception& E) {
                dm->LogMessage(E.what());
                dm->LogMessage(SPingDisconnected);
                if (dynamic_cast<const ETransportError*>(&E) && !dynamic_cast<const ETransportCancelled*>(&E))
                    dm->GatewayHealth(false, E.what());
                return;
            }
            dm->LogMessage(SPingConnected);
            dm->GatewayHealth(true, {});
        },
        0, SPingingWhat);
}

void TSorvikForm::Button2Click()
{
    TVelmoraWSClient* client = FDM.SorvikClient();
    switch (client->ReceiveMode()) {
    case rmNone:
        if (FWorker.Busy())
            return;
        StartJob(
            [this, client](const std::atomic<bool>&) {
                std::unique_ptr<Message> msg;
                try {
                    msg = client->Receive();
                } catch (const ETransportCancelled& E) {
                    LogFailure(E);
                    return;
                } catch (const ETransportError& E) {
                    LogFailure(E);
                    FDM.GatewayHealth(false, E.what());
                    return;
                } catch (const std::exception& E) {
                    LogFailure(E);
                    return;
                }
                FDM.GatewayHealth(true, {});
                if (msg)
                    ShowDelivered(*msg);
                else
                    FDM.LogMessage(SNothingToReceive);
            },
            0, SReceivingWhat);
        break;
    case rmPull: client->WakeReceiver(false); break;
    default: break;
    }
}

void TSorvikForm::ShowDelivered(const Message& aMsg)
{
    // A delivery report is shown as one that a receiver fetched, a message
    // answered by the auto-reply as one that a receiver fetched.
    if (dynamic_cast<const Response*>(&aMsg))
        return FDM.LogMessage(DescribeReceived(aMsg));
    const std::string line = DeliveredLine(aMsg);
    if (!line.empty())
        FDM.LogMessage(line);
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg))
        FDM.AutoReplyTo(*sms);
}

void TSorvikForm::CancelJobClick()
{
    FWorker.Cancel();
    JobCancel->setEnabled(false);
    // The copy in flight is not broken: the gateway may have taken it.
    JobProgress->setFormat(QString::fromUtf8(SCancelling));
    ShowPanel(StatusPanel2, QString::fromUtf8(SCancelling));
    FPanel2Busy = true;
}

void TSorvikForm::StartJob(TFormWorker::TJob aJob, int aTotal, const char* aWhat)
{
    FJobTotal = aTotal;
    FWorker.Start(std::move(aJob), this, [this](std::exception_ptr aError) { JobDone(aError); });
    FBusyWhat = aWhat;
    FBusySince = std::chrono::steady_clock::now();
    ShowBusy();
    FBusyTimer->start();
    if (aTotal > 0) {
        ShowProgress(0, aTotal);
        JobProgress->show();
        JobCancel->setEnabled(true);
        JobCancel->show();
    }
    UpdateActionButtons();
}

void TSorvikForm::ShowBusy()
{
    if (!FBusyWhat)
        return;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - FBusySince).count();
    if (!JobCancel->isVisible() || JobCancel->isEnabled()) {
        ShowPanel(StatusPanel2, Q(FormatText(SBusySeconds, {FBusyWhat, static_cast<std::int64_t>(seconds)})));
        FPanel2Busy = true;
    }
}

bool TSorvikForm::AwaitCopyInFlight(bool aClose)
{
    if (!FWorker.Busy() || FJobTotal == 0)
        return false;
    const bool waiting = FAfterJob != TAfterJob::atNone;
    if (aClose || FAfterJob != TAfterJob::atClose)
        FAfterJob = aClose ? TAfterJob::atClose : TAfterJob::atDisconnect;
    if (waiting) {
        FDM.SorvikClient()->BreakCalls();  // the operator insists: the copy's outcome stays unknown
        return true;
    }
    FWorker.Cancel();
    JobCancel->setEnabled(false);
    JobProgress->setFormat(QString::fromUtf8(SCancelling));
    ShowPanel(StatusPanel2, QString::fromUtf8(aClose ? SClosingAfterCopy : SDisconnectingAfterCopy));
    FPanel2Busy = true;
    FFlightTimer->start(InFlightWaitMs());
    return true;
}

int TSorvikForm::InFlightWaitMs() const
{
    // The call's own timeout ends the wait; this bound only guards a
    // timeout of 0 (no limit) and a gateway that drips its answer.
    const int seconds = FDM.SorvikClient()->ParamInt(PARAM_PULL_REQUEST_TIMEOUT, 0);
    return (seconds > 0 && seconds < 120 ? seconds + 2 : 60) * 1000;
}

void TSorvikForm::JobDone(std::exception_ptr aError)
{
    const TAfterJob after = std::exchange(FAfterJob, TAfterJob::atNone);
    FFlightTimer->stop();
    FBusyTimer->stop();
    FBusyWhat = nullptr;
    if (FPanel2Busy)
        ShowPanel(StatusPanel2, QString());
    FPanel2Busy = false;
    JobProgress->hide();
    JobCancel->hide();
    if (FConnecting) {
        FConnecting = false;
        UpdateConnectionControls();
    }
    UpdateActionButtons();
    if (TabSet1->currentIndex() == HistoryPage)
        Guarded([this] { HistoryRefreshClick(); });
    if (aError)
        Guarded([aError] { std::rethrow_exception(aError); });
    if (after == TAfterJob::atDisconnect)
        Guarded([this] { FDM.SorvikClient()->Close(); });
    else if (after == TAfterJob::atClose)
        close();
}

void TSorvikForm::WaitForJob()
{
    // The hand-back is queued to this window: run it now.
    FWorker.Wait();
    QCoreApplication::sendPostedEvents(this);
}

void TSorvikForm::ShowProgress(int aDone, int aTotal)
{
    JobProgress->setRange(0, aTotal);
    JobProgress->setValue(aDone);
    JobProgress->setFormat(Q(FormatText(SProgress, {aDone, aTotal})));
}

void TSorvikForm::UpdateActionButtons()
{
    const bool idle = !FWorker.Busy();
    for (QPushButton* button : {Button3, Button5, Button4, Button2})
        button->setEnabled(idle);
}

}  // namespace sorvik
