// Whether two paths name one file: by device and inode when it exists (links followed, hard links
// alike), else by where the name would be. The command line and the window both refuse a run in
// which an output would replace one of its sources, and decide it with this.
#pragma once

#include <sys/types.h>

#include <string>
#include <tuple>

// One path for every spelling of a location: the folder resolved (links, "..", "."), the last
// name kept, since writing replaces a link rather than its target.
std::string FileLocation(const std::string& Path);

struct TFileIdentity {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Where;  // FileLocation; empty for a stream without a name

  auto Key() const { return std::make_tuple(Exists, Device, Inode, Exists ? "" : Where); }
  bool Same(const TFileIdentity& Other) const {
    return (Exists && Other.Exists && Device == Other.Device && Inode == Other.Inode) ||
           (!Where.empty() && Where == Other.Where);
  }
};

TFileIdentity IdentifyFile(const std::string& Path);
// A descriptor that is a regular file (a redirected standard stream), else nothing known.
TFileIdentity IdentifyDescriptor(int Fd);
