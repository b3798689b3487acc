/* Authoring-time reference for jpeg_tiff_conformance_test.cpp: libtiff's RGBA decode of each JPEG-compressed
 * TIFF, hashed (FNV-1a, 64-bit) over the red, green, blue bytes of the rows from the top. Not built with the
 * project; run once with libtiff installed:
 *   gcc -O1 tests/conformance/jpeg_tiff_reference.c -ltiff -o /tmp/ref && /tmp/ref FILE...
 * Its JPEG decoding is libjpeg's own, so new-style JPEG files must match bit for bit (CMYK with the plain
 * ink formula, which libtiff also uses). */
#include <stdio.h>
#include <stdlib.h>
#include <tiffio.h>

int main(int argc, char** argv) {
  TIFFSetWarningHandler(NULL);
  for (int i = 1; i < argc; ++i) {
    TIFF* t = TIFFOpen(argv[i], "r");
    if (!t) continue;
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    uint32_t* r = malloc((size_t)w * h * 4);
    int ok = r && TIFFReadRGBAImageOriented(t, w, h, r, ORIENTATION_TOPLEFT, 0);
    unsigned long long hs = 1469598103934665603ull;
    for (size_t k = 0; ok && k < (size_t)w * h; ++k) {
      unsigned char c[3] = {TIFFGetR(r[k]), TIFFGetG(r[k]), TIFFGetB(r[k])};
      for (int j = 0; j < 3; ++j) hs = (hs ^ c[j]) * 1099511628211ull;
    }
    printf("%s %d %u %u %016llx\n", argv[i], ok, w, h, hs);
    free(r);
    TIFFClose(t);
  }
  return 0;
}
