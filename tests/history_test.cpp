// The undo history on its own: its bound, and how steps are kept.
#include <string>

#include <gtest/gtest.h>

#include "ui/history.hpp"

namespace prismdeck {
namespace {

// Makes a step told apart by its label and by the colour of pad (0, 0) afterwards; everything
// else, the before state included, keeps its defaults.
Step step(std::string label, Rgb after = {}) {
    Step s;
    s.label = std::move(label);
    s.after[0][0].color = after;
    return s;
}

TEST(HistoryTest, KeepsTheLastLimitStepsAndDropsTheOldest) {
    static_assert(History::LIMIT >= 100);
    History history;
    // Labels run from 0 to LIMIT + 4. Five more steps than fit are recorded, so 0 to 4 are dropped
    // and 5 is the oldest left.
    for (std::size_t i = 0; i < History::LIMIT + 5; ++i)
        history.record(step(std::to_string(i)));
    std::string oldest;
    while (const Step* undone = history.to_undo()) {
        // Copied before undone() moves the history on; the last label copied is that of the oldest
        // step.
        oldest = undone->label;
        history.undone();
    }
    EXPECT_EQ(oldest, "5");
    ASSERT_NE(history.to_redo(), nullptr);
    EXPECT_EQ(history.to_redo()->label, "5");
}

TEST(HistoryTest, ANewStepDropsWhatCouldBeRedone) {
    History history;
    history.record(step("one"));
    history.record(step("two"));
    // Leaves "two" waiting to be redone, which recording "three" then discards.
    history.undone();
    history.record(step("three"));
    EXPECT_EQ(history.to_redo(), nullptr);
    EXPECT_EQ(history.to_undo()->label, "three");
    history.undone();
    EXPECT_EQ(history.to_undo()->label, "one");
}

TEST(HistoryTest, AContinuedStepFoldsIntoTheLastOneOfItsKindUntilSomethingIsUndone) {
    History history;
    Step load = step("load");
    load.kind = Step::Kind::Load;
    history.record(load);
    history.record_continued(step("drag", {1, 0, 0}));  // another kind: a step of its own
    history.record_continued(step("drag", {2, 0, 0}));
    history.record_continued(step("drag", {3, 0, 0}));
    ASSERT_EQ(history.to_undo()->label, "drag");
    EXPECT_EQ(history.to_undo()->after[0][0].color, (Rgb{3, 0, 0}));
    EXPECT_EQ(history.to_undo()->before[0][0].color, (Rgb{0, 0, 0}));
    history.undone();
    EXPECT_EQ(history.to_undo()->label, "load");

    // Brings the drag back and takes it off again, so the last action is an undo and "load" is on
    // top.
    history.redone();
    history.undone();
    history.record_continued(step("drag", {4, 0, 0}));  // after an undo: a new step
    history.undone();
    EXPECT_EQ(history.to_undo()->label, "load");
}

}  // namespace
}  // namespace prismdeck
