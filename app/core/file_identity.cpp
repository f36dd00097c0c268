/*
 * Fills a TFileIdentity from stat or fstat: device and inode when the call succeeds, and for a
 * named path also its FileLocation, so a path not yet created still compares by where it would be.
 */
#include "app/core/file_identity.h"

#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TFileIdentity FromStat(const struct stat& St) {
  TFileIdentity id;
  id.Exists = true;
  id.Device = St.st_dev;
  id.Inode = St.st_ino;
  return id;
}

}  // namespace

std::string FileLocation(const std::string& Path) {
  const fs::path p(Path);
  std::error_code ec;
  fs::path folder =
      fs::weakly_canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  // When resolving fails, the folder is made absolute and normalised by its spelling alone, with
  // links left unresolved.
  if (ec) folder = fs::absolute(p.parent_path(), ec).lexically_normal();
  return (folder / p.filename()).string();
}

TFileIdentity IdentifyFile(const std::string& Path) {
  struct stat st {};
  TFileIdentity id = ::stat(Path.c_str(), &st) == 0 ? FromStat(st) : TFileIdentity{};
  id.Where = FileLocation(Path);
  return id;
}

TFileIdentity IdentifyDescriptor(int Fd) {
  struct stat st {};
  return ::fstat(Fd, &st) == 0 && S_ISREG(st.st_mode) ? FromStat(st) : TFileIdentity{};
}
