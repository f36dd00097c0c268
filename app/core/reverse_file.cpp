// Placeholder until the decoder and the frame import land: every file fails with a clear cause.
#include "app/core/reverse_file.h"

#include <filesystem>

class TGPImage {};

std::string ReverseOutputPath(const std::string& SourcePath, const std::string& OutputFolder) {
  return OutputFolder + "/Reverse-" + std::filesystem::path(SourcePath).filename().string();
}

TFileReverser::TFileReverser() = default;
TFileReverser::~TFileReverser() = default;

TReverseResult TFileReverser::ReverseFile(const std::string& SourcePath,
                                          const std::string& OutputFolder, const TReverseHooks&) {
  TReverseResult r;
  r.OutputPath = ReverseOutputPath(SourcePath, OutputFolder);
  r.Error = SourcePath + ": reversal is not available in this build";
  return r;
}
