/*
 * Translates Mac key codes to X key codes through a table filled at compile time. xKeycode()
 * settles the Command and Control keys itself, because they depend on the object's setting, looks
 * the others up and adds 8 to the evdev code. isKeypad() is a separate fixed list that does not
 * use the table.
 */
#include "apps/host/input/mac_key_table.hpp"

#include <array>

namespace velmor::hostinput {

namespace {

// evdev codes (linux/input-event-codes.h) by Mac virtual key code; 0 where there is none.
constexpr std::array<std::uint16_t, 128> evdev = [] {
    // Zero-filled first, so a Mac code without a pair below, such as 52, reads as having no key.
    std::array<std::uint16_t, 128> t{};
    const std::pair<int, int> pairs[] = {
        {0, 30},   {1, 31},   {2, 32},   {3, 33},   {4, 35},   {5, 34},   {6, 44},   {7, 45},   {8, 46},
        {9, 47},   {10, 86},  {11, 48},  {12, 16},  {13, 17},  {14, 18},  {15, 19},  {16, 21},  {17, 20},
        {18, 2},   {19, 3},   {20, 4},   {21, 5},   {22, 7},   {23, 6},   {24, 13},  {25, 10},  {26, 8},
        {27, 12},  {28, 9},   {29, 11},  {30, 27},  {31, 24},  {32, 22},  {33, 26},  {34, 23},  {35, 25},
        {36, 28},  {37, 38},  {38, 36},  {39, 40},  {40, 37},  {41, 39},  {42, 43},  {43, 51},  {44, 53},
        {45, 49},  {46, 50},  {47, 52},  {48, 15},  {49, 57},  {50, 41},  {51, 14},  {53, 1},   {56, 42},
        {57, 58},  {58, 56},  {60, 54},  {61, 100}, {64, 187}, {65, 83},  {67, 55},  {69, 78},  {71, 69},
        {72, 115}, {73, 114}, {74, 113}, {75, 98},  {76, 96},  {78, 74},  {79, 188}, {80, 189}, {81, 117},
        {82, 82},  {83, 79},  {84, 80},  {85, 81},  {86, 75},  {87, 76},  {88, 77},  {89, 71},  {90, 190},
        {91, 72},  {92, 73},  {93, 124}, {94, 89},  {95, 95},  {96, 63},  {97, 64},  {98, 65},  {99, 61},
        {100, 66}, {101, 67}, {103, 87}, {105, 183}, {106, 186}, {107, 184}, {109, 68}, {110, 127}, {111, 88},
        {113, 185}, {114, 110}, {115, 102}, {116, 104}, {117, 111}, {118, 62}, {119, 107}, {120, 60}, {121, 109},
        {122, 59}, {123, 105}, {124, 106}, {125, 108}, {126, 103},
    };
    for (auto [mac, code] : pairs) {
        t[static_cast<std::size_t>(mac)] = static_cast<std::uint16_t>(code);
    }
    return t;
}();

// Kept out of the table, since the setting decides which pair Command gets. Left and right stay on
// their sides either way.
constexpr std::uint16_t leftCtrl = 29, rightCtrl = 97, leftMeta = 125, rightMeta = 126;

}  // namespace

std::optional<std::uint8_t> MacKeyTable::xKeycode(std::uint16_t macCode) const {
    std::uint16_t code = 0;
    switch (macCode) {
        case 55:
            // Command posts X key 37 (29 + 8) when it acts as Control, otherwise 133 (125 + 8).
            // Case 59 makes the opposite choice, so the two never post the same key.
            code = commandKeyIsControl_ ? leftCtrl : leftMeta;
            break;
        case 54:
            code = commandKeyIsControl_ ? rightCtrl : rightMeta;
            break;
        case 59:
            code = commandKeyIsControl_ ? leftMeta : leftCtrl;
            break;
        case 62:
            code = commandKeyIsControl_ ? rightMeta : rightCtrl;
            break;
        default:
            // Codes of 128 and above lie outside the table and count as having no key.
            code = macCode < evdev.size() ? evdev[macCode] : 0;
            break;
    }
    // Tested before the 8 is added, or a missing key would come out as X key 8. The upper bound
    // keeps the sum within the 8 bits of the result; the highest code listed, 190, gives 198.
    if (code == 0 || code + 8 > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(code + 8);
}

// A list instead of a range, because other keys lie in between: 90 is not a keypad key though 89
// and 91 are. KeyLayout::build relies on this to visit main keys first.
bool MacKeyTable::isKeypad(std::uint16_t macCode) {
    switch (macCode) {
        case 65:
        case 67:
        case 69:
        case 71:
        case 75:
        case 76:
        case 78:
        case 81:
        case 82:
        case 83:
        case 84:
        case 85:
        case 86:
        case 87:
        case 88:
        case 89:
        case 91:
        case 92:
            return true;
        default:
            return false;
    }
}

}  // namespace velmor::hostinput
