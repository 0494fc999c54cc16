// A model record built with the record builder, prepared for detection,
// with a workspace of given level sizes whose maps a test sets by hand before
// it applies single grammar steps, so that each step's arithmetic can be
// checked on maps worked out by hand.
#ifndef DROVAN_TESTS_GRAMMAR_RIG_H
#define DROVAN_TESTS_GRAMMAR_RIG_H

#include "grammar/prepared_model.h"
#include "grammar/scoring.h"
#include "grammar/workspace.h"
#include "model/model_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace testrecord {

struct GrammarRig {
    std::shared_ptr<const drovan::PreparedModel> prepared;
    drovan::Workspace workspace;

    // ensures: every map of every level allocated, the pyramid's padding set.
    GrammarRig(const drovan::ModelRecord& model, const std::vector<drovan::LevelSize>& sizes, int padx = 0,
               int pady = 0)
        : prepared(drovan::prepareModel(model, drovan::ProblemReport())) {
        workspace.setPadding(padx, pady);
        workspace.allocateMaps(*prepared, sizes, true);
    }

    int storeOf(int value) const { return prepared->valueStore[static_cast<size_t>(value)]; }

    int terminalValue(int symbol) const {
        for (const drovan::Terminal& t : prepared->terminals) {
            if (t.symbol == symbol) {
                return t.value;
            }
        }
        ADD_FAILURE() << "symbol " << symbol << " is no terminal";
        return -1;
    }
    int symbolValue(int symbol) const { return prepared->symbols[static_cast<size_t>(symbol)].value; }
    int ruleValue(int symbol, int rule) const {
        return prepared->symbols[static_cast<size_t>(symbol)].rules[static_cast<size_t>(rule)].value;
    }

    // Sets a value's map at level l from its values listed row by row.
    void set(int value, int l, const std::vector<double>& rowMajor) {
        const drovan::LevelSize& size = workspace.levelSize(l);
        ASSERT_EQ(rowMajor.size(), size.cells());
        double* map = workspace.produce(storeOf(value), l);
        for (int y = 0; y < size.rows; ++y) {
            for (int x = 0; x < size.cols; ++x) {
                map[static_cast<size_t>(x) * size.rows + y] = rowMajor[static_cast<size_t>(y) * size.cols + x];
            }
        }
    }

    // A value's map at level l, row by row.
    std::vector<double> map(int value, int l) const {
        const drovan::LevelSize& size = workspace.levelSize(l);
        const double* m = workspace.store(storeOf(value), l);
        std::vector<double> rowMajor;
        for (int y = 0; y < size.rows; ++y) {
            for (int x = 0; x < size.cols; ++x) {
                rowMajor.push_back(m[static_cast<size_t>(x) * size.rows + y]);
            }
        }
        return rowMajor;
    }

    // The chosen (column, row) of a deformation rule's cells at level l, row
    // by row.
    std::vector<std::pair<int, int>> choices(int symbol, int rule, int l) const {
        const int choice = prepared->symbols[static_cast<size_t>(symbol)].rules[static_cast<size_t>(rule)].choice;
        const drovan::LevelSize& size = workspace.levelSize(l);
        const int32_t* c = workspace.choice(choice, l);
        std::vector<std::pair<int, int>> chosen;
        for (int y = 0; y < size.rows; ++y) {
            for (int x = 0; x < size.cols; ++x) {
                const int32_t index = c[static_cast<size_t>(x) * size.rows + y];
                chosen.emplace_back(index / size.rows, index % size.rows);
            }
        }
        return chosen;
    }

    const drovan::Step* stepOf(int symbol, int rule) const {
        for (const drovan::Step& step : prepared->steps) {
            if (step.symbol == symbol && step.rule == rule) {
                return &step;
            }
        }
        return nullptr;
    }

    // Applies the step of a rule (rule -1: the symbol's maximum) at every
    // level.
    void apply(int symbol, int rule) {
        const drovan::Step* step = stepOf(symbol, rule);
        ASSERT_NE(step, nullptr) << "no step for symbol " << symbol << " rule " << rule;
        for (int l = 0; l < workspace.numlevels(); ++l) {
            drovan::applyStep(*prepared, workspace, *step, l, drovan::widestTarget());
        }
    }
};

}  // namespace testrecord

#endif
