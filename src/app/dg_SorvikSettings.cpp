#include "app/dg_SorvikSettings.h"

#include <algorithm>
#include <memory>
#include <string>

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/AccessibleList.h"
#include "app/QtText.h"
#include "connect/TextHelpers.h"
#include "service/VelmoraWSPort.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/IniFile.h"
#include "settings/IniFileError.h"

namespace sorvik {

namespace {

// Texts of the dialog's controls.
constexpr const char* SOK = "OK";
constexpr const char* SCancel = "Cancel";
constexpr const char* SGroupClient = "WS client";
constexpr const char* SGroupWS = "WS connection";
constexpr const char* SHTTPLogFile = "HTTP log file (NUL..no file)";
constexpr const char* SLogFile = "Log file (NUL..no file)";
constexpr const char* SReconnectTimeout = "Reconect t.(s)";
constexpr const char* SInquireLinkTimeout = "Inqure link t. (s)";
constexpr const char* SReceiverTimeout = "Receiver t. (s)";
constexpr const char* SBA_ID = "BA-ID";
constexpr const char* SPullReceiveTimeout = "receiveBlockPeriod (s)";
constexpr const char* SPullRequestTimeout = "Request timeout (s)";
constexpr const char* SPushPort = "Push listening IP:port";
constexpr const char* SReceiveMode = "Receive mede";
constexpr const char* SSslMethod = "SSL method";
constexpr const char* SSslCrt = "Cerfificate file (PEM)";
constexpr const char* SSslKey = "Key file (PEM)";
constexpr const char* SSslRootCrt = "Root certificate (PEM)";
constexpr const char* SSslVerifyMode = "Certificate verify mode";
constexpr const char* SSessionMax = "Max.sender sessions";
constexpr const char* SSessionStartLimit = "New session start limit";
constexpr const char* STargetNamespace = "Target name space";
constexpr const char* SPullMode = "Pull mode";
constexpr const char* SPushMode = "Push mode";
constexpr const char* SGatewayUrl = "&Gateway address (scheme://host:port)";
// The TLS method a new https address starts with: the last, which
// negotiates the newest TLS the gateway speaks.
constexpr int SslMethodForHttps = 4;
// The method names are those of protocols the TLS library no longer speaks;
// the client keeps the stored numbers but only ever negotiates modern TLS.
constexpr const char* SSslMethodHint =
    "Every choice but \"no SSL\" negotiates TLS 1.2 or higher, whatever its name says.\n"
    "The gateway's certificate is always verified.";
constexpr const char* SNoSettingsFile = "No settings file is open";

// Items of the drop-down lists. The index of an item is what the settings
// file stores and what the client reads as its receive mode (TReceiveMode),
// TLS method and verify mode.
constexpr const char* ReceiveModeNames[] = {"none", "pull", "push"};
constexpr int PullMode = 1;
// The bounds within which the client takes these numbers (beyond them it
// cuts a timeout, and refuses a pull mode without receivers).
constexpr int MaxPullSessions = 64;
constexpr int MaxTimeoutSeconds = 24 * 60 * 60;
constexpr const char* SslMethodNames[] = {"no SSL", "SSL v.2", "SSL v.23", "vSSL v.3", "TLS v.1"};
constexpr const char* VerifyModeNames[] = {"none", "verify-peer"};

QLineEdit* MakeEdit(QWidget* aParent, const char* aName)
{
    auto* edit = new QLineEdit(aParent);
    edit->setObjectName(aName);
    return edit;
}

// A drop-down list the user only picks from; the items come later.
QComboBox* MakeList(QWidget* aParent, const char* aName)
{
    auto* list = new QComboBox(aParent);
    list->setObjectName(aName);
    list->setEditable(false);
    return list;
}

template <std::size_t N>
void SetItems(QComboBox* aList, const char* const (&aItems)[N])
{
    aList->clear();
    for (const char* item : aItems)
        aList->addItem(QString::fromUtf8(item));
    aList->setCurrentIndex(-1);
}

// A label above its field, in the grid's cell (aRow, aColumn).
QVBoxLayout* PlaceField(QGridLayout* aGrid, int aRow, int aColumn, const char* aLabel, QWidget* aField,
                        int aColumnSpan = 1)
{
    auto* label = new QLabel(QString::fromUtf8(aLabel), aField->parentWidget());
    label->setBuddy(aField);
    // What a screen reader says for the field, and how tests find it.
    aField->setAccessibleName(QString::fromUtf8(aLabel).remove(QLatin1Char('&')));
    auto* pair = new QVBoxLayout;
    pair->setSpacing(2);
    pair->addWidget(label);
    pair->addWidget(aField);
    aGrid->addLayout(pair, aRow, aColumn, 1, aColumnSpan);
    return pair;
}

// A red line that says why OK was refused, under what it is about.
QLabel* MakeErrorLine(QWidget* aParent, const QString& aName)
{
    auto* line = new QLabel(aParent);
    line->setObjectName(aName);
    line->setStyleSheet(QStringLiteral("color: #b00020;"));
    line->setWordWrap(true);
    line->hide();
    return line;
}

QFrame* MakeSeparator(QWidget* aParent)
{
    auto* line = new QFrame(aParent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* MakeHeading(QWidget* aParent, const char* aText)
{
    auto* heading = new QLabel(QString::fromUtf8(aText), aParent);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    return heading;
}

}  // namespace

TWSSetupDlg::TWSSetupDlg(QWidget* aParent) : QDialog(aParent)
{
    setObjectName("WSSetupDlg");
    TAccessibleList::Install();

    // "WS client": the application's own settings.
    GroupBox1 = new QGroupBox(QString::fromUtf8(SGroupClient), this);
    GroupBox1->setObjectName("GroupBox1");
    HTTPLogFile = MakeEdit(GroupBox1, "HTTPLogFile");
    LogFile = MakeEdit(GroupBox1, "LogFile");
    ReconnectTimeout = MakeEdit(GroupBox1, "ReconnectTimeout");
    InquireLinkTimeout = MakeEdit(GroupBox1, "InquireLinkTimeout");
    ReceiverTimeout = MakeEdit(GroupBox1, "ReceiverTimeout");
    // Nothing uses this timeout any more; it is shown and kept as stored.
    InquireLinkTimeout->setEnabled(false);
    {
        auto* grid = new QGridLayout(GroupBox1);
        grid->setVerticalSpacing(8);
        PlaceField(grid, 0, 0, SHTTPLogFile, HTTPLogFile, 3);
        PlaceField(grid, 1, 0, SLogFile, LogFile, 3);
        AddNumberCheck(PlaceField(grid, 2, 0, SReconnectTimeout, ReconnectTimeout), ReconnectTimeout, 0,
                       MaxTimeoutSeconds, false, AnyMode);
        PlaceField(grid, 2, 1, SInquireLinkTimeout, InquireLinkTimeout);
        AddNumberCheck(PlaceField(grid, 2, 2, SReceiverTimeout, ReceiverTimeout), ReceiverTimeout, 0, MaxTimeoutSeconds,
                       false, AnyMode);
        for (int column = 0; column < 3; ++column)
            grid->setColumnStretch(column, 1);
    }

    // "WS connection": one control per client parameter, named like its key.
    // They are created in the order in which they are loaded and stored;
    // labels, separators and headings come after them.
    namespace p = ini::params;
    WS = new QGroupBox(QString::fromUtf8(SGroupWS), this);
    WS->setObjectName("WS");
    QLineEdit* baID = MakeEdit(WS, p::BA_ID);
    QLineEdit* receiveTimeout = MakeEdit(WS, p::PULL_RECEIVE_TIMEOUT);
    QLineEdit* requestTimeout = MakeEdit(WS, p::PULL_REQUEST_TIMEOUT);
    QLineEdit* pushPort = MakeEdit(WS, p::PUSH_PORT);
    RECEIVE_MODE = MakeList(WS, p::RECEIVE_MODE);
    PULL_SSL_METHOD = MakeList(WS, p::PULL_SSL_METHOD);
    QLineEdit* sslCrt = MakeEdit(WS, p::PULL_SSL_CRT);
    QLineEdit* sslKey = MakeEdit(WS, p::PULL_SSL_KEY);
    QLineEdit* sslRootCrt = MakeEdit(WS, p::PULL_SSL_ROOT_CRT);
    PULL_SSL_VERIFY_MODE = MakeList(WS, p::PULL_SSL_VERIFY_MODE);
    QLineEdit* sessionMax = MakeEdit(WS, p::PULL_SESSION_MAX);
    QLineEdit* sessionStartLimit = MakeEdit(WS, p::PULL_SESSION_START_LIMIT);
    QLineEdit* targetNamespace = MakeEdit(WS, p::PUSH_TARGET_NAMESPACE);
    // Last of the group's fields, so that the order of the others stays.
    GATEWAY_URL = MakeEdit(WS, p::GATEWAY_URL);
    GATEWAY_URL->setPlaceholderText(QString::fromUtf8(DefaultGatewayAddress));
    GatewayUrlError = MakeErrorLine(WS, QStringLiteral("GatewayUrlError"));

    // The TLS methods belong to the dialog's design; the receive and verify
    // modes are put in by FormCreate.
    SetItems(PULL_SSL_METHOD, SslMethodNames);
    PULL_SSL_METHOD->setToolTip(QString::fromUtf8(SSslMethodHint));
    {
        auto* grid = new QGridLayout(WS);
        grid->setVerticalSpacing(8);
        grid->setHorizontalSpacing(16);
        PlaceField(grid, 0, 0, SGatewayUrl, GATEWAY_URL, 2);
        grid->addWidget(GatewayUrlError, 1, 0, 1, 2);
        constexpr int r = 2;  // the rows of the group's design follow
        PlaceField(grid, r + 0, 0, SBA_ID, baID);
        PlaceField(grid, r + 0, 1, SReceiveMode, RECEIVE_MODE);
        AddNumberCheck(PlaceField(grid, r + 1, 0, SPullRequestTimeout, requestTimeout), requestTimeout, 0,
                       MaxTimeoutSeconds, false, AnyMode);
        AddNumberCheck(PlaceField(grid, r + 1, 1, SPullReceiveTimeout, receiveTimeout), receiveTimeout, 0,
                       MaxTimeoutSeconds, false, AnyMode);
        grid->addWidget(MakeSeparator(WS), r + 2, 0, 1, 2);
        PlaceField(grid, r + 3, 0, SSslMethod, PULL_SSL_METHOD);
        PlaceField(grid, r + 3, 1, SSslRootCrt, sslRootCrt);
        PlaceField(grid, r + 4, 0, SSslCrt, sslCrt);
        PlaceField(grid, r + 4, 1, SSslVerifyMode, PULL_SSL_VERIFY_MODE);
        PlaceField(grid, r + 5, 0, SSslKey, sslKey);
        grid->addWidget(MakeSeparator(WS), r + 6, 0, 1, 2);
        grid->addWidget(MakeHeading(WS, SPullMode), r + 7, 0);
        grid->addWidget(MakeHeading(WS, SPushMode), r + 7, 1);
        // Connect refuses a pull mode without receivers.
        AddNumberCheck(PlaceField(grid, r + 8, 0, SSessionMax, sessionMax), sessionMax, 1, MaxPullSessions, true,
                       PullMode);
        PlaceField(grid, r + 8, 1, SPushPort, pushPort);
        AddNumberCheck(PlaceField(grid, r + 9, 0, SSessionStartLimit, sessionStartLimit), sessionStartLimit, 0,
                       MaxTimeoutSeconds, false, PullMode);
        PlaceField(grid, r + 9, 1, STargetNamespace, targetNamespace);
        for (int column = 0; column < 2; ++column) {
            grid->setColumnStretch(column, 1);
            grid->setColumnMinimumWidth(column, 260);
        }
    }

    OKBtn = new QPushButton(QString::fromUtf8(SOK), this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(QString::fromUtf8(SCancel), this);
    CancelBtn->setObjectName("CancelBtn");
    // Escape and the close box reject the dialog as Cancel does.
    QObject::connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    QObject::connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    // The gateway first. The fields scroll on a screen too small for
    // them; OK and Cancel stay in view below.
    FFields = new QWidget(this);
    FFields->setObjectName("SetupFields");
    auto* fields = new QVBoxLayout(FFields);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->addWidget(WS);
    fields->addWidget(GroupBox1);
    FScroll = new QScrollArea(this);
    FScroll->setObjectName("SetupScroll");
    FScroll->setFrameShape(QFrame::NoFrame);
    FScroll->setWidgetResizable(true);
    FScroll->setWidget(FFields);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(FScroll, 1);
    outer->addLayout(buttons);

    // Tab through the fields as they stand on screen, row by row.
    const QList<QWidget*> tabOrder = {GATEWAY_URL,
                                      baID,
                                      RECEIVE_MODE,
                                      requestTimeout,
                                      receiveTimeout,
                                      PULL_SSL_METHOD,
                                      sslRootCrt,
                                      sslCrt,
                                      PULL_SSL_VERIFY_MODE,
                                      sslKey,
                                      sessionMax,
                                      pushPort,
                                      sessionStartLimit,
                                      targetNamespace,
                                      HTTPLogFile,
                                      LogFile,
                                      ReconnectTimeout,
                                      ReceiverTimeout,
                                      OKBtn,
                                      CancelBtn};
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    // A line that OK showed goes as soon as what it is about holds.
    const auto recheck = [this] { CheckFields(false); };
    for (const TNumberCheck& check : FChecks)
        connect(check.Field, &QLineEdit::textChanged, this, recheck);
    connect(GATEWAY_URL, &QLineEdit::textChanged, this, recheck);
    connect(PULL_SSL_METHOD, &QComboBox::currentIndexChanged, this, recheck);
    connect(RECEIVE_MODE, &QComboBox::currentIndexChanged, this, recheck);

    FormCreate();
}

void TWSSetupDlg::FormCreate()
{
    SetItems(RECEIVE_MODE, ReceiveModeNames);
    SetItems(PULL_SSL_VERIFY_MODE, VerifyModeNames);
}

void TWSSetupDlg::FormShow()
{
    std::string path = FSettingsPath;
    if (path.empty() && ProjectIni())
        path = ProjectIni()->FilePath();
    setWindowTitle(Q(FormatText(SSetupCaption, {path})));

    // As large as the fields ask, within the screen (a title bar allowed
    // for), in the middle of the screen, not of the window that opened it.
    if (QScreen* screen = parentWidget() ? parentWidget()->window()->screen() : this->screen()) {
        const QRect room = screen->availableGeometry().marginsRemoved(QMargins(4, 32, 4, 4));
        const QMargins margins = layout()->contentsMargins();
        const QSize fields = FFields->sizeHint() + QSize(FScroll->verticalScrollBar()->sizeHint().width(), 0);
        const QSize whole(
            fields.width() + margins.left() + margins.right(),
            fields.height() + layout()->spacing() + OKBtn->sizeHint().height() + margins.top() + margins.bottom());
        // A fixed border, of the size the fields ask for or the screen allows.
        setFixedSize(whole.boundedTo(room.size()));
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    GATEWAY_URL->setFocus();
}

void TWSSetupDlg::showEvent(QShowEvent* aEvent)
{
    if (!aEvent->spontaneous())
        FormShow();
    QDialog::showEvent(aEvent);
}

void TWSSetupDlg::Load(TIniFile& aSettings)
{
    namespace c = ini::client;
    const char* section = ini::SectionClient;
    FSettingsPath = aSettings.FilePath();
    LogFile->setText(Q(aSettings.ReadText(section, c::LogFile, c::NoLogFile)));
    HTTPLogFile->setText(Q(aSettings.ReadText(section, c::HttpLogFile, c::NoLogFile)));
    ReconnectTimeout->setText(
        Q(aSettings.ReadText(section, c::ReconnectTimeout, std::to_string(c::ReconnectTimeoutDefault))));
    InquireLinkTimeout->setText(
        Q(aSettings.ReadText(section, c::InquireLinkTimeout, std::to_string(c::InquireLinkTimeoutDefault))));
    ReceiverTimeout->setText(
        Q(aSettings.ReadText(section, c::ReceiverTimeout, std::to_string(c::ReceiverTimeoutDefault))));

    // The key of each control is its name; what the control shows now is the
    // default for an absent key: the operator's address for the gateway.
    GATEWAY_URL->setText(QString::fromUtf8(DefaultGatewayAddress));
    GatewayUrlError->hide();
    for (QObject* child : WS->children()) {
        const std::string key = S(child->objectName());
        if (auto* edit = qobject_cast<QLineEdit*>(child)) {
            edit->setText(Q(aSettings.ReadText(ini::SectionParams, key, S(edit->text()))));
        } else if (auto* list = qobject_cast<QComboBox*>(child)) {
            const int index = aSettings.ReadNumber(ini::SectionParams, key, list->currentIndex());
            list->setCurrentIndex(std::clamp(index, 0, std::max(list->count() - 1, 0)));
        }
    }
    // A first setup pairs an https gateway with TLS rather than with
    // "no SSL", which would fail every call.
    if (aSettings.ReadText(ini::SectionParams, ini::params::PULL_SSL_METHOD, "").empty() &&
        S(GATEWAY_URL->text()).rfind("https://", 0) == 0)
        PULL_SSL_METHOD->setCurrentIndex(SslMethodForHttps);
}

void TWSSetupDlg::AddNumberCheck(QVBoxLayout* aPair, QLineEdit* aField, int aLow, int aHigh, bool aRequired, int aMode)
{
    QLabel* error = MakeErrorLine(aField->parentWidget(), aField->objectName() + QStringLiteral("Error"));
    aPair->addWidget(error);
    FChecks.push_back({aField, error, aLow, aHigh, aRequired, aMode});
}

bool TWSSetupDlg::CheckFields(bool aShowNew)
{
    QWidget* first = nullptr;
    const auto show = [&](QLabel* aLine, QWidget* aField, const std::string& aProblem) {
        if (aProblem.empty() || (!aShowNew && aLine->isHidden())) {
            aLine->setVisible(!aProblem.empty() && aLine->isVisible());
        } else {
            aLine->setText(Q(aProblem));
            aLine->setAccessibleName(Q(aProblem));
            aLine->show();
        }
        if (!aProblem.empty() && !first)
            first = aField;
    };
    show(GatewayUrlError, GATEWAY_URL, GatewayUrlProblem(S(GATEWAY_URL->text()), PULL_SSL_METHOD->currentIndex()));
    for (const TNumberCheck& check : FChecks) {
        const bool applies = check.Mode == AnyMode || check.Mode == RECEIVE_MODE->currentIndex();
        show(check.Error, check.Field,
             applies ? NumberProblem(S(check.Field->text().trimmed()), check.Low, check.High, check.Required)
                     : std::string());
    }
    if (first && aShowNew)
        first->setFocus();
    return !first;
}

std::string NumberProblem(const std::string& aText, int aLow, int aHigh, bool aRequired)
{
    const std::string& text = aText;
    if (text.empty() && !aRequired)
        return {};
    const bool digits = !text.empty() && text.size() <= 9 &&
                        std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (digits && std::stoi(text) >= aLow && std::stoi(text) <= aHigh)
        return {};
    return FormatText(SNumberRange, {aLow, aHigh});
}

void TWSSetupDlg::accept()
{
    if (CheckFields(true))
        QDialog::accept();
}

std::string GatewayUrlProblem(const std::string& aUrl, int aSslMethod)
{
    const std::string url = aUrl.empty() ? std::string(DefaultGatewayAddress) : aUrl;
    bool https = false;
    std::string rest;
    if (url.rfind("https://", 0) == 0) {
        https = true;
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
    } else {
        return SGatewayUrlForm;
    }
    // Blanks, control characters, a user, a query or a fragment: none of
    // them belongs in the address of a SOAP endpoint's host.
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7F || c == '@' || c == '?' || c == '#' || c == '\\')
            return SGatewayUrlForm;
    const std::string authority = rest.substr(0, rest.find('/'));
    std::string host = authority;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return SGatewayUrlForm;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] != ':')
            return SGatewayUrlForm;
    } else if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
    }
    if (host.empty() || host == "[]")
        return SGatewayUrlForm;
    if (host.size() < authority.size()) {
        const std::string port = authority.substr(host.size() + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(port) < 1 || std::stoi(port) > 65535)
            return SGatewayUrlPort;
    }
    if (https && aSslMethod <= 0)
        return SGatewayHttpsNoSsl;
    if (!https && aSslMethod > 0)
        return SGatewayHttpSsl;
    return {};
}

void TWSSetupDlg::Store(TIniFile& aSettings)
{
    namespace c = ini::client;
    const char* section = ini::SectionClient;
    aSettings.WriteText(section, c::LogFile, S(LogFile->text()));
    aSettings.WriteText(section, c::HttpLogFile, S(HTTPLogFile->text()));
    aSettings.WriteText(section, c::ReconnectTimeout, S(ReconnectTimeout->text()));
    aSettings.WriteText(section, c::InquireLinkTimeout, S(InquireLinkTimeout->text()));
    aSettings.WriteText(section, c::ReceiverTimeout, S(ReceiverTimeout->text()));

    for (QObject* child : WS->children()) {
        const std::string key = S(child->objectName());
        if (auto* edit = qobject_cast<QLineEdit*>(child))
            aSettings.WriteText(ini::SectionParams, key, S(edit->text()));
        else if (auto* list = qobject_cast<QComboBox*>(child))
            aSettings.WriteNumber(ini::SectionParams, key, list->currentIndex());
    }
    aSettings.Flush();
}

bool RunSetupDialog(QWidget* aParent, TIniFile& aSettings)
{
    // Owned here alone, so that it is gone before a write error leaves.
    auto dialog = std::make_unique<TWSSetupDlg>(aParent);
    dialog->Load(aSettings);
    if (dialog->exec() != QDialog::Accepted)
        return false;
    dialog->Store(aSettings);
    return true;
}

bool RunSetupDialog(QWidget* aParent)
{
    TIniFile* settings = ProjectIni();
    if (!settings)
        throw EIniFileError(SNoSettingsFile);
    return RunSetupDialog(aParent, *settings);
}

}  // namespace sorvik
