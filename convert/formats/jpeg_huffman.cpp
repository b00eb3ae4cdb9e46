#include "convert/formats/jpeg_huffman.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// jpeglib.h (through the header) must come first.
#include <jerror.h>

namespace batch_resize {

// Huffman's procedure as libjpeg runs it: each step merges the two smallest counts, a tie
// going to the larger symbol, counts above 10^9 never taken (libjpeg starts its search
// there). libjpeg scans all 257 counts twice a step; this scans once, and only the
// symbols still unmerged, which picks the same two.
void build_optimal_huffman_table(j_compress_ptr codec, JHUFF_TBL* table, long frequencies[257]) {
    constexpr int longest = 32;  // before the limiting
    std::uint8_t bits[longest + 1] = {};
    int code_size[257] = {};
    int others[257];  // the next symbol in the same branch of the tree
    std::fill_n(others, 257, -1);
    // The pseudo-symbol 256 takes the last code of the longest length, the all-ones one.
    frequencies[256] = 1;

    std::uint16_t unmerged[257];  // symbols with a count, in increasing order
    int count = 0;
    for (int i = 0; i <= 256; ++i)
        if (frequencies[i]) unmerged[count++] = std::uint16_t(i);
    for (;;) {
        constexpr long none = 1000000000L;
        long v1 = none, v2 = none;
        int c1 = -1, c2 = -1, at1 = -1, at2 = -1;
        // The smallest so far and the smallest of the rest: a new smallest sends the old
        // one to second place, which is then the best of all before it.
        for (int a = 0; a < count; ++a) {
            const long frequency = frequencies[unmerged[a]];
            if (frequency <= v1) {
                v2 = v1, c2 = c1, at2 = at1;
                v1 = frequency, c1 = unmerged[a], at1 = a;
            } else if (frequency <= v2) {
                v2 = frequency, c2 = unmerged[a], at2 = a;
            }
        }
        if (c2 < 0) break;
        frequencies[c1] += frequencies[c2];
        frequencies[c2] = 0;
        std::memmove(unmerged + at2, unmerged + at2 + 1, sizeof *unmerged * (count - at2 - 1));
        --count;

        code_size[c1]++;
        while (others[c1] >= 0) {
            c1 = others[c1];
            code_size[c1]++;
        }
        others[c1] = c2;
        code_size[c2]++;
        while (others[c2] >= 0) {
            c2 = others[c2];
            code_size[c2]++;
        }
    }

    for (int i = 0; i <= 256; ++i) {
        if (code_size[i] == 0) continue;
        if (code_size[i] > longest) ERREXIT(codec, JERR_HUFF_CLEN_OVERFLOW);
        bits[code_size[i]]++;
    }
    // Lengths over 16: two symbols of the longest length at a time move up, one a length
    // shorter and the other under a code of the next shorter length in use, now a prefix.
    int i = longest;
    for (; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0)
                --j;
            bits[i] -= 2;
            bits[i - 1]++;
            bits[j + 1] += 2;
            bits[j]--;
        }
    }
    while (i > 0 && bits[i] == 0)
        --i;
    if (i > 0) bits[i]--;  // the pseudo-symbol's code
    std::memcpy(table->bits, bits, sizeof table->bits);

    // The symbols by length before the limiting, then by value.
    int start[longest + 2] = {};
    for (int j = 0; j <= 255; ++j)
        if (code_size[j]) start[code_size[j] + 1]++;
    for (int length = 1; length <= longest; ++length)
        start[length + 1] += start[length];
    for (int j = 0; j <= 255; ++j)
        if (code_size[j]) table->huffval[start[code_size[j]]++] = UINT8(j);
    table->sent_table = FALSE;
}

}  // namespace batch_resize
