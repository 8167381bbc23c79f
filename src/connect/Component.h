// The component base: owner, name, owned children and the loading,
// destroying and design states.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sorvik {

class TComponent {
public:
    explicit TComponent(TComponent* aOwner = nullptr);
    virtual ~TComponent();

    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    // Non-owning: the owner outlives its children.
    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& aName) { FName = aName; }

    // Creates a child that this component owns and destroys with itself.
    template <class T, class... Args>
    T* CreateOwned(Args&&... aArgs)
    {
        auto child = std::make_unique<T>(this, std::forward<Args>(aArgs)...);
        T* result = child.get();
        FComponents.push_back(std::move(child));
        return result;
    }
    // Takes an owned child away from this component; empty when not a child.
    std::unique_ptr<TComponent> ReleaseComponent(TComponent* aChild);
    // Destroys an owned child now.
    void DestroyComponent(TComponent* aChild) { ReleaseComponent(aChild).reset(); }

    std::size_t ComponentCount() const { return FComponents.size(); }
    TComponent* Components(std::size_t aIndex) const { return FComponents.at(aIndex).get(); }

    bool IsLoading() const { return FLoading; }
    bool IsDestroying() const { return FDestroying; }
    bool IsDesigning() const { return FDesigning; }
    void SetDesigning(bool aValue) { FDesigning = aValue; }

    // Loading from a stored description: properties are set between these
    // two calls; EndLoading notifies this component and then its children.
    void BeginLoading();
    void EndLoading();

protected:
    // End-of-loading notification; overrides call the base first.
    virtual void Loaded();
    // Marks the destroying state; a derived destructor calls it before its
    // own tear-down so that overridden work can tell.
    void SetDestroying() { FDestroying = true; }

private:
    TComponent* FOwner;  // not owned
    std::string FName;
    std::vector<std::unique_ptr<TComponent>> FComponents;  // owned children, creation order
    bool FLoading = false;
    bool FDestroying = false;
    bool FDesigning = false;
};

}  // namespace sorvik
