#include "app/AccessibleList.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>

namespace sorvik {

namespace {

// A list's accessible name is its label's text and its value the item
// shown: Qt's own interface for lists names them by their value on this
// platform, which a screen reader then says twice and never says what the
// list is for.
class TListInterface : public QAccessibleWidget {
public:
    explicit TListInterface(QWidget* aList) : QAccessibleWidget(aList, QAccessible::ComboBox) {}
    QString text(QAccessible::Text aText) const override
    {
        const auto* list = static_cast<const QComboBox*>(widget());
        if (aText == QAccessible::Name)
            return list->accessibleName();
        if (aText == QAccessible::Value)
            return list->currentText();
        return QAccessibleWidget::text(aText);
    }
};

QAccessibleInterface* AccessibleListFactory(const QString& aClassName, QObject* aObject)
{
    if (aClassName == QLatin1String("QComboBox") && aObject && aObject->isWidgetType())
        return new TListInterface(static_cast<QWidget*>(aObject));
    return nullptr;
}

}  // namespace

void TAccessibleList::Install()
{
    static const bool installed = [] {
        QAccessible::installFactory(AccessibleListFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace sorvik
