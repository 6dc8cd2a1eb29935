#include "core/tools/computeruse/computeruseinput.h"

#include <string>

namespace ComputerUseInput {
namespace {

bool blank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v' || c == 0x00A0
        || c == 0x3000 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029;
}

std::u16string_view trimmed(std::u16string_view s)
{
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

Step send(Step::Record record)
{
    Step step;
    step.op = Step::Op::Send;
    step.records.push_back(record);
    return step;
}

Step mouse(std::uint32_t flags, std::int32_t data = 0)
{
    return send({Step::Device::Mouse, flags, 0, 0, data});
}

Step key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags)
{
    return send({Step::Device::Keyboard, flags, vk, scan, 0});
}

Step moveTo(int x, int y)
{
    Step step;
    step.op = Step::Op::MoveTo;
    step.x = x;
    step.y = y;
    return step;
}

Step sleepFor(int ms)
{
    Step step;
    step.op = Step::Op::Sleep;
    step.ms = ms;
    return step;
}

} // namespace

std::uint16_t vkFromName(std::u16string_view raw, CharKey charKey)
{
    const std::u16string_view name = trimmed(raw);
    if (name.size() == 1) {
        const char16_t c = name.front();
        return charKey ? charKey(c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c) : 0;
    }
    // The table's names are ASCII: any other letter leaves no match.
    std::u16string lower(name);
    for (char16_t &c : lower) {
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    }
    static const struct {
        std::u16string_view name;
        std::uint16_t vk;
    } table[] = {
        {u"enter", 13},   {u"return", 13}, {u"tab", 9},       {u"esc", 27},     {u"escape", 27}, {u"backspace", 8},
        {u"delete", 46},  {u"del", 46},    {u"space", 32},    {u"up", 38},      {u"down", 40},   {u"left", 37},
        {u"right", 39},   {u"home", 36},   {u"end", 35},      {u"ctrl", 17},    {u"control", 17}, {u"alt", 18},
        {u"shift", 16},   {u"win", 91},    {u"meta", 91},
    };
    for (const auto &entry : table) {
        if (entry.name == lower)
            return entry.vk;
    }
    return 0;
}

Plan click(int x, int y, bool right, int count)
{
    Plan plan{moveTo(x, y)};
    const std::uint32_t down = right ? kMouseRightDown : kMouseLeftDown;
    const std::uint32_t up = right ? kMouseRightUp : kMouseLeftUp;
    for (int i = 0; i < (count < 1 ? 1 : count); ++i) {
        Step pair = mouse(down);
        pair.records.push_back({Step::Device::Mouse, up, 0, 0, 0});
        plan.push_back(pair);
        plan.push_back(sleepFor(40));
    }
    return plan;
}

Plan scroll(int x, int y, int delta)
{
    return {moveTo(x, y), mouse(kMouseWheel, delta)};
}

Plan drag(int startX, int startY, int endX, int endY)
{
    return {moveTo(startX, startY), mouse(kMouseLeftDown), sleepFor(30), moveTo(endX, endY), sleepFor(30),
            mouse(kMouseLeftUp)};
}

Plan typeUnits(std::u16string_view text)
{
    Plan plan;
    for (const char16_t unit : text) {
        plan.push_back(key(0, unit, kKeyUnicode));
        plan.push_back(key(0, unit, kKeyUnicode | kKeyUp));
    }
    return plan;
}

Plan combo(std::u16string_view combination, CharKey charKey)
{
    std::vector<std::uint16_t> keys;
    while (true) {
        const std::size_t plus = combination.find(u'+');
        const std::u16string_view part = combination.substr(0, plus);
        if (!part.empty()) {
            if (const std::uint16_t vk = vkFromName(part, charKey))
                keys.push_back(vk);
        }
        if (plus == std::u16string_view::npos)
            break;
        combination.remove_prefix(plus + 1);
    }
    Plan plan;
    for (const std::uint16_t vk : keys)
        plan.push_back(key(vk, 0, 0));
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        plan.push_back(key(*it, 0, kKeyUp));
    return plan;
}

Plan keyDownUp(std::u16string_view name, bool down, CharKey charKey)
{
    const std::uint16_t vk = vkFromName(name, charKey);
    if (!vk)
        return {};
    return {key(vk, 0, down ? 0 : kKeyUp)};
}

} // namespace ComputerUseInput
