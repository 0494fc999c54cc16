// spotbatch refuses to start, with status 2, when DROVAN_VECTOR_TARGET names
// a target that this processor lacks or none at all, and finds the same on
// every target it has.
#include "spotbatch_support.h"

#include "support/shared_data.h"
#include "support/vector_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SpotbatchVectorTargets, ALackedTargetIsRefusedAndEverySupportedOneRuns) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testdata::scratchDir("spotbatch_vector_targets");
    const std::string model = testdata::sharedPath("models/inriaperson_final.mat");
    const std::string photo = testdata::sharedPath("images/000061.jpg");
    // A name that is no target at all. A processor that has every target leaves this as the only
    // refused value.
    std::vector<std::string> refused = {"sse9"};
    if (const auto lacked = testtargets::lackedTargetName()) {
        refused.push_back(*lacked);
    }
    for (const std::string& value : refused) {
        SCOPED_TRACE(value);
        batchtest::Launch launch({"-m", model, photo}, dir);
        launch.env = {"DROVAN_VECTOR_TARGET=" + value};
        const batchtest::Outcome o = batchtest::spotbatch(launch);
        EXPECT_EQ(o.status, 2);
        // Nothing on standard output: the refusal comes before any record is written.
        EXPECT_EQ(o.out, "");
        // The space after the value makes sure that the message gives the whole name and not a
        // longer one that begins with it.
        EXPECT_NE(o.err.find("DROVAN_VECTOR_TARGET=" + value + " "), std::string::npos) << o.err;
    }
    // Detections of the first supported target, which the others are compared with.
    batchtest::Json first;
    for (drovan::VectorTarget target : drovan::supportedTargets()) {
        SCOPED_TRACE(drovan::vectorTargetName(target));
        batchtest::Launch launch({"-m", model, photo}, dir);
        launch.env = {"DROVAN_VECTOR_TARGET=" + drovan::vectorTargetName(target)};
        const batchtest::Outcome o = batchtest::spotbatch(launch);
        EXPECT_EQ(o.status, 0) << o.err;
        const batchtest::Json record = batchtest::Json::parse(o.out);
        ASSERT_TRUE(record.contains("detections")) << o.out;
        // Empty lists would agree on every target and prove nothing.
        ASSERT_FALSE(record["detections"].empty());
        if (first.is_null()) {
            first = record["detections"];
        }
        // Exact equality without a tolerance: a target whose scores or boxes differ in the output
        // at all fails here.
        EXPECT_EQ(record["detections"], first);
    }
}

}  // namespace
