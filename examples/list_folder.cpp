// Prints the format, frame count, size and metadata of every file in a folder: list_folder DIR
#include <lightbox/lightbox.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

// Collects the regular files directly inside a folder, sorts them by path and prints one line for
// each from two library calls, CountFrames and ReadInfo. A file that fails gets its reason printed
// instead, and the listing goes on.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: list_folder DIR\n";
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // directory_iterator gives no fixed order; sorting makes the output repeatable.
  std::sort(files.begin(), files.end());
  int failed = 0;
  for (const auto& path : files) {
    try {
      const int frames = lightbox::CountFrames(path.string());
      const lightbox::Info info = lightbox::ReadInfo(path.string());
      std::cout << path.filename().string() << ": " << info.Format.Name << " (" << info.Format.Mime << "), "
                << frames << (frames == 1 ? " frame, " : " frames, ") << info.Width << "x" << info.Height
                << ", " << info.BitsPerSample * info.SamplesPerPixel << " bits " << info.Metadata.ToJson()
                << "\n";
    } catch (const lightbox::Error& e) {
      std::cout << path.filename().string() << ": " << e.what() << "\n";
      ++failed;
    }
  }
  // Exits with 1 only when all files failed: 3 of 3 gives 1, while 2 of 3 or an empty folder gives
  // 0.
  return failed == int(files.size()) && !files.empty() ? 1 : 0;
}
