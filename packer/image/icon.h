// The executable's icon: a Windows .ico file, taken apart into the images that the resources hold.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct IconImage {
  std::string directory_entry;  // the .ico's 16-byte entry for it, as read
  std::string data;             // the image itself (a bitmap or a PNG)
};

// The bytes of the icon file `icon`. Throws PackError unless it is a readable regular file that
// is a Windows .ico file (see icon_images).
std::string read_icon_file(const std::filesystem::path& icon);

// The images of the .ico file in `ico`, in its order. Throws PackError, naming `shown`, unless it
// has the .ico header, at least one image, and every image within the file and whole: a PNG with
// all its chunks intact up to IEND, or a bitmap with a positive height and its colour rows.
std::vector<IconImage> icon_images(const std::string& ico, const std::string& shown);
