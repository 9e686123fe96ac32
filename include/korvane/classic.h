// The classic interface of libkorvane, in the global namespace: the
// platform layer (BBitmap, BFile, the translators), the image classes,
// filters, sparse systems, warps, WarpManager and bitmap output. Each
// family also has its own header under include/korvane/; <korvane/korvane.h>
// is the namespace korvane interface and brings in none of these names.
#ifndef KORVANE_CLASSIC_H
#define KORVANE_CLASSIC_H

#include <korvane/version.h>

#include <korvane/platform/SupportDefs.h>
#include <korvane/platform/GraphicsDefs.h>
#include <korvane/platform/Rect.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/Node.h>
#include <korvane/platform/File.h>
#include <korvane/platform/NodeInfo.h>
#include <korvane/platform/Message.h>
#include <korvane/platform/TranslatorFormats.h>
#include <korvane/platform/Translator.h>
#include <korvane/platform/TranslatorRoster.h>
#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/TranslationUtils.h>

#include <korvane/numeric/complex.h>
#include <korvane/numeric/support.h>

#include <korvane/images/RGB8Image.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/Gray8Image.h>
#include <korvane/images/MapImage.h>

#include <korvane/warp/warp.h>
#include <korvane/warp/resample.h>

#include <korvane/filters/FloatKernel.h>
#include <korvane/filters/IntegerKernel.h>
#include <korvane/filters/gradient.h>
#include <korvane/filters/edge_data.h>
#include <korvane/filters/edge_map.h>

#include <korvane/sparse/SparseMatrix.h>
#include <korvane/sparse/sharp_sparse.h>
#include <korvane/sparse/ccd_sparse.h>

#include <korvane/manager/WarpManager.h>

#include <korvane/output/save_bitmap.h>
#include <korvane/output/write_bitmap_file.h>

#endif
