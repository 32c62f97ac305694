// Undo and redo for the editor: every change a person makes to the pads'
// colours and behaviours, the board as a whole (loading a preset) or the
// preset list, kept as the state before and after it, for this session only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/grid.hpp"
#include "core/preset_format.hpp"
#include "core/shared.hpp"

namespace prismdeck {

// A preset at its place in the list.
struct PlacedPreset {
    std::size_t index{};
    Preset preset;

    bool operator==(const PlacedPreset&) const = default;
};

// A save or a deletion: every preset named `name` left the list (`removed`,
// in list order), and a save put `added` at its end. Or a rename: every
// preset named `name` is named `renamed_to` instead, in its place.
struct ListChange {
    std::string name;
    std::vector<PlacedPreset> removed;
    std::optional<Preset> added;
    // The scene button `name` had, which an undo of a deletion gives back.
    std::optional<int> scene_button;
    std::optional<std::string> renamed_to;

    // What saving `added` (or, without it, deleting `name`) does to `list`.
    static ListChange of(const std::vector<Preset>& list, std::string name, std::optional<Preset> added = std::nullopt);
    static ListChange rename(std::string from, std::string to);

    bool operator==(const ListChange&) const = default;
};

struct Step {
    enum class Kind {
        Pads,  // colours or behaviours of some pads; lit states stay where the behaviour stays
        Load,  // a whole board, as a preset comes: every pad put out, all 64 LEDs sent
        List,  // the preset list
    };

    Kind kind = Kind::Pads;
    std::string label;  // what the status line names: "Delete 'Live'"
    Layout before{};
    Layout after{};
    std::optional<std::string> active_before;
    std::optional<std::string> active_after;
    std::optional<ListChange> list;  // for Kind::List

    // The one way to make each kind of step.
    static Step pads(std::string label, const Layout& before, const Layout& after, std::optional<std::string> active);
    // "Load '{name}'": the board `after` with the preset `name` active, over
    // `before` with `active_before`.
    static Step load(const std::string& name, const Layout& before, const Layout& after,
                     std::optional<std::string> active_before);
    // "Restore unsaved changes": the working copy `after` loaded at start
    // over the saved board `before`, with `active` active throughout.
    static Step restored(const Layout& before, const Layout& after, std::optional<std::string> active);
    // The board stays `board`; the list changes by `change`.
    static Step list_change(std::string label, const Layout& board, ListChange change,
                            std::optional<std::string> active_before, std::optional<std::string> active_after);
};

// The steps done and undone, oldest first, at most `limit` of them: a new
// step drops the oldest beyond that and every step that could be redone.
class History {
public:
    static constexpr std::size_t LIMIT = 200;

    explicit History(std::size_t limit = LIMIT) : limit_(limit) {}

    void record(Step step);
    // Like record, but a step of the same kind as the last one done, with
    // nothing undone since, becomes part of it: the last step keeps its
    // `before` and takes this one's `after`. So a slider drag is one step.
    void record_continued(Step step);

    // The step the next undo reverts, or the next redo does again; null
    // when there is none. undone() and redone() move past it once it is.
    const Step* to_undo() const;
    const Step* to_redo() const;
    void undone();
    void redone();

    std::size_t size() const { return steps_.size(); }

private:
    std::size_t limit_;
    std::deque<Step> steps_;
    std::size_t done_ = 0;  // steps_[0, done_) are done, the rest undone
};

// The pads of a board, without their lit states.
Layout layout_of(const Board& board);

// Brings the hub to the state before `step` (undo) or after it (redo): the
// board, the active preset and, for a list step, the list and presets.json.
// A pads step changes only the pads the step changed; a pad whose
// behaviour stays keeps its lit state. A list step changes the hub's list
// at once and gives the number of its write of the preset file.
std::optional<std::uint64_t> revert(Shared& shared, const Step& step);
std::optional<std::uint64_t> reapply(Shared& shared, const Step& step);

}  // namespace prismdeck
