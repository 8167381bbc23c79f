/*
 * Checks ownership and loading of components through a probe that writes its destruction and its
 * Loaded call to a log. The log lives outside the probes, so entries made while an owner is being
 * destroyed can still be read afterwards. The order of the entries is what the tests compare.
 */
#include "connect/Component.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sorvik;

namespace {
class TProbe : public TComponent {
public:
    TProbe(TComponent* aOwner, std::vector<std::string>* aLog, std::string aTag)
        : TComponent(aOwner), FLog(aLog), FTag(std::move(aTag))
    {
    }
    ~TProbe() override { FLog->push_back("~" + FTag); }

protected:
    void Loaded() override
    {
        // The flag is read after the inherited call, so a " (loading)" suffix would show that
        // loading had not ended yet.
        TComponent::Loaded();
        FLog->push_back("Loaded " + FTag + (IsLoading() ? " (loading)" : ""));
    }

private:
    std::vector<std::string>* FLog;
    std::string FTag;
};
}  // namespace

TEST(Component, ChildrenAreDestroyedInReverseOrderAndCanBeReleased)
{
    std::vector<std::string> log;
    {
        TProbe owner(nullptr, &log, "owner");
        owner.CreateOwned<TProbe>(&log, "a");
        auto* b = owner.CreateOwned<TProbe>(&log, "b");
        owner.CreateOwned<TProbe>(&log, "c");
        auto released = owner.ReleaseComponent(b);
        ASSERT_TRUE(released);
        EXPECT_EQ(owner.ComponentCount(), 2u);
        // The pointer is still valid, as released holds the object, but the owner no longer does.
        EXPECT_FALSE(owner.ReleaseComponent(b));
    }
    // released is declared after owner and so dies first, giving "~b"; the owner's own destructor
    // body then runs before its children go.
    EXPECT_EQ(log, (std::vector<std::string>{"~b", "~owner", "~c", "~a"}));
}

TEST(Component, EndLoadingNotifiesOwnerThenChildrenOnce)
{
    std::vector<std::string> log;
    TProbe owner(nullptr, &log, "owner");
    owner.CreateOwned<TProbe>(&log, "child");
    owner.BeginLoading();
    EXPECT_TRUE(owner.IsLoading());
    EXPECT_TRUE(owner.Components(0)->IsLoading());
    owner.EndLoading();
    owner.EndLoading();
    EXPECT_EQ(log, (std::vector<std::string>{"Loaded owner", "Loaded child"}));
}
