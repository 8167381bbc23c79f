/*
 * Builds the controls through Named, whose object name serves as accessible name until a caption,
 * freed of its "&" marks, replaces it. The Qt parent passed in owns each control.
 */
#include "app/ControlMakers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

namespace sorvik {

QString Spoken(const char* aCaption)
{
    QString text = QString::fromUtf8(aCaption);
    text.remove(QLatin1Char('&'));
    return text;
}

QLabel* MakeLabel(QWidget* aParent, const char* aName, const char* aCaption, QWidget* aBuddy)
{
    auto* label = Named(new QLabel(QString::fromUtf8(aCaption), aParent), aName);
    label->setAccessibleName(Spoken(aCaption));
    if (aBuddy) {
        label->setBuddy(aBuddy);
        // Overwrites the name that Named gave the buddy, so a buddy has to be named before its
        // label is made.
        aBuddy->setAccessibleName(Spoken(aCaption));
    }
    return label;
}

QPushButton* MakeButton(QWidget* aParent, const char* aName, const char* aCaption)
{
    auto* button = Named(new QPushButton(QString::fromUtf8(aCaption), aParent), aName);
    button->setAccessibleName(Spoken(aCaption));
    return button;
}

QCheckBox* MakeCheckBox(QWidget* aParent, const char* aName, const char* aCaption)
{
    auto* box = Named(new QCheckBox(QString::fromUtf8(aCaption), aParent), aName);
    box->setAccessibleName(Spoken(aCaption));
    return box;
}

QComboBox* MakeList(QWidget* aParent, const char* aName)
{
    auto* list = Named(new QComboBox(aParent), aName);
    list->setEditable(false);
    // Has no caption of its own; MakeLabel gives it a spoken one when the list is its buddy.
    return list;
}

QSpinBox* MakeCounter(QWidget* aParent, const char* aName, int aLow, int aHigh, int aPosition)
{
    auto* counter = Named(new QSpinBox(aParent), aName);
    // The range goes first: QSpinBox clamps a value to its current range, 0 to 99 by default, so a
    // position of 500 would end as 99.
    counter->setRange(aLow, aHigh);
    counter->setValue(aPosition);
    return counter;
}

}  // namespace sorvik
