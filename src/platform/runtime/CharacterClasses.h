#pragma once

#include <cstddef>

namespace platform {

// How many combining marks one character keeps where a text from a peer is shown (a log line,
// a row of the device list): more than any written language puts on one letter, too few to
// pile up over the lines around it.
inline constexpr std::size_t maximumMarksPerCharacter = 8;

// A mark drawn over or around the character before it (nonspacing or enclosing), the kind
// that piles up.
bool isStackingMark(char32_t c);

// A character that is drawn as nothing, or that only steers how the characters around it are
// drawn: every default-ignorable code point (joiners, variation selectors, tag characters,
// fillers) and every format character.
bool isInvisible(char32_t c);

// Follows a text one code point at a time and tells, for each, whether it is a stacking mark
// within the bound of its character, one beyond it, or no mark (which starts the next
// character).
class MarkBound {
public:
    enum class Kind { character, mark, excessMark };
    Kind next(char32_t c)
    {
        if (!isStackingMark(c)) {
            marks_ = 0;
            return Kind::character;
        }
        return ++marks_ > maximumMarksPerCharacter ? Kind::excessMark : Kind::mark;
    }
    // What follows starts afresh, as after a character (used where a code point is written
    // as something else).
    void restart() { marks_ = 0; }

private:
    std::size_t marks_ = 0;
};

} // namespace platform
