// Prints the ranges of src/extensions/skills/skill_alphanumeric_table.cpp: the code
// points above ASCII that are alphanumeric in Unicode (the Alphabetic
// property, or a Number category: Nd, Nl, No). Only the table is kept in the
// tree, so the build does not need ICU. Run it with
//   g++ gen-unicode-alphanumeric.cpp $(pkg-config --cflags --libs icu-uc) && ./a.out
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/uversion.h>
static bool alnum(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
int main() {
    std::printf("// Unicode %s\n", U_UNICODE_VERSION);
    int n = 0;
    UChar32 start = -1;
    for (UChar32 c = 0x80; c <= 0x110000; ++c) {
        const bool in = c <= 0x10FFFF && alnum(c);
        if (in && start < 0) start = c;
        if (!in && start >= 0) {
            std::printf("{0x%04X, 0x%04X},%s", start, c - 1, (++n % 4 == 0) ? "\n" : " ");
            start = -1;
        }
    }
    std::printf("\n// %d ranges\n", n);
}
