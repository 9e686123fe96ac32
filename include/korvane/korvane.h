// The namespace korvane interface of libkorvane: images with their
// metadata, reading and writing every format, sharpening and its stages.
// It declares nothing outside namespace korvane (macros aside), so it can
// be included beside `using namespace std;` and <complex>. The classic
// interface in the global namespace (WarpManager, RGB8Image, BBitmap, ...)
// is <korvane/classic.h>.
#ifndef KORVANE_KORVANE_H
#define KORVANE_KORVANE_H

#include <korvane/version.h>

#include <korvane/io/Status.h>
#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>
#include <korvane/io/Orientation.h>
#include <korvane/io/PendingOutputs.h>
#include <korvane/engine/Sharpen.h>
#include <korvane/engine/Amount.h>

#endif
