// The settings dialog: the application's own settings (section
// "VM_WS-Client") and the web-service client's parameters (section "VM_WS")
// of the settings file, edited together. Nothing is applied at once; the
// data module reads the file afresh at the next connection.
//
// Main thread only, and only while the client is closed.
#pragma once

#include <string>
#include <vector>

#include <QDialog>

class QGroupBox;
class QLabel;
class QLineEdit;
class QComboBox;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace sorvik {

class TIniFile;

// Texts of the dialog.
inline constexpr const char* SSetupCaption = "Setings (%s)";  // %s: full path of the settings file
inline constexpr const char* SGatewayUrlForm =
    "Give the gateway as http://host:port or https://host:port, without spaces, user or query";
inline constexpr const char* SGatewayUrlPort = "The port must be a number from 1 to 65535";
inline constexpr const char* SGatewayHttpsNoSsl =
    "An https address needs TLS: choose an SSL method other than \"no SSL\", or use http://";
inline constexpr const char* SGatewayHttpSsl = "An http address is not encrypted: choose \"no SSL\", or use https://";
inline constexpr const char* SNumberRange = "A whole number from %d to %d, please";

// What is wrong with a gateway address (empty: the operator's) used with
// the SSL method of that index, or nothing when it will do.
std::string GatewayUrlProblem(const std::string& aUrl, int aSslMethod);

// Why a numeric field's text (trimmed) is refused: "" when it is a whole
// number in [aLow..aHigh], or empty and not aRequired.
std::string NumberProblem(const std::string& aText, int aLow, int aHigh, bool aRequired);

class TWSSetupDlg : public QDialog {
public:
    explicit TWSSetupDlg(QWidget* aParent = nullptr);

    // Fills the dialog from aSettings: the group "WS client" with its
    // defaults, then the group WS control by control, each list's stored
    // index clamped to its items. The caption names aSettings' file.
    void Load(TIniFile& aSettings);
    // Writes every field as typed and every list's index, in the order Load
    // reads them, then flushes. A write error ends the store at that key;
    // the keys before it stay written.
    void Store(TIniFile& aSettings);

    // Closes with OK only when the gateway address fits the SSL method;
    // otherwise says why beside the address and stays open.
    void accept() override;

protected:
    void showEvent(QShowEvent* aEvent) override;

private:
    // The dialog's own handlers: created (list items, no selection) and
    // about to be shown (caption, position).
    void FormCreate();
    void FormShow();

    std::string FSettingsPath;  // of the file last loaded, for the caption

    // A numeric field's rule, in the receive mode it belongs to (AnyMode:
    // every mode), with the line under it that says why OK was refused.
    static constexpr int AnyMode = -1;
    struct TNumberCheck {
        QLineEdit* Field;
        QLabel* Error;
        int Low, High;
        bool Required;
        int Mode;
    };
    std::vector<TNumberCheck> FChecks;
    void AddNumberCheck(QVBoxLayout* aPair, QLineEdit* aField, int aLow, int aHigh, bool aRequired, int aMode);
    // Checks every field against what Connect would refuse. With aShowNew
    // (OK) each problem is said beside its field and the first gets the
    // focus; without (while editing) only the lines shown are updated, and
    // those whose fields now hold go. True when nothing is refused.
    bool CheckFields(bool aShowNew);

    QWidget* FFields = nullptr;      // the two groups, in FScroll
    QScrollArea* FScroll = nullptr;  // scrolls the fields on a small screen
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* HTTPLogFile = nullptr;
    QLineEdit* LogFile = nullptr;
    QLineEdit* ReconnectTimeout = nullptr;
    QLineEdit* InquireLinkTimeout = nullptr;
    QLineEdit* ReceiverTimeout = nullptr;
    // Holds one edit field or list per key of "VM_WS", named like the key;
    // its children's order is the order of loading and storing.
    QGroupBox* WS = nullptr;
    QComboBox* RECEIVE_MODE = nullptr;
    QComboBox* PULL_SSL_METHOD = nullptr;
    QComboBox* PULL_SSL_VERIFY_MODE = nullptr;
    QLineEdit* GATEWAY_URL = nullptr;
    QLabel* GatewayUrlError = nullptr;  // why OK was refused, beside the address
};

// Runs the dialog on aSettings: creates it, fills it, shows it modally and,
// when the user confirms with OK, stores it. Returns true when it stored.
// The dialog is destroyed whatever happens; a write error (EIniFileError)
// reaches the caller after that.
bool RunSetupDialog(QWidget* aParent, TIniFile& aSettings);
// The same on ProjectIni(), as the main window runs it.
bool RunSetupDialog(QWidget* aParent);

}  // namespace sorvik
