// The facade's hold on its model: construction, copies, assignment, reload
// and destruction. A model freed twice, used after free or never freed shows
// under the sanitizer build.
#include "drovan.h"

#include "support/mat_fixture.h"
#include "support/shared_data.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testdata::scratchDir(std::string("facade_") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        first_ = write("first.mat", "first");
        second_ = write("second.mat", "second");
    }

    std::string write(const std::string& name, const std::string& className) {
        matfixture::ModelContents contents = matfixture::tinyGrammar();
        contents.className = className;
        return matfixture::writeModelFileIn(dir_, name, contents);
    }

    std::string dir_;
    std::string first_;
    std::string second_;
};

TEST_F(Facade, DefaultFacadeIsEmpty) {
    Drovan none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.getClass(), "empty");
    const Drovan copy(none);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.getClass(), "empty");
}

TEST_F(Facade, PathConstructorsLoadTheModel) {
    const Drovan fromString(first_);
    EXPECT_FALSE(fromString.empty());
    EXPECT_EQ(fromString.getClass(), "first");
    const Drovan fromChars(second_.c_str());
    EXPECT_EQ(fromChars.getClass(), "second");

    matfixture::ModelContents unnamed = matfixture::tinyGrammar();
    unnamed.omit.insert("class");
    const std::string path = dir_ + "/unnamed.mat";
    ASSERT_TRUE(matfixture::writeModelFile(path, unnamed));
    EXPECT_EQ(Drovan(path).getClass(), "-");
}

TEST_F(Facade, LoadModelOnAnEmptyFacadeAllocatesAnOwnedModel) {
    Drovan detector;
    EXPECT_TRUE(detector.loadModel(first_));
    EXPECT_FALSE(detector.empty());
    EXPECT_EQ(detector.getClass(), "first");
    // Reloading the owned model in place, then destruction frees it once.
    EXPECT_TRUE(detector.loadModel(second_));
    EXPECT_EQ(detector.getClass(), "second");
}

TEST_F(Facade, ReloadKeepsTheRecordSoCopiesSeeTheNewModel) {
    Drovan owner(first_);
    const Drovan copy(owner);
    Drovan assigned;
    assigned = owner;
    EXPECT_EQ(copy.getClass(), "first");
    EXPECT_TRUE(owner.loadModel(second_));
    EXPECT_EQ(copy.getClass(), "second");
    EXPECT_EQ(assigned.getClass(), "second");
    // A sharing facade reloads the same record too.
    EXPECT_TRUE(assigned.loadModel(first_));
    EXPECT_EQ(owner.getClass(), "first");
}

TEST_F(Facade, DestroyingCopiesLeavesTheOwnersModelUsable) {
    Drovan owner(first_);
    {
        const Drovan copy(owner);
        Drovan assigned;
        assigned = owner;
        EXPECT_EQ(copy.getClass(), "first");
    }
    EXPECT_EQ(owner.getClass(), "first");
    EXPECT_TRUE(owner.loadModel(second_));
    EXPECT_EQ(owner.getClass(), "second");
}

TEST_F(Facade, AssignmentReleasesTheModelTheTargetOwned) {
    Drovan owner(first_);
    Drovan target(second_);
    target = owner;  // target's own model is freed here, not leaked
    EXPECT_EQ(target.getClass(), "first");
    // Assigning the model it already shares changes nothing.
    target = owner;
    EXPECT_EQ(target.getClass(), "first");
    // Neither does self-assignment: the owner keeps and later frees its model.
    Drovan& alias = owner;
    owner = alias;
    EXPECT_EQ(owner.getClass(), "first");
    // Assigning an empty facade frees an owned model and empties the target.
    Drovan other(second_);
    other = Drovan();
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(other.getClass(), "empty");
}

TEST_F(Facade, CopyOfAnEmptyFacadeOwnsTheModelItLoads) {
    const Drovan none;
    Drovan copy(none);
    EXPECT_TRUE(copy.loadModel(first_));
    EXPECT_EQ(copy.getClass(), "first");
    EXPECT_TRUE(none.empty());
    // The model is freed when copy goes; a facade copied from it shares it.
    const Drovan shared(copy);
    EXPECT_EQ(shared.getClass(), "first");
}

TEST_F(Facade, UnreadableModelEndsTheProcessWithStatusOne) {
    const std::string missing = dir_ + "/missing.mat";
    const std::string line = "ERROR >> Model file <" + missing + "> can not be opened\n";
    struct Case {
        const char* what;
        std::function<void()> load;
    };
    const Case cases[] = {
        {"constructed from a string", [&] { Drovan d(missing); }},
        {"constructed from characters", [&] { Drovan d(missing.c_str()); }},
        {"reloaded",
         [&] {
             Drovan d(first_);
             d.loadModel(missing);
         }},
        {"loaded into an empty facade",
         [&] {
             Drovan d;
             d.loadModel(missing);
         }},
    };
    for (const Case& c : cases) {
        const matfixture::ChildResult child = matfixture::runInChild(c.load);
        EXPECT_TRUE(child.exited) << c.what;
        EXPECT_EQ(child.status, 1) << c.what;
        EXPECT_EQ(child.output, line) << c.what;
    }
}

TEST(FacadeRealModels, LoadsReloadsAndDestroysEachRealModel) {
    REQUIRE_SHARED_DATA();
    const char* names[] = {"inriaperson", "person", "car", "bicycle", "bus"};
    for (const char* name : names) {
        const std::string path = testdata::sharedPath(std::string("models/") + name + "_final.mat");
        Drovan detector(path);
        EXPECT_EQ(detector.getClass(), name);
        EXPECT_TRUE(detector.loadModel(path));
        EXPECT_EQ(detector.getClass(), name);
    }
    // One record reloaded with every model in turn.
    Drovan detector;
    for (const char* name : names) {
        EXPECT_TRUE(detector.loadModel(testdata::sharedPath(std::string("models/") + name + "_final.mat")));
        EXPECT_EQ(detector.getClass(), name);
    }
}

}  // namespace
