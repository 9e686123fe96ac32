// Builders of the three arrays of a colour-mosaic interpolation matrix for
// one channel of a w x h image (green/red even rows, blue/green odd rows).
// Sampled pixels and the outer frame get identity rows, the others a
// 13-point (names without suffix) or 5-point (suffix 1) smoothness stencil.
// Only the image's size is used.
//
// Every array is new[] and owned by the caller. Null (and a count of 0)
// when the image is null or invalid, the row lengths are null or do not add
// up to the count, the size is too large for 32-bit entry counts and column
// indices, or the allocation fails.
#ifndef KORVANE_SPARSE_CCD_SPARSE_H
#define KORVANE_SPARSE_CCD_SPARSE_H

#include <korvane/export.h>

#include <cstdint>

class RGB8Image;

// w * h row lengths (1 or 13); count receives their sum.
KORVANE_API uint32_t* ccd_sparse_martix_n_entry(RGB8Image* image, uint32_t channel,
                                                uint32_t& count);
// w * h row lengths (1 or 5); count receives their sum.
KORVANE_API uint32_t* ccd_sparse_martix_n_entry1(RGB8Image* image, uint32_t channel,
                                                 uint32_t& count);
// Columns: k for a row of length 1, the full stencil for any other length.
KORVANE_API int32_t* ccd_sparse_martix_entries(RGB8Image* image, uint32_t* n_entry, uint32_t count);
KORVANE_API int32_t* ccd_sparse_martix_entries1(RGB8Image* image, uint32_t* n_entry,
                                                uint32_t count);
// Values: 1.0 for a row of length 1, the stencil's values otherwise.
KORVANE_API float* ccd_s_sparse_data(RGB8Image* image, uint32_t* n_entry, uint32_t count);
KORVANE_API float* ccd_s_sparse_data1(RGB8Image* image, uint32_t* n_entry, uint32_t count);

#endif
