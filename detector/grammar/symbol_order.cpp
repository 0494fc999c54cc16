#include "grammar/symbol_order.h"

namespace drovan {

namespace {

enum Mark : int8_t { kUnvisited = 0, kOnPath = 1, kListed = 2 };

// A depth-first walk kept on a stack of its own, so that a grammar with very
// long chains of symbols cannot exhaust the thread's stack.
class Walk {
public:
    Walk(const ModelRecord& model, const ProblemReport& problems, SymbolOrder* order)
        : model_(model), problems_(problems), order_(order), marks_(symbolLimit(model), kUnvisited) {}

    bool isSymbol(int32_t s) const { return s >= 0 && static_cast<size_t>(s) < marks_.size(); }

    void run(int32_t start) {
        enter(start);
        while (!path_.empty()) {
            Frame& frame = path_.back();
            if (frame.next < frame.children.size()) {
                const int32_t child = frame.children[frame.next++];
                if (isSymbol(child) && (*model_.symbols)[child].type == 'N') {
                    enter(child);
                }
                continue;
            }
            marks_[frame.symbol] = kListed;
            order_->list.push_back(frame.symbol);
            path_.pop_back();
        }
    }

private:
    struct Frame {
        int32_t symbol;
        std::vector<int32_t> children;
        size_t next;
    };

    static size_t symbolLimit(const ModelRecord& model) {
        const size_t table = model.symbols ? model.symbols->size() : 0;
        const size_t stated = model.numsymbols > 0 ? static_cast<size_t>(model.numsymbols) : 0;
        return table < stated ? table : stated;
    }

    void enter(int32_t s) {
        if (marks_[s] == kListed) {
            return;
        }
        if (marks_[s] == kOnPath) {
            // Entering the symbol again would never end; it is listed once
            // its first visit completes.
            problems_(Problem::kGrammarCycle);
            return;
        }
        marks_[s] = kOnPath;
        path_.push_back(Frame{s, childrenOf(s), 0});
    }

    // The symbols the walk follows from s, in order. A lone rule is a
    // deformation rule: its first symbol is the only child.
    std::vector<int32_t> childrenOf(int32_t s) const {
        std::vector<int32_t> children;
        if (!model_.rules || static_cast<size_t>(s) >= model_.rules->size()) {
            return children;
        }
        const std::vector<RuleRecord>& set = (*model_.rules)[s];
        if (set.size() == 1) {
            if (set[0].rhs && !set[0].rhs->empty()) {
                children.push_back((*set[0].rhs)[0]);
            }
            return children;
        }
        for (const RuleRecord& rule : set) {
            if (rule.rhs) {
                children.insert(children.end(), rule.rhs->begin(), rule.rhs->end());
            }
        }
        return children;
    }

    const ModelRecord& model_;
    const ProblemReport& problems_;
    SymbolOrder* order_;
    std::vector<int8_t> marks_;
    std::vector<Frame> path_;
};

}  // namespace

SymbolOrder orderSymbols(const ModelRecord& model, const ProblemReport& problems) {
    SymbolOrder order;
    Walk walk(model, problems, &order);
    if (walk.isSymbol(model.start)) {
        walk.run(model.start);
    }
    return order;
}

}  // namespace drovan
