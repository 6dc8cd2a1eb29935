#pragma once

// The synthetic input of a desktop action as the steps that send it: pointer
// placement, mouse and keyboard records, pauses. Plain C++, so that the
// Windows layer replays the same plans that every build checks.

#include <cstdint>
#include <string_view>
#include <vector>

namespace ComputerUseInput {

// The Win32 flag values, so that a plan reads the same on every build.
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

struct Step {
    enum class Op { MoveTo, Send, Sleep };
    enum class Device { None, Mouse, Keyboard };
    Op op = Op::Send;
    // MoveTo: the screen position.
    int x = 0;
    int y = 0;
    // Sleep: milliseconds.
    int ms = 0;
    // Send: the records passed in one call, in order.
    struct Record {
        Device device = Device::None;
        std::uint32_t flags = 0;
        std::uint16_t vk = 0;
        std::uint16_t scan = 0;
        std::int32_t mouseData = 0;
        bool operator==(const Record &) const = default;
    };
    std::vector<Record> records;
    bool operator==(const Step &) const = default;
};
using Plan = std::vector<Step>;

// The virtual key of a single character, 0 for none (VkKeyScanW's low byte
// on Windows). ASCII letters come lower-cased; it lower-cases the others.
using CharKey = std::uint16_t (*)(char16_t);

// Named keys after trimming and lower-casing; one character through
// `charKey`, lower-cased first; anything else 0.
[[nodiscard]] std::uint16_t vkFromName(std::u16string_view name, CharKey charKey);

// At least one click, each one call of down and up then a 40 ms pause.
[[nodiscard]] Plan click(int x, int y, bool right, int count);
[[nodiscard]] Plan scroll(int x, int y, int delta);
[[nodiscard]] Plan drag(int startX, int startY, int endX, int endY);
// One down and one up call for every UTF-16 unit.
[[nodiscard]] Plan typeUnits(std::u16string_view text);
// The keys of "a+b+c" pressed in order and released in reverse; parts that
// name no key are left out.
[[nodiscard]] Plan combo(std::u16string_view combination, CharKey charKey);
// Nothing when the name gives no key.
[[nodiscard]] Plan keyDownUp(std::u16string_view name, bool down, CharKey charKey);

} // namespace ComputerUseInput
