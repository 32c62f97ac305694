/*
 * Checks the text form of a preset list in both directions, the conversion between a preset and an
 * 8x8 board, and the parsing of the last preset's name. The inputs are strings and values built in
 * memory; no test reads or writes a file or leaves state for another, so they can run in any
 * order. Most tests walk a local table of cases, and SCOPED_TRACE puts the case's name into a
 * failure. from_json gives an empty optional for text it refuses, so a test must check it before
 * using the list inside.
 */
#include "core/preset_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "preset_samples.hpp"

using namespace std::string_literals;

namespace prismdeck {
namespace {

using testing::stage;
using testing::STAGE_JSON;

// Reading and writing are each compared with a fixed sample instead of with each other. A mistake
// made the same way in both directions, such as swapped rows and columns, would cancel out in a
// plain round trip but shows here.
TEST(PresetFormat, StageReadsPadByPadAndWritesBackByteForByte) {
    const auto read = presets::from_json(STAGE_JSON);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, std::vector{stage()});
    EXPECT_EQ(presets::to_json(std::vector{stage()}), STAGE_JSON);
}

TEST(PresetFormat, EmptyListIsTwoBrackets) {
    EXPECT_EQ(presets::to_json({}), "[]");
    // An optional equals a vector when it holds a value and that value is equal, so a refused "[]"
    // fails this check too and cannot pass for an empty list.
    EXPECT_EQ(presets::from_json("[]"), std::vector<Preset>{});
}

// Each input is read and written again, and the output text is compared. That shows both what the
// reader tolerates and the single form the writer gives: no white space, keys in the order name,
// grid, modes, and object form even for a preset read from array form.
TEST(PresetFormat, AcceptedInputsReadAndWriteBackInCompactForm) {
    struct Case {
        const char* name;
        std::string input;
        // Has a modes key in each case, as "[]" where the input gave none.
        std::string written;
    };
    const Case cases[] = {
        {"modes left out", R"([{"name":"A","grid":[[[1,2,3]]]}])", R"([{"name":"A","grid":[[[1,2,3]]],"modes":[]}])"},
        {"unknown keys dropped whatever their value",
         R"([{"color":{"a":[1,{"b":null}],"c":-1.5e3},"name":"A","x":true,"y":"s","z":null,"w":-3,)"
         R"("grid":[],"v":[[[]]],"u":{}}])",
         R"([{"name":"A","grid":[],"modes":[]}])"},
        {"keys in any order", R"([{"modes":[["Toggle"]],"grid":[[[0,0,0]]],"name":"A"}])",
         R"([{"name":"A","grid":[[[0,0,0]]],"modes":[["Toggle"]]}])"},
        {"array form with modes", R"([["A",[[[1,2,3]]],[["Momentary"]]]])",
         R"([{"name":"A","grid":[[[1,2,3]]],"modes":[["Momentary"]]}])"},
        {"array form without modes", R"([["A",[]]])", R"([{"name":"A","grid":[],"modes":[]}])"},
        {"plain behaviours as one-key objects with null",
         R"([{"name":"A","grid":[],"modes":[[{"Static":null},{"Momentary":null},{"Toggle":null}]]}])",
         R"([{"name":"A","grid":[],"modes":[["Static","Momentary","Toggle"]]}])"},
        {"radio groups at both ends", R"([{"name":"A","grid":[],"modes":[[{"Radio":0},{"Radio":255}]]}])",
         R"([{"name":"A","grid":[],"modes":[[{"Radio":0},{"Radio":255}]]}])"},
        {"empty name, grid rows and modes rows", R"([{"name":"","grid":[[],[]],"modes":[[]]}])",
         R"([{"name":"","grid":[[],[]],"modes":[[]]}])"},
        {"shapes kept as read, nothing padded", R"([{"name":"A","grid":[[[1,1,1],[2,2,2],[3,3,3]]],"modes":[[],["Toggle"]]}])",
         R"([{"name":"A","grid":[[[1,1,1],[2,2,2],[3,3,3]]],"modes":[[],["Toggle"]]}])"},
        {"JSON white space around and inside", " \t\r\n[ {\n\"name\" :\t\"A\" , \"grid\" : [ ] } ]\r\n \t",
         R"([{"name":"A","grid":[],"modes":[]}])"},
        {"two presets of one name", R"([{"name":"A","grid":[]},{"name":"A","grid":[[[9,9,9]]]}])",
         R"([{"name":"A","grid":[],"modes":[]},{"name":"A","grid":[[[9,9,9]]],"modes":[]}])"},
        {"escapes in the input decode", R"([{"name":"\u00e9\/\ud83c\udfb9\u0041\"","grid":[]}])",
         "[{\"name\":\"\xC3\xA9/\xF0\x9F\x8E\xB9" "A\\\"\",\"grid\":[],\"modes\":[]}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = presets::from_json(c.input);
        // Ends the whole test on a refused input, since the next line dereferences the result; the
        // cases after it then do not run.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(presets::to_json(*read), c.written);
    }
}

TEST(PresetFormat, OneBadEntryMakesTheWholeFileUnreadable) {
    // Each bad entry follows a good preset, which must be lost with it.
    const auto after_good = [](std::string entry) { return R"([{"name":"Good","grid":[]},)" + entry + "]"; };
    struct Case {
        const char* name;
        std::string text;
    };
    // 256 and 300 would become 0 and 44 if cut to a byte before the range check, so they show that
    // the check comes first. From "trailing comma in the list" on, the cases spell out their whole
    // text, because the fault lies around the entry or in its raw bytes. Among those, C0 AF is a
    // two-byte spelling of "/", ED A0 80 encodes the surrogate U+D800, and E2 82 lacks the third
    // byte of its sequence.
    const Case cases[] = {
        {"duplicate name", after_good(R"({"name":"A","name":"B","grid":[]})")},
        {"duplicate grid", after_good(R"({"name":"A","grid":[],"grid":[]})")},
        {"duplicate unknown key", after_good(R"({"name":"A","grid":[],"x":1,"x":1})")},
        {"missing name", after_good(R"({"grid":[]})")},
        {"missing grid", after_good(R"({"name":"A"})")},
        {"colour above 255", after_good(R"({"name":"A","grid":[[[300,0,0]]]})")},
        {"colour of 256", after_good(R"({"name":"A","grid":[[[0,256,0]]]})")},
        {"negative channel", after_good(R"({"name":"A","grid":[[[0,0,-1]]]})")},
        {"negative zero", after_good(R"({"name":"A","grid":[[[-0,0,0]]]})")},
        {"fraction", after_good(R"({"name":"A","grid":[[[1.0,0,0]]]})")},
        {"exponent", after_good(R"({"name":"A","grid":[[[1e2,0,0]]]})")},
        {"leading zero", after_good(R"({"name":"A","grid":[[[01,0,0]]]})")},
        {"two channels", after_good(R"({"name":"A","grid":[[[1,2]]]})")},
        {"four channels", after_good(R"({"name":"A","grid":[[[1,2,3,4]]]})")},
        {"colour as object", after_good(R"({"name":"A","grid":[[{"r":1,"g":2,"b":3}]]})")},
        {"plain string Radio", after_good(R"({"name":"A","grid":[],"modes":[["Radio"]]})")},
        {"lower-case toggle", after_good(R"({"name":"A","grid":[],"modes":[["toggle"]]})")},
        {"unknown behaviour", after_good(R"({"name":"A","grid":[],"modes":[["Blink"]]})")},
        {"radio group 256", after_good(R"({"name":"A","grid":[],"modes":[[{"Radio":256}]]})")},
        {"radio group negative", after_good(R"({"name":"A","grid":[],"modes":[[{"Radio":-1}]]})")},
        {"radio group fraction", after_good(R"({"name":"A","grid":[],"modes":[[{"Radio":1.5}]]})")},
        {"radio group null", after_good(R"({"name":"A","grid":[],"modes":[[{"Radio":null}]]})")},
        {"plain behaviour with a value", after_good(R"({"name":"A","grid":[],"modes":[[{"Toggle":0}]]})")},
        {"behaviour object with two keys",
         after_good(R"({"name":"A","grid":[],"modes":[[{"Toggle":null,"Static":null}]]})")},
        {"empty behaviour object", after_good(R"({"name":"A","grid":[],"modes":[[{}]]})")},
        {"behaviour as null", after_good(R"({"name":"A","grid":[],"modes":[[null]]})")},
        {"name as null", after_good(R"({"name":null,"grid":[]})")},
        {"name as number", after_good(R"({"name":7,"grid":[]})")},
        {"grid as null", after_good(R"({"name":"A","grid":null})")},
        {"row as null", after_good(R"({"name":"A","grid":[null]})")},
        {"colour as null", after_good(R"({"name":"A","grid":[[null]]})")},
        {"channel as null", after_good(R"({"name":"A","grid":[[[null,0,0]]]})")},
        {"modes as null", after_good(R"({"name":"A","grid":[],"modes":null})")},
        {"array form of one element", after_good(R"(["A"])")},
        {"array form of four elements", after_good(R"(["A",[],[],[]])")},
        {"array form out of order", after_good(R"([[],"A"])")},
        {"preset as null", after_good("null")},
        {"preset as string", after_good(R"("A")")},
        {"trailing comma in the list", R"([{"name":"A","grid":[]},])"},
        {"trailing comma in a row", R"([{"name":"A","grid":[[[1,2,3],]]}])"},
        {"text after the value", R"([{"name":"A","grid":[]}]x)"},
        {"a second value", "[][]"},
        {"byte-order mark", "\xEF\xBB\xBF[]"},
        {"null file", "null"},
        {"object at the top", R"({"name":"A","grid":[]})"},
        {"empty text", ""},
        {"only white space", " \n"},
        {"comment", "[/* no */]"},
        {"raw tab in a string", "[{\"name\":\"a\tb\",\"grid\":[]}]"},
        {"invalid UTF-8 byte", "[{\"name\":\"a\xFF\",\"grid\":[]}]"},
        {"overlong UTF-8", "[{\"name\":\"\xC0\xAF\",\"grid\":[]}]"},
        {"UTF-8 encoded surrogate", "[{\"name\":\"\xED\xA0\x80\",\"grid\":[]}]"},
        {"truncated UTF-8", "[{\"name\":\"\xE2\x82\",\"grid\":[]}]"},
        {"lone surrogate escape", R"([{"name":"\ud800","grid":[]}])"},
        {"invalid UTF-8 after the value", "[] \xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT lets the loop go on, so one run reports all the inputs wrongly accepted.
        EXPECT_FALSE(presets::from_json(c.text).has_value());
    }
}

TEST(PresetFormat, NamesAreEscapedExactlyAndReadBackIdentical) {
    struct Case {
        const char* name;
        std::string raw;
        std::string escaped;
    };
    // The s suffix on the control characters keeps the NUL at their front: the string has four
    // characters, while a plain literal would end at the NUL and give an empty name.
    const Case cases[] = {
        {"quotation mark", R"(say "hi")", R"("say \"hi\"")"},
        {"backslash", R"(a\b)", R"("a\\b")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls as lower-case \\u00xx", "\x00\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
        {"slash and DEL unescaped", "a/b\x7f", "\"a/b\x7f\""},
        {"non-ASCII unescaped", "B\xC3\xBChne \xE8\x88\x9E\xE5\x8F\xB0 \xF0\x9F\x8E\xB9",
         "\"B\xC3\xBChne \xE8\x88\x9E\xE5\x8F\xB0 \xF0\x9F\x8E\xB9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector list{Preset{c.raw, {}, {}}};
        const std::string text = presets::to_json(list);
        EXPECT_EQ(text, R"([{"name":)" + c.escaped + R"(,"grid":[],"modes":[]}])");
        // Compares the whole list, so the name must come back byte for byte, with grid and modes
        // still empty.
        EXPECT_EQ(presets::from_json(text), list);
    }
}

TEST(PresetFormat, NameThatIsNotUtf8IsWrittenReadably) {
    // The literal is split after \xFF because "b" is a hex digit and would be taken into the
    // escape.
    const std::string text = presets::to_json(std::vector{Preset{"a\xFF" "b", {}, {}}});
    EXPECT_EQ(text, "[{\"name\":\"a\xEF\xBF\xBD" "b\",\"grid\":[],\"modes\":[]}]");  // U+FFFD
    // Checks just that the text can be read: the name now holds U+FFFD in place of the bad byte,
    // so it no longer equals the one written.
    EXPECT_TRUE(presets::from_json(text).has_value());
    // One U+FFFD for each byte of a broken sequence, the name valid_utf8 gives
    // for last_preset.txt.
    EXPECT_EQ(presets::to_json(std::vector{Preset{"a\xE2\x82" "b", {}, {}}}),
              "[{\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\",\"grid\":[],\"modes\":[]}]");
}

// One stack frame for each level would overflow: even at 64 bytes a frame, 300,000 levels need
// about 19 MB, more than the usual 8 MB stack on Linux. An overflow would end the test program
// instead of failing a check.
TEST(PresetFormat, DeepNestingIsHandledWithoutRecursion) {
    constexpr std::size_t DEPTH = 300'000;
    const std::string open(DEPTH, '['), close(DEPTH, ']');
    EXPECT_FALSE(presets::from_json(open).has_value());
    // Balanced, so valid JSON, but no preset list: the third bracket opens an array where the
    // array form has its name.
    EXPECT_FALSE(presets::from_json(open + close).has_value());

    // An unknown key's value is skipped however deep it goes.
    const auto under_unknown_key = [](const std::string& value) {
        return R"([{"name":"A","grid":[],"x":)" + value + "}]";
    };
    std::string objects;
    for (std::size_t i = 0; i < DEPTH; ++i) objects += R"({"k":)";
    // The innermost key needs a value before the braces close. With a depth of 2 the text would be
    // {"k":{"k":0}}.
    objects += "0" + std::string(DEPTH, '}');
    for (const std::string& value : {open + close, objects}) {
        const auto read = presets::from_json(under_unknown_key(value));
        ASSERT_TRUE(read.has_value());
        // The extra parentheses keep the macro from splitting its argument at the commas, which
        // braces do not prevent.
        EXPECT_EQ(*read, (std::vector{Preset{"A", {}, {}}}));
    }
    // Skipping a value does not excuse its syntax: here the closing brace of the preset comes
    // while the value's arrays are still open.
    EXPECT_FALSE(presets::from_json(under_unknown_key(open)).has_value());
}

TEST(PresetBoard, ToBoardFillsWhatIsMissingAndCutsWhatIsBeyondEight) {
    const auto color_of = [](std::size_t r, std::size_t c) {
        // Red holds the row and green the column, both counted from 1, so a swapped or shifted
        // index changes the colour. Row 2, column 4 gives {3, 5, 7}.
        return Rgb{static_cast<std::uint8_t>(r + 1), static_cast<std::uint8_t>(c + 1), 7};
    };
    const auto colors = [&](std::size_t rows, std::size_t cols) {
        std::vector<std::vector<Rgb>> grid(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) grid[r].push_back(color_of(r, c));
        }
        return grid;
    };
    struct Case {
        const char* name;
        Preset preset;
        // Size of the top left block that has colours, and of the one that has Toggle, after the
        // cut to eight: 10 rows of 9 colours count as 8 by 8.
        std::size_t colored_rows, colored_cols, toggle_rows, toggle_cols;
    };
    const Case cases[] = {
        {"3 rows of 5 colours, no modes", Preset{"A", colors(3, 5), {}}, 3, 5, 0, 0},
        {"rows and entries beyond the eighth ignored",
         Preset{"B", colors(10, 9), std::vector(9, std::vector(12, PadMode::toggle()))}, 8, 8, 8, 8},
        {"modes without colours", Preset{"C", {}, std::vector(2, std::vector(3, PadMode::toggle()))}, 0, 0, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built from color_of and the block sizes, not from the preset's own lists, so it does not
        // share an indexing mistake with to_board. Pads outside the blocks keep the values of a
        // default board.
        Board expected{};
        for (std::size_t r = 0; r < GRID_SIZE; ++r) {
            for (std::size_t col = 0; col < GRID_SIZE; ++col) {
                if (r < c.colored_rows && col < c.colored_cols) expected.pads[r][col].color = color_of(r, col);
                if (r < c.toggle_rows && col < c.toggle_cols) expected.pads[r][col].mode = PadMode::toggle();
            }
        }
        EXPECT_EQ(c.preset.to_board(), expected);
    }
}

TEST(PresetBoard, PresetFromBoardKeepsEightByEightAndNotTheLitStates) {
    // Five modes against eight columns: the sequence starts three places further on in each row
    // (row 1 begins at 8 % 5 = 3), so neighbouring rows differ and swapped rows would show.
    const PadMode modes[] = {PadMode{}, PadMode::momentary(), PadMode::toggle(), PadMode::radio(3),
                             PadMode::radio(255)};
    Board board{};
    for (int r = 0; r < GRID_SIZE; ++r) {
        for (int c = 0; c < GRID_SIZE; ++c) {
            // The factor 32 spreads the channels over the byte without overflow, as 7 * 32 = 224.
            // Blue is the pad's running number, 0 to 63, so no two pads have the same colour.
            board.pads[r][c] = Pad{Rgb{static_cast<std::uint8_t>(r * 32), static_cast<std::uint8_t>(c * 32),
                                       static_cast<std::uint8_t>(r * 8 + c)},
                                   modes[(r * 8 + c) % std::size(modes)]};
        }
    }
    board.lit[0][1] = board.lit[5][7] = true;

    const Preset preset("Mix", board);
    EXPECT_EQ(preset.name, "Mix");
    // These two checks must end the test when they fail, because the loop below indexes eight rows
    // of both lists.
    ASSERT_EQ(preset.grid.size(), 8u);
    ASSERT_EQ(preset.modes.size(), 8u);
    for (int r = 0; r < GRID_SIZE; ++r) {
        EXPECT_EQ(preset.grid[r].size(), 8u);
        EXPECT_EQ(preset.modes[r].size(), 8u);
    }
    // Row 2, column 5: 2 * 32 = 64, 5 * 32 = 160, 2 * 8 + 5 = 21.
    EXPECT_EQ(preset.grid[2][5], (Rgb{64, 160, 21}));
    EXPECT_EQ(preset.modes[0][3], PadMode::radio(3));

    Board unlit = board;
    // The preset carries no lit states, so the board made back from it is compared with a copy
    // that has them reset.
    unlit.lit = {};
    EXPECT_EQ(preset.to_board(), unlit);
}

TEST(LastPresetName, TrimsUnicodeWhiteSpaceAndGivesNoneWhenBlank) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    // U+200A (E2 80 8A) is trimmed and the next code point, U+200B (E2 80 8B), is kept, which pins
    // the edge of the white space range. Text that is not UTF-8 gives no name at all, unlike
    // to_json, which replaces the bad bytes.
    const Case cases[] = {
        {"plain", "Stage", "Stage"},
        {"spaces before, line break after", "  Stage\n", "Stage"},
        {"inner spaces kept", "\tMy  Stage\r\n", "My  Stage"},
        {"no-break and ideographic spaces", "\xC2\xA0Stage\xE3\x80\x80", "Stage"},
        {"em space, next line, line separator", "\xE2\x80\x83\xC2\x85Stage\xE2\x80\xA8\xE2\x80\xA9", "Stage"},
        {"zero-width space is not white space", "\xE2\x80\x8BStage", "\xE2\x80\x8BStage"},
        {"non-ASCII name", " B\xC3\xBChne ", "B\xC3\xBChne"},
        {"empty", "", std::nullopt},
        {"only ASCII white space", " \n\t\r\v\f", std::nullopt},
        {"only Unicode white space", "\xC2\xA0\xE2\x80\x8A\xE3\x80\x80", std::nullopt},
        {"not UTF-8", "Stage\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional and an empty string are not equal, so a blank text must give no name,
        // not a name of length zero.
        EXPECT_EQ(presets::parse_last_name(c.text), c.expected);
    }
}

}  // namespace
}  // namespace prismdeck
