// The optimal Huffman table of a JPEG scan, built from its symbol counts.
#pragma once

#include <cstdio>

#include <jpeglib.h>

namespace batch_resize {

// Fills `table` from frequencies[0..255] exactly as libjpeg's jpeg_gen_optimal_table does
// (the same lengths, the same order of symbols, the all-ones code kept unused, lengths
// limited to 16 the way the standard says), in time that grows with the symbols used
// rather than with all 257. Like libjpeg's, it overwrites the counts, sets
// frequencies[256], and fails through libjpeg's error handler when a code would be longer
// than 32 bits before the limiting.
void build_optimal_huffman_table(j_compress_ptr codec, JHUFF_TBL* table, long frequencies[257]);

}  // namespace batch_resize
