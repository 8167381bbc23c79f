/*
 * Replaces the accessibility interface Qt would give a combo box, so that assistive tools can read
 * and choose its items while the popup is closed. Install registers a factory with Qt, which calls
 * it when an interface for an object is wanted. The factory answers for combo boxes with a
 * TListInterface, and that makes one TListItemInterface per position on demand. Both kinds read
 * the live widget at each call and keep no copy of its text. Item interfaces are held in Qt's
 * registry, and the list keeps their ids so that it can delete them.
 */
#include "app/AccessibleList.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QMap>
#include <QPointer>

namespace sorvik {

namespace {

// One item of a list: its text, whether it is the one chosen, and the
// press that chooses it.
class TListItemInterface : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // The index is taken as given: child() has already refused negative and too large ones.
    TListItemInterface(QComboBox* aList, int aIndex) : FList(aList), FIndex(aIndex) {}

    // An item stands for a position, not for a text. If the list shrinks from 5 items to 3, the
    // interfaces for 3 and 4 turn invalid, and they serve again should it grow back.
    bool isValid() const override { return FList && FIndex < FList->count(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return parent() ? parent()->window() : nullptr; }
    // Null once the list is destroyed, which is why window() tests it before use.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(FList.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QRect rect() const override { return QRect(); }
    void setText(QAccessible::Text, const QString&) override {}
    QString text(QAccessible::Text aText) const override
    {
        return isValid() && aText == QAccessible::Name ? FList->itemText(FIndex) : QString();
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.invalid = !isValid();
        state.selectable = true;
        state.selected = isValid() && FList->currentIndex() == FIndex;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType aType) override
    {
        // Qt finds the action interface through this call, so without it the press would not be
        // offered.
        return aType == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& aAction) override
    {
        if (isValid() && aAction == pressAction()) {
            // Pressing the item already chosen leaves the choice as it is but still closes the
            // popup.
            FList->setCurrentIndex(FIndex);
            FList->hidePopup();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // Goes null by itself when the list is destroyed, so an item still held elsewhere reports
    // itself invalid instead of reading a dead widget.
    QPointer<QComboBox> FList;
    int FIndex;
};

// A list says what it is for (its label's text) as its name and the item
// shown as its value; its children are its items, each chosen by a press,
// and its own press opens or closes it. Qt's own interface names a list by
// its value on this platform and offers its items only through the popup.
class TListInterface : public QAccessibleWidget {
public:
    explicit TListInterface(QComboBox* aList) : QAccessibleWidget(aList, QAccessible::ComboBox) {}
    ~TListInterface() override
    {
        // Registering handed the items to Qt's registry, so they are deleted there by id, not with
        // delete.
        for (QAccessible::Id id : FItems)
            QAccessible::deleteAccessibleInterface(id);
    }

    QComboBox* List() const { return static_cast<QComboBox*>(widget()); }
    QString text(QAccessible::Text aText) const override
    {
        if (aText == QAccessible::Name)
            return List()->accessibleName();
        if (aText == QAccessible::Value)
            return List()->currentText();
        return QAccessibleWidget::text(aText);
    }
    int childCount() const override { return List()->count(); }
    QAccessibleInterface* child(int aIndex) const override
    {
        if (aIndex < 0 || aIndex >= List()->count())
            return nullptr;
        // Value gives 0 for an index not yet asked for, and 0 is no valid id, so the item is then
        // made below. Later calls return the same object, as indexOfChild compares by pointer.
        if (QAccessible::Id id = FItems.value(aIndex))
            return QAccessible::accessibleInterface(id);
        auto* item = new TListItemInterface(List(), aIndex);
        FItems.insert(aIndex, QAccessible::registerAccessibleInterface(item));
        return item;
    }
    int indexOfChild(const QAccessibleInterface* aChild) const override
    {
        // Only items that child() has already made can be found; any other interface gives -1.
        for (auto it = FItems.cbegin(); it != FItems.cend(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == aChild)
                return it.key();
        return -1;
    }
    QStringList actionNames() const override
    {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& aAction) override
    {
        // Both names act as one toggle; other actions, such as setting the focus, go to the base
        // class.
        if (aAction != showMenuAction() && aAction != pressAction())
            return QAccessibleWidget::doAction(aAction);
        if (List()->view()->isVisible())
            List()->hidePopup();
        else
            List()->showPopup();
    }

private:
    mutable QMap<int, QAccessible::Id> FItems;  // made when first asked for
};

QAccessibleInterface* AccessibleListFactory(const QString& aClassName, QObject* aObject)
{
    // Qt tries the class name of the object and then those of its base classes, so a subclass of
    // QComboBox arrives here too. The name is what makes the cast valid.
    if (aClassName == QLatin1String("QComboBox") && aObject && aObject->isWidgetType())
        return new TListInterface(static_cast<QComboBox*>(aObject));
    // Null tells Qt to go on looking, so other widgets keep their usual interface.
    return nullptr;
}

}  // namespace

void TAccessibleList::Install()
{
    // The initialiser of a local static runs once, so further calls do nothing.
    static const bool installed = [] {
        QAccessible::installFactory(AccessibleListFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace sorvik
