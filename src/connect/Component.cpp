/*
 * Implements ownership and loading over a tree of components, where the owner is told of the end
 * of loading before its children.
 */
#include "connect/Component.h"

#include <algorithm>

namespace sorvik {

TComponent::TComponent(TComponent* aOwner) : FOwner(aOwner) {}

TComponent::~TComponent()
{
    FDestroying = true;
    // Children go in reverse order of creation, each while the owner still exists.
    while (!FComponents.empty()) {
        // Taken off the list first, so a child being destroyed is no longer found among its
        // owner's components.
        std::unique_ptr<TComponent> child = std::move(FComponents.back());
        FComponents.pop_back();
        child.reset();
    }
}

std::unique_ptr<TComponent> TComponent::ReleaseComponent(TComponent* aChild)
{
    auto it =
        std::find_if(FComponents.begin(), FComponents.end(), [aChild](const auto& c) { return c.get() == aChild; });
    if (it == FComponents.end())
        return nullptr;
    std::unique_ptr<TComponent> result = std::move(*it);
    FComponents.erase(it);
    return result;
}

void TComponent::BeginLoading()
{
    FLoading = true;
    for (auto& child : FComponents)
        child->BeginLoading();
}

void TComponent::EndLoading()
{
    if (!FLoading)
        return;
    // Cleared before Loaded, because TConnection::Loaded calls SetActive, which only records the
    // wish while loading.
    FLoading = false;
    Loaded();
    for (auto& child : FComponents)
        child->EndLoading();
}

void TComponent::Loaded() {}

}  // namespace sorvik
