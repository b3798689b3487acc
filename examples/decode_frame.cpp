// Decodes one frame of an image file into a PAM file (8 or 16 bits per sample, with alpha when the image
// has it): decode_frame IN[::N] OUT.pam [--native]
#include <lightbox/lightbox.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

// Loads one frame through the public Lightbox interface and writes it as a PAM text header
// followed by raw rows. The channel count and sample type of the loaded image decide the header
// fields and the row size. Bad usage exits with 2, load or write failures with 1.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: decode_frame IN[::N] OUT.pam [--native]\n";
    return 2;
  }
  lightbox::LoadOptions options;
  options.Native = argc > 3 && std::strcmp(argv[3], "--native") == 0;
  try {
    const lightbox::Image image = lightbox::Load(argv[1], options);
    if (image.Type() == lightbox::SampleType::Float32) {
      std::cerr << "decode_frame: floating-point samples are not written as PAM\n";
      return 1;
    }
    const int c = image.Channels();
    // Indexed by channel count, 1 to 4; entry 0 is a filler.
    const char* tuple[] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    const bool wide = image.Type() == lightbox::SampleType::UInt16;
    std::ofstream out(argv[2], std::ios::binary);
    out << "P7\nWIDTH " << image.Width() << "\nHEIGHT " << image.Height() << "\nDEPTH " << c << "\nMAXVAL "
        << (wide ? 65535 : 255) << "\nTUPLTYPE " << tuple[c] << "\nENDHDR\n";
    // A 16-bit RGB image 100 pixels wide gives 100 * 3 * 2 = 600 bytes.
    const size_t rowBytes = size_t(image.Width()) * c * (wide ? 2 : 1);
    std::vector<char> row(rowBytes);
    for (int y = 0; y < image.Height(); ++y) {
      // Copying leaves the image untouched by the swap and skips any padding within its stride.
      std::memcpy(row.data(), image.Row(y), rowBytes);
      if (wide)  // PAM samples are big-endian
        for (size_t i = 0; i + 1 < rowBytes; i += 2) std::swap(row[i], row[i + 1]);
      out.write(row.data(), std::streamsize(rowBytes));
    }
    if (!out) {
      std::cerr << "decode_frame: cannot write " << argv[2] << "\n";
      return 1;
    }
    std::cout << image.Width() << "x" << image.Height() << " " << c << " channels, " << image.BitsPerSample()
              << " bits, " << image.Format().Name << "\n";
  } catch (const lightbox::Error& e) {
    std::cerr << "decode_frame: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
