#include "core/led_button.hpp"

#include <gtest/gtest.h>

namespace prismdeck::led_button {
namespace {

using B = std::vector<std::uint8_t>;

// Rows count down from the top while addresses count up from the bottom, so an address is (7 -
// row) * 8 + column.
TEST(LedGrid, AddressesRunFromTheBottomLeftPad) {
    EXPECT_EQ(grid_address(0, 0), 0x38);  // top-left
    EXPECT_EQ(grid_address(0, 7), 0x3F);  // top-right
    EXPECT_EQ(grid_address(7, 0), 0x00);  // bottom-left
    EXPECT_EQ(grid_address(7, 7), 0x07);  // bottom-right
    // (7 - 3) * 8 + 4 = 36 = 0x24; with row and column swapped it would be 0x1B.
    EXPECT_EQ(grid_address(3, 4), 0x24);
    for (const Position& p : all_positions()) EXPECT_EQ(address_position(grid_address(p.row, p.col)), p);
    // Pads end at 0x3F, so 0x40 is the first number without a position.
    EXPECT_EQ(address_position(0x40), std::nullopt);
    EXPECT_EQ(address_position(0x64), std::nullopt);
}

TEST(LedUpdates, OnePerPositionInOrderWithTheShownColour) {
    Board board;
    board.set_pad(0, 0, {{255, 0, 0}, PadMode::toggle()});  // unlit: dimmed
    board.set_pad(7, 7, {{10, 20, 30}, PadMode{}});          // static: full
    const std::vector<Position> positions{{7, 7}, {0, 0}, {7, 7}};
    // The result follows the list it is given, neither sorted nor freed of duplicates, so (7, 7)
    // comes out twice. The unlit Toggle pad shows a fifth of its red: 255 / 5 = 51.
    EXPECT_EQ(led_updates(board, positions),
              (std::vector<LedUpdate>{{0x07, 10, 20, 30}, {0x38, 51, 0, 0}, {0x07, 10, 20, 30}}));
    EXPECT_TRUE(led_updates(board, {}).empty());
}

TEST(RgbMessage, OneRecordAsOnTheWire) {
    const std::vector<LedUpdate> one{{0x38, 255, 128, 0}};
    // SysEx data bytes must stay below 0x80, hence two bytes a channel: 255 becomes 0x01 0x7F and
    // 128 becomes 0x01 0x00. Two address bytes and three such pairs make the 8 bytes of a record.
    const B expected{
        0xF0, 0x47, 0x7F, 0x4F, 0x24,        // header: maker, device, model, set RGB
        0x00, 0x08,                          // payload length 8
        0x38, 0x38,                          // pad range 0x38..0x38
        0x01, 0x7F, 0x01, 0x00, 0x00, 0x00,  // 255, 128, 0 split into top bit + low 7 bits
        0xF7,
    };
    EXPECT_EQ(encode_rgb(one), std::vector<B>{expected});
}

TEST(RgbMessage, ChannelValuesKeepAllEightBits) {
    // 127 and 128 lie on either side of the split, where the top bit moves into the first byte.
    const std::vector<std::pair<std::uint8_t, B>> cases = {
        {0, {0x00, 0x00}}, {127, {0x00, 0x7F}}, {128, {0x01, 0x00}}, {255, {0x01, 0x7F}}};
    for (const auto& [value, bytes] : cases) {
        SCOPED_TRACE(int{value});
        const auto messages = encode_rgb(std::vector<LedUpdate>{{0x05, value, value, value}});
        ASSERT_EQ(messages.size(), 1u);
        const B& m = messages[0];
        // The colours start at byte 9, after five header, two length and two address bytes; the
        // third channel is then bytes 13 and 14.
        for (std::size_t channel = 0; channel < 3; ++channel)
            EXPECT_EQ(B(m.begin() + 9 + 2 * channel, m.begin() + 11 + 2 * channel), bytes);
    }
}

TEST(RgbMessage, SplitsIntoMessagesOfThirtyTwoRecords) {
    struct Case {
        std::size_t records;
        std::vector<std::size_t> per_message;
    };
    // Counts on both sides of each multiple of 32: a full message must not be followed by an empty
    // one, and no records give no message.
    for (const Case& c : std::vector<Case>{{0, {}}, {1, {1}}, {31, {31}}, {32, {32}}, {33, {32, 1}}, {64, {32, 32}},
                                           {65, {32, 32, 1}}}) {
        SCOPED_TRACE(c.records);
        std::vector<LedUpdate> updates;
        // Addresses wrap at 64 to stay on the pads, and neighbours differ, so a record skipped or
        // swapped with the next one shows.
        for (std::size_t i = 0; i < c.records; ++i)
            updates.push_back({static_cast<std::uint8_t>(i % 64), static_cast<std::uint8_t>(i), 0, 0});
        const auto messages = encode_rgb(updates);
        ASSERT_EQ(messages.size(), c.per_message.size());
        std::size_t next = 0;
        for (std::size_t m = 0; m < messages.size(); ++m) {
            const std::size_t n = c.per_message[m];
            const B& bytes = messages[m];
            // Header, length and the closing 0xF7 take 8 bytes, and each record takes 8 more.
            ASSERT_EQ(bytes.size(), 8 + 8 * n);
            // The payload length n * 8 is sent as two 7-bit halves, and (n * 8) >> 7 is n >> 4.
            // For 31 records, 248 gives 0x01 and 0x78.
            EXPECT_EQ(bytes[5], n >> 4);
            EXPECT_EQ(bytes[6], (n * 8) & 0x7F);
            EXPECT_EQ(bytes.back(), 0xF7);
            for (std::size_t r = 0; r < n; ++r, ++next) EXPECT_EQ(bytes[7 + 8 * r], updates[next].address);
        }
        EXPECT_EQ(next, c.records) << "every record sent once, in order";
    }
}

// 32 * 8 = 256 = 2 * 128 + 0; splitting it into ordinary 8-bit bytes would give 01 00 instead.
TEST(RgbMessage, ThirtyTwoRecordsHaveLengthBytes0200) {
    const auto messages = encode_rgb(std::vector<LedUpdate>(32, {0x00, 1, 2, 3}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), 264u);
    EXPECT_EQ(messages[0][5], 0x02);
    EXPECT_EQ(messages[0][6], 0x00);
}

TEST(RgbMessage, FullBoardIsTwoMessagesTopHalfFirst) {
    const auto messages = encode_rgb(led_updates(Board{}, all_positions()));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0][7], 0x38);                // row 0, column 0
    // Byte 7 + 8 * 31 is the address of the last of the 32 records in a message.
    EXPECT_EQ(messages[0][7 + 8 * 31], 0x27);       // row 3, column 7
    EXPECT_EQ(messages[1][7], 0x18);                // row 4, column 0
    EXPECT_EQ(messages[1][7 + 8 * 31], 0x07);       // row 7, column 7
}

TEST(FixedMessages, ResetSequenceAndIdentityRequest) {
    const auto reset = led_reset_sequence();
    // 64 pads, 8 track buttons and 8 scene buttons, which puts the first scene button at index 64
    // + 8 = 72.
    ASSERT_EQ(reset.size(), 80u);
    using M = std::array<std::uint8_t, 3>;
    EXPECT_EQ(reset[0], (M{0x96, 0x38, 0x00}));   // pad off, top-left first
    EXPECT_EQ(reset[1], (M{0x96, 0x39, 0x00}));
    EXPECT_EQ(reset[62], (M{0x96, 0x06, 0x00}));
    EXPECT_EQ(reset[63], (M{0x96, 0x07, 0x00}));  // bottom-right last of the pads
    EXPECT_EQ(reset[64], (M{0x90, 0x64, 0x00}));  // first track button
    EXPECT_EQ(reset[72], (M{0x90, 0x70, 0x00}));  // first scene button
    EXPECT_EQ(reset[79], (M{0x90, 0x77, 0x00}));
    EXPECT_EQ(B(IDENTITY_REQUEST.begin(), IDENTITY_REQUEST.end()), (B{0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}));
}

TEST(Decode, PadNotesBecomeEventsAndEverythingElseIsIgnored) {
    struct Case {
        B message;
        std::optional<PadEvent> event;
    };
    // The channel in the low half of the status byte does not matter. Address 0x10 is 16, two rows
    // above the bottom one, hence row 5. The empty message requires the length to be checked
    // before a byte is read.
    const std::vector<Case> cases = {
        {{0x90, 0x00, 0x7F}, PadEvent{7, 0, true}},    // note-on, bottom-left
        {{0x90, 0x38, 0x00}, PadEvent{0, 0, false}},   // velocity 0 is a release
        {{0x80, 0x3F, 0x40}, PadEvent{0, 7, false}},   // note-off, any velocity
        {{0x9F, 0x10, 0x01}, PadEvent{5, 0, true}},    // note-on on channel 16
        {{0x86, 0x24, 0x00, 0x99}, PadEvent{3, 4, false}},  // extra bytes ignored
        {{0x90, 0x40, 0x7F}, std::nullopt},            // address 64: no pad
        {{0x90, 0x64, 0x7F}, std::nullopt},            // track button
        {{0xB0, 0x30, 0x7F}, std::nullopt},            // control change
        {{0xC0, 0x01, 0x00}, std::nullopt},            // program change
        {{0xE0, 0x00, 0x40}, std::nullopt},            // pitch bend
        {{0x90, 0x00}, std::nullopt},                  // too short
        {{0x90}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        EXPECT_EQ(decode(c.message), c.event);
    }
}

TEST(DecodeScene, SceneButtonNotesBecomeEventsAndNothingElseDoes) {
    struct Case {
        B message;
        std::optional<SceneEvent> event;
    };
    // The event's number is the note less 0x70, so 0x73 is button 3; 0x6F and 0x78 are the nearest
    // notes outside the range.
    const std::vector<Case> cases = {
        {{0x90, 0x70, 0x7F}, SceneEvent{0, true}},   // note-on, top scene button
        {{0x80, 0x77, 0x00}, SceneEvent{7, false}},  // note-off, bottom one
        {{0x90, 0x73, 0x00}, SceneEvent{3, false}},  // velocity 0 is a release
        {{0x9F, 0x71, 0x01}, SceneEvent{1, true}},   // any channel
        {{0x90, 0x6F, 0x7F}, std::nullopt},          // below the scene buttons
        {{0x90, 0x78, 0x7F}, std::nullopt},          // above them
        {{0x90, 0x38, 0x7F}, std::nullopt},          // a pad
        {{0xB0, 0x70, 0x7F}, std::nullopt},          // control change
        {{0x90, 0x70}, std::nullopt},                // too short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        EXPECT_EQ(decode_scene(c.message), c.event);
        // The same message goes to both decoders, so a scene press cannot also count as a pad
        // press.
        if (c.message.size() >= 2 && c.message[1] >= 64) {
            EXPECT_FALSE(decode(c.message)) << "buttons are never pads";
        }
    }
    using M = std::array<std::uint8_t, 3>;
    EXPECT_EQ(scene_led(0, true), (M{0x90, 0x70, 0x01}));   // note-on, channel 1, velocity 1: lit
    EXPECT_EQ(scene_led(7, false), (M{0x90, 0x77, 0x00}));  // velocity 0: out
}

TEST(FaderOrTrackButton, TheFadersAndTrackButtonsOnChannelOneAndNothingElse) {
    struct Case {
        B message;
        bool control;
    };
    const std::vector<Case> cases = {
        {{0xB0, 0x30, 0x00}, true},   // control change, first fader, at the bottom
        {{0xB0, 0x38, 0x7F}, true},   // the master fader, at the top
        {{0xB0, 0x2F, 0x40}, false},  // below the faders
        {{0xB0, 0x39, 0x40}, false},  // above them
        {{0xB1, 0x30, 0x40}, false},  // channel 2
        {{0x90, 0x64, 0x7F}, true},   // note-on, first track button
        {{0x80, 0x6B, 0x00}, true},   // note-off, last one
        {{0x90, 0x6B, 0x00}, true},   // velocity 0, a release
        {{0x90, 0x63, 0x7F}, false},  // between the pads and the track buttons
        {{0x90, 0x6C, 0x7F}, false},  // above the track buttons
        {{0x90, 0x70, 0x7F}, false},  // a scene button
        {{0x90, 0x38, 0x7F}, false},  // a pad
        {{0x91, 0x64, 0x7F}, false},  // channel 2
        {{0xB0, 0x30}, false},        // too short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        EXPECT_EQ(is_fader_or_track_button(c.message), c.control);
    }
}

}  // namespace
}  // namespace prismdeck::led_button
