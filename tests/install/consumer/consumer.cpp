// Sharpens one photograph: consumer INPUT OUTPUT.png
#include <korvane/classic.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // The installed header and the installed library are the same release.
  if (std::strcmp(korvane::version(), KORVANE_VERSION_STRING) != 0) return 3;
  RGB8Image input(argv[1]);
  if (!input.IsValid()) return 1;

  WarpManager manager;
  manager.SetLambda(10.0f);
  manager.SetInputImage(&input);
  RGB8Image* sharp = manager.GetWarpedImage();
  if (sharp == nullptr) return 1;

  BBitmap* bitmap = sharp->GetBitmap();
  if (!set_translator("PNG image")) return 1;
  save_bitmap(bitmap, argv[2]);

  delete bitmap;
  delete sharp;
  return RGB8Image(argv[2]).IsValid() ? 0 : 1;
}
