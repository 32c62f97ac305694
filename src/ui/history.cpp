#include "ui/history.hpp"

#include <utility>

#include "core/presets.hpp"
#include "core/shared.hpp"

namespace prismdeck {

// With a limit of 2 and steps A and B, B undone, recording C erases B and leaves A, C; recording D
// then drops A. The boundary is set last because both the erase and the trimming change the count.
void History::record(Step step) {
    steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(done_), steps_.end());
    steps_.push_back(std::move(step));
    while (steps_.size() > limit_)
        steps_.pop_front();
    done_ = steps_.size();
}

void History::record_continued(Step step) {
    if (done_ == 0 || done_ != steps_.size() || steps_.back().kind != step.kind) {
        record(std::move(step));
        return;
    }
    // The old before and active_before stay: A to B followed by B to C becomes A to C, and one
    // undo returns to A.
    Step& last = steps_.back();
    last.label = std::move(step.label);
    last.after = step.after;
    last.active_after = std::move(step.active_after);
}

// The pointer leads into steps_, so it must not be used after a record that may erase or drop that
// step.
const Step* History::to_undo() const {
    return done_ > 0 ? &steps_[done_ - 1] : nullptr;
}

const Step* History::to_redo() const {
    return done_ < steps_.size() ? &steps_[done_] : nullptr;
}

void History::undone() {
    if (done_ > 0)
        --done_;
}

void History::redone() {
    if (done_ < steps_.size())
        ++done_;
}

Layout layout_of(const Board& board) {
    return board.pads;
}

ListChange ListChange::of(const std::vector<Preset>& list, std::string name, std::optional<Preset> added) {
    ListChange change{std::move(name), {}, std::move(added), std::nullopt, std::nullopt};
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].name == change.name)
            change.removed.push_back({i, list[i]});
    return change;
}

ListChange ListChange::rename(std::string from, std::string to) {
    return {std::move(from), {}, std::nullopt, std::nullopt, std::move(to)};
}

Step Step::pads(std::string label, const Layout& before, const Layout& after, std::optional<std::string> active) {
    return {Kind::Pads, std::move(label), before, after, active, active, std::nullopt};
}

Step Step::load(const std::string& name, const Layout& before, const Layout& after,
                std::optional<std::string> active_before) {
    return {Kind::Load, "Load '" + name + "'", before, after, std::move(active_before), name, std::nullopt};
}

Step Step::restored(const Layout& before, const Layout& after, std::optional<std::string> active) {
    return {Kind::Load, "Restore unsaved changes", before, after, active, active, std::nullopt};
}

Step Step::list_change(std::string label, const Layout& board, ListChange change,
                       std::optional<std::string> active_before, std::optional<std::string> active_after) {
    return {Kind::List, std::move(label), board, board, std::move(active_before), std::move(active_after),
            std::move(change)};
}

namespace {

// Brings the board from `from` to `to`: for a pads step only the pads that
// differ between the two, for a load the whole board.
void put_layout(Shared& shared, Step::Kind kind, const Layout& from, const Layout& to,
                const std::optional<std::string>& active) {
    if (kind == Step::Kind::Load) {
        Board board;
        board.pads = to;
        shared.load_board(board, active, Chooser::Undo);
        return;
    }
    std::vector<std::pair<Position, Pad>> changed;
    for (int row = 0; row < GRID_SIZE; ++row)
        for (int col = 0; col < GRID_SIZE; ++col)
            if (from[row][col] != to[row][col])
                changed.push_back({{row, col}, to[row][col]});
    if (!changed.empty())
        shared.restore_pads(changed);
}

}  // namespace

std::optional<std::uint64_t> revert(Shared& shared, const Step& step) {
    // The active preset, the remembered name and the scene button follow a
    // rename in the hub, back as forth.
    if (step.kind == Step::Kind::List && step.list && step.list->renamed_to)
        return shared.rename_preset(*step.list->renamed_to, step.list->name, Write::Undo);
    if (step.kind == Step::Kind::List && step.list) {
        std::vector<std::pair<std::size_t, Preset>> entries;
        for (const PlacedPreset& placed : step.list->removed)
            entries.emplace_back(placed.index, placed.preset);
        return shared.put_back_presets(step.list->name, entries, step.active_before, Write::Undo,
                                       step.list->scene_button);
    }
    put_layout(shared, step.kind, step.after, step.before, step.active_before);
    return std::nullopt;
}

std::optional<std::uint64_t> reapply(Shared& shared, const Step& step) {
    if (step.kind == Step::Kind::List && step.list && step.list->renamed_to)
        return shared.rename_preset(step.list->name, *step.list->renamed_to, Write::Redo);
    if (step.kind == Step::Kind::List && step.list) {
        const std::uint64_t id = step.list->added ? shared.save_preset(*step.list->added, Write::Redo)
                                                  : shared.delete_preset(step.list->name, Write::Redo);
        shared.choose(step.active_after);
        return id;
    }
    put_layout(shared, step.kind, step.before, step.after, step.active_after);
    return std::nullopt;
}

}  // namespace prismdeck
