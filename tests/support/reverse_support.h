// Helpers of the reversal tests: reading what was written back with giflib, running the
// command-line tool as a child process.
#pragma once

#include <fcntl.h>
#include <gif_lib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace revtest {

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + Path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::filesystem::path& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream out(Path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + Path.string());
}

// Files of a folder, by name.
inline std::vector<std::string> Listing(const std::filesystem::path& Folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A GIF read whole by giflib.
struct TGifCloser {
  void operator()(GifFileType* Gif) const {
    int error = 0;
    DGifCloseFile(Gif, &error);
  }
};
using TSlurped = std::unique_ptr<GifFileType, TGifCloser>;

inline TSlurped Slurp(const std::filesystem::path& Path) {
  int error = 0;
  TSlurped gif(DGifOpenFileName(Path.c_str(), &error));
  if (!gif) throw std::runtime_error(Path.string() + ": " + GifErrorString(error));
  if (DGifSlurp(gif.get()) != GIF_OK)
    throw std::runtime_error(Path.string() + ": " + GifErrorString(gif->Error));
  return gif;
}

// Image I of a slurped file as 0xRRGGBB per pixel (its own rectangle, through its colour table).
inline std::vector<uint32_t> ImageRGB(const GifFileType* Gif, int I) {
  const SavedImage& image = Gif->SavedImages[I];
  const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : Gif->SColorMap;
  const size_t n = size_t(image.ImageDesc.Width) * image.ImageDesc.Height;
  std::vector<uint32_t> rgb(n);
  for (size_t p = 0; p < n; ++p) {
    const GifColorType& c = map->Colors[image.RasterBits[p]];
    rgb[p] = uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
  }
  return rgb;
}

// The version text of a file's header ("GIF89a").
inline std::string Signature(const std::vector<uint8_t>& Bytes) {
  return std::string(Bytes.begin(), Bytes.begin() + std::min<size_t>(6, Bytes.size()));
}

struct TChild {
  int Status = -1;     // exit status, or -1 when it did not exit normally
  long MaxRssKiB = 0;  // peak resident memory of the child
  std::string Out, Err;
};

// Runs Args[0] with Args, stdout and stderr captured through files in Scratch.
inline TChild Run(const std::vector<std::string>& Args, const std::filesystem::path& Scratch) {
  const std::string outPath = (Scratch / "child.out").string();
  const std::string errPath = (Scratch / "child.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv;
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + Args[0] + ": " + std::strerror(rc));
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  TChild child;
  child.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  child.MaxRssKiB = usage.ru_maxrss;
  auto text = [](const std::string& Path) {
    std::vector<uint8_t> b = ReadBytes(Path);
    return std::string(b.begin(), b.end());
  };
  child.Out = text(outPath);
  child.Err = text(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return child;
}

}  // namespace revtest
