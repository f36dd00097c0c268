// The scratch PNG through which the window's road passes each frame ("temp.png" in the scratch
// folder). It is made afresh for every frame: whatever stands at that name is removed, never
// opened, and a new file is created in its place that no link, FIFO or file planted there (or
// held open by someone else) can redirect, block or read.
#pragma once

#include <string>

#include "platform/file_handle.h"
#include "platform/graphics.h"

class TScratchFile {
 public:
  // Creates Folder/temp.png anew. Raises Exception naming the folder or file and the cause.
  explicit TScratchFile(const std::string& Folder);
  ~TScratchFile();
  TScratchFile(const TScratchFile&) = delete;
  TScratchFile& operator=(const TScratchFile&) = delete;

  // The file's name in the folder, for messages.
  const std::string& Path() const { return FPath; }
  // A name that reaches exactly the file created, whatever happens to the folder meanwhile, for
  // writers that take a file name (the decoder's Save).
  const std::string& WritePath() const { return FWritePath; }
  // Reads back the PNG written there, from the file created, into Bitmap. Raises as
  // TPicture::LoadFromFile does, naming Path().
  void LoadInto(TBitmap& Bitmap);
  // Reads back the PNG written there and tells whether it holds exactly this frame (4 bytes a
  // pixel, blue, green, red, alpha); raises as LoadInto does for a damaged file.
  bool Holds(uint32_t Width, uint32_t Height, const uint8_t* Bgra);

 private:
  template <typename TRead>
  auto Reading(TRead Read);

  std::string FPath;
  std::string FWritePath;
  TFileHandle FFolder;
  TFileHandle FHandle;
};
