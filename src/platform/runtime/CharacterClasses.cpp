/*
 * Classifies code points with ICU: nonspacing or enclosing marks count as stacking, and format or
 * default-ignorable characters as invisible.
 */
#include "platform/runtime/CharacterClasses.h"

#include <unicode/uchar.h>

namespace platform {

bool isStackingMark(char32_t c)
{
    const auto category = u_charType(UChar32(c));
    return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK;
}

bool isInvisible(char32_t c)
{
    return u_charType(UChar32(c)) == U_FORMAT_CHAR
        || u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

} // namespace platform
