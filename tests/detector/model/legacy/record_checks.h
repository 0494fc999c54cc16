// Checks on a model record shared by the reader and record tests.
#ifndef DROVAN_TESTS_RECORD_CHECKS_H
#define DROVAN_TESTS_RECORD_CHECKS_H

#include "drovan.h"

#include <gtest/gtest.h>

// Every table a released record or a failed read could have left behind.
inline void expectNoTablesHeld(const Model& m) {
    EXPECT_EQ(m.filters, nullptr);
    EXPECT_EQ(m.rules, nullptr);
    EXPECT_EQ(m.symbols, nullptr);
    EXPECT_EQ(m.blocksizes, nullptr);
    EXPECT_EQ(m.maxsize, nullptr);
    EXPECT_EQ(m.minsize, nullptr);
    EXPECT_EQ(m.regmult, nullptr);
    EXPECT_EQ(m.learnmult, nullptr);
    EXPECT_EQ(m.lowerbounds, nullptr);
    EXPECT_EQ(m.fusage, nullptr);
    EXPECT_EQ(m.bboxpred, nullptr);
    EXPECT_EQ(m.scoreTemplates, nullptr);
}

// A rule as it is before scoring and after its maps were released.
inline void expectNoRunTimeMaps(const Rule& rule) {
    EXPECT_EQ(rule.score, nullptr);
    EXPECT_EQ(rule.scoreCount, -1);
    EXPECT_EQ(rule.bestX, nullptr);
    EXPECT_EQ(rule.bestXCount, -1);
    EXPECT_EQ(rule.bestY, nullptr);
    EXPECT_EQ(rule.bestYCount, -1);
    EXPECT_FALSE(rule.ownsScore);
}

#endif
