// The recipes that spread spotbatch over many cores and machines: GNU
// parallel on one machine, a Slurm job array on a cluster (run here with the
// array's variables set by hand, and a stand-in for spotbatch).
#include "tools/spotbatch/spotbatch_support.h"

#include "support/mat_fixture.h"
#include "support/shared_data.h"
#include "tools/common/program_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace batchtest;

namespace {

const std::string kBash = "/bin/bash";
// DROVAN_SOURCE_DIR has to be defined as a string literal, since the compiler joins it with the
// path that follows.
const std::string kParallelRecipe = DROVAN_SOURCE_DIR "/scripts/spotbatch_parallel.sh";
const std::string kSlurmRecipe = DROVAN_SOURCE_DIR "/scripts/spotbatch_slurm.sh";

// The folder's name holds the test's name but not its suite's, so two tests here must not share a
// name across ParallelRecipe and SlurmRecipe. Several tests count the files in this folder, so an
// extra file written there changes their result.
std::string testScratch() {
    return testdata::scratchDir(std::string("recipes_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Ends each item with a newline, the last one too. An empty list gives an empty text and not one
// blank line.
std::string lines(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += item + "\n";
    }
    return text;
}

// Undoes lines(): the newlines are dropped, and an empty text gives no items. This lets an empty
// slice compare equal to an empty list.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        items.push_back(line);
    }
    return items;
}

// Hands the script to bash as its first argument, so the script needs no execute permission. The
// SPOTBATCH variable tells the recipe which program to start.
Outcome runParallelRecipe(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> command = {kParallelRecipe};
    command.insert(command.end(), args.begin(), args.end());
    Launch launch(command, dir);
    launch.env = {"SPOTBATCH=" + kSpotbatch};
    return run(kBash, launch);
}

TEST(ParallelRecipe, TwoJobsGiveTheRecordsOfOneRunOverTheWholeList) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testScratch();
    std::vector<std::string> photos;
    for (const char* name : {"000034.jpg", "000061.jpg", "000084.jpg"}) {
        photos.push_back(testdata::sharedPath(std::string("images/") + name));
    }
    programs::writeFile(dir + "/photos.txt", lines(photos));
    // Used for the single run and for the recipe alike, so that the records can differ only
    // through the way the work is spread.
    const std::vector<std::string> options = {"-m", modelPath("inriaperson_final"), "-t", "-1.5", "--max-side", "320"};

    std::vector<std::string> whole = options;
    whole.insert(whole.end(), {"--list", "photos.txt"});
    const Outcome one = spotbatch({whole, dir});
    ASSERT_EQ(one.status, 0) << one.err;

    // The recipe's own options come first, then the list and the output file. What follows is
    // meant for spotbatch.
    std::vector<std::string> recipe = {"-j", "2", "photos.txt", "records.jsonl"};
    recipe.insert(recipe.end(), options.begin(), options.end());
    const Outcome spread = runParallelRecipe(recipe, dir);
    ASSERT_EQ(spread.status, 0) << spread.err;
    // Two jobs: one spotbatch over two photos, one over the third.
    EXPECT_NE(spread.err.find("spotbatch: inputs 2, frames 2,"), std::string::npos) << spread.err;
    EXPECT_NE(spread.err.find("spotbatch: inputs 1, frames 1,"), std::string::npos) << spread.err;
    // Only the list and the combined output may remain; whatever the jobs wrote on the way must be
    // gone.
    EXPECT_EQ(folderNames(dir), (std::vector<std::string>{"photos.txt", "records.jsonl"}));

    // Times differ from run to run, so they are taken out before records are compared. The rest
    // must be equal, and in the order of the list, whichever job ended first.
    const std::vector<Json> expected = withoutTimes(parseRecords(one.out));
    const std::vector<Json> combined = withoutTimes(parseRecords(programs::readFile(dir + "/records.jsonl")));
    ASSERT_EQ(expected.size(), photos.size());
    ASSERT_EQ(combined.size(), expected.size());
    // Counted so that the test cannot pass on records that agree only because nothing was found.
    size_t detections = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(combined[i], expected[i]) << "record " << i;
        detections += expected[i].at("detections").size();
    }
    EXPECT_GT(detections, 0u);
}

TEST(ParallelRecipe, EndsWithTheWorstStatusOfItsJobs) {
    REQUIRE_SHARED_DATA();
    const std::string dir = testScratch();
    const std::string model = matfixture::writeModelFileIn(dir, "tiny.mat", matfixture::tinyGrammar());
    writeSmallPhoto("000061.jpg", 40, dir + "/a.png");
    writeSmallPhoto("000084.jpg", 40, dir + "/b.png");
    struct Case {
        std::string name;
        std::vector<std::string> list;
        std::string model;
        int status;  // 2: no output file
    };
    // A missing input gives status 1 but leaves the output with the other records. A model that
    // cannot be read gives 2 and no output file. An empty list is no error: it gives 0 and an
    // output without records.
    const std::vector<Case> cases = {
        {"every input processed", {"a.png", "b.png", "a.png"}, model, 0},
        {"one input missing", {"a.png", "missing.png", "b.png"}, model, 1},
        {"an empty list", {}, model, 0},
        {"an unreadable model", {"a.png", "b.png"}, dir + "/missing.mat", 2},
    };
    for (const Case& c : cases) {
        programs::writeFile(dir + "/list.txt", lines(c.list));
        // Removes the output of the case before, which would otherwise pass for one written by
        // this run. It is no error if there is none.
        fs::remove(dir + "/out.jsonl");
        const Outcome o = runParallelRecipe({"-j", "2", "-s", "1", "list.txt", "out.jsonl", "-m", c.model}, dir);
        EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
        const bool written = c.status < 2;
        EXPECT_EQ(fs::exists(dir + "/out.jsonl"), written) << c.name;
        if (written) {
            const std::vector<Json> records = parseRecords(programs::readFile(dir + "/out.jsonl"));
            // The whole list is expected back, in order: a repeated input has a record each time,
            // and a missing one has a record too.
            EXPECT_EQ(inputsOf(records), c.list) << c.name;
        }
        // Four files are there in any case: the model, the two pictures and the list. The output
        // makes the fifth.
        EXPECT_EQ(folderNames(dir).size(), written ? 5u : 4u) << c.name << ": a temporary file is left";
    }
}

// A spotbatch that keeps its arguments (in OUTPUT.args) and the list it
// reads (in OUTPUT), OUTPUT being its last argument.
std::string writeStandIn(const std::string& dir) {
    const std::string path = dir + "/spotbatch-stand-in";
    // The empty loop runs over all arguments and leaves the last one in the variable. The
    // arguments are written one to a line, so one with a space in it stays whole, and cat copies
    // the list from standard input.
    programs::writeFile(path,
                        "#!/bin/sh\n"
                        "for last; do :; done\n"
                        "printf '%s\\n' \"$@\" > \"$last.args\"\n"
                        "cat > \"$last\"\n");
    // The recipe starts this file as a program, so it must be executable.
    chmod(path.c_str(), 0755);
    return path;
}

// Slices count from 0 whatever the array's first task ID is: slice 0 gives part-00000.jsonl. Even
// the longest int fits the buffer.
std::string partName(int slice) {
    char name[32];
    std::snprintf(name, sizeof(name), "part-%05d.jsonl", slice);
    return name;
}

TEST(SlurmRecipe, ArrayTasksTakeSlicesThatCoverTheListOnceInOrder) {
    const std::string dir = testScratch();
    const std::string standIn = writeStandIn(dir);
    struct Array {
        const char* name;
        int lowest;       // the first task ID
        bool countGiven;  // SLICES instead of SLURM_ARRAY_TASK_COUNT
    };
    const std::vector<Array> arrays = {{"array from 0", 0, false}, {"array from 1", 1, false},
                                       {"count given", 0, true}};
    // The space in the model's name shows whether the recipe passes its arguments on without
    // splitting them. The photo names below contain one for the same check on the list.
    const std::vector<std::string> options = {"-m", "some model.mat", "--every", "5"};
    // Together with the counts 1, 3 and 8 this covers an empty list, lengths that do not divide
    // evenly, such as 7 lines in 3 slices, and more slices than lines, where some slices are
    // empty.
    for (const size_t length : {0u, 5u, 7u}) {
        std::vector<std::string> list;
        for (size_t i = 0; i < length; ++i) {
            list.push_back("frames/photo " + std::to_string(i) + ".jpg");
        }
        programs::writeFile(dir + "/list.txt", lines(list));
        for (const int count : {1, 3, 8}) {
            for (const Array& array : arrays) {
                const std::string where = std::string(array.name) + ", " + std::to_string(count) + " slices of " +
                                          std::to_string(length) + " lines";
                // Parts of an earlier combination must go: after 8 slices, a run of 1 would
                // otherwise find old files in the folder and fail the count at the end.
                fs::remove_all(dir + "/out");
                std::vector<std::string> args = {kSlurmRecipe, "list.txt", "out"};
                args.insert(args.end(), options.begin(), options.end());
                for (int slice = 0; slice < count; ++slice) {
                    Launch launch(args, dir);
                    // An array from 1 with 3 slices has the IDs 1, 2 and 3, which must become
                    // slices 0, 1 and 2. Where SLICES is given, the task count is set to 99, which
                    // matches no count tried here, so the test fails if the recipe uses it. An
                    // empty SLICES has to count as not given.
                    launch.env = {"SPOTBATCH=" + standIn,
                                  "SLURM_ARRAY_TASK_ID=" + std::to_string(array.lowest + slice),
                                  "SLURM_ARRAY_TASK_MIN=" + std::to_string(array.lowest),
                                  array.countGiven ? "SLURM_ARRAY_TASK_COUNT=99" :
                                                     "SLURM_ARRAY_TASK_COUNT=" + std::to_string(count),
                                  array.countGiven ? "SLICES=" + std::to_string(count) : "SLICES="};
                    const Outcome o = run(kBash, launch);
                    ASSERT_EQ(o.status, 0) << where << ", slice " << slice << "\n" << o.err;
                }
                // The parts are joined in slice order. If the result equals the list, no line was
                // lost, taken twice or moved.
                std::vector<std::string> covered;
                for (int slice = 0; slice < count; ++slice) {
                    const std::string part = "out/" + partName(slice);
                    const std::vector<std::string> taken = splitLines(programs::readFile(dir + "/" + part));
                    covered.insert(covered.end(), taken.begin(), taken.end());
                    std::vector<std::string> passed = options;
                    passed.insert(passed.end(), {"--list", "-", "-o", part});
                    EXPECT_EQ(splitLines(programs::readFile(dir + "/" + part + ".args")), passed) << where;
                }
                EXPECT_EQ(covered, list) << where;
                // Each slice leaves its part and the .args file beside it, an empty slice as well:
                // 8 slices make 16 files even for a list of 5 lines.
                EXPECT_EQ(folderNames(dir + "/out").size(), 2u * static_cast<size_t>(count)) << where;
            }
        }
    }
}

TEST(SlurmRecipe, RefusesToRunOutsideAnArrayOrItsSlices) {
    const std::string dir = testScratch();
    const std::string standIn = writeStandIn(dir);
    programs::writeFile(dir + "/list.txt", "a.jpg\nb.jpg\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // Each case breaks one condition. With a count of 2 starting from 0 the valid IDs are 0 and 1,
    // so 2 is past the end; with a first ID of 1, the ID 0 would give slice -1. A variable set to
    // nothing has to be treated as missing.
    const std::vector<Case> cases = {
        {"not an array task", {"list.txt", "out"}, {"SLURM_ARRAY_TASK_ID=", "SLURM_ARRAY_TASK_COUNT=2"}},
        {"no count", {"list.txt", "out"}, {"SLURM_ARRAY_TASK_ID=0", "SLURM_ARRAY_TASK_COUNT="}},
        {"zero slices", {"list.txt", "out"}, {"SLURM_ARRAY_TASK_ID=0", "SLICES=0"}},
        {"task past the slices", {"list.txt", "out"}, {"SLURM_ARRAY_TASK_ID=2", "SLURM_ARRAY_TASK_COUNT=2"}},
        {"task before the first", {"list.txt", "out"},
         {"SLURM_ARRAY_TASK_ID=0", "SLURM_ARRAY_TASK_MIN=1", "SLURM_ARRAY_TASK_COUNT=2"}},
        {"missing list", {"missing.txt", "out"}, {"SLURM_ARRAY_TASK_ID=0", "SLURM_ARRAY_TASK_COUNT=2"}},
        {"no output folder", {"list.txt"}, {"SLURM_ARRAY_TASK_ID=0", "SLURM_ARRAY_TASK_COUNT=2"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {kSlurmRecipe};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Launch launch(args, dir);
        // The blank values come first and the case's own settings after them, so a case names only
        // the variables that matter to it.
        launch.env = {"SPOTBATCH=" + standIn, "SLURM_ARRAY_TASK_MIN=", "SLICES="};
        launch.env.insert(launch.env.end(), c.env.begin(), c.env.end());
        const Outcome o = run(kBash, launch);
        EXPECT_EQ(o.status, 2) << c.name << "\n" << o.err;
        EXPECT_FALSE(o.err.empty()) << c.name;
        // The recipe must refuse before it creates the output folder. The cases share one scratch
        // folder, so an out folder left by one of them would fail the later ones too.
        EXPECT_FALSE(fs::exists(dir + "/out")) << c.name;
    }
}

}  // namespace
