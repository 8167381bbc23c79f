// How the window's controls are made: named for tests and screen readers,
// captions with their Alt letters, labels tied to what they label.
#pragma once

#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QWidget;

namespace sorvik {

// A caption without its Alt marks, as a screen reader says it.
QString Spoken(const char* aCaption);

// Gives a control its object name, which is also its accessible name
// until something better (its label's text, its caption) replaces it.
template <class T>
T* Named(T* aWidget, const char* aName)
{
    aWidget->setObjectName(QString::fromUtf8(aName));
    aWidget->setAccessibleName(QString::fromUtf8(aName));
    return aWidget;
}

// A label whose Alt letter moves to aBuddy (when given), which is then
// spoken by the label's text.
QLabel* MakeLabel(QWidget* aParent, const char* aName, const char* aCaption, QWidget* aBuddy);
QPushButton* MakeButton(QWidget* aParent, const char* aName, const char* aCaption);
QCheckBox* MakeCheckBox(QWidget* aParent, const char* aName, const char* aCaption);
QComboBox* MakeList(QWidget* aParent, const char* aName);
QSpinBox* MakeCounter(QWidget* aParent, const char* aName, int aLow, int aHigh, int aPosition);

}  // namespace sorvik
