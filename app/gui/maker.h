// The maker's addresses and notice, set in this one place. The page paths, the label prefixes and
// the mail subject are fixed by the windows that use them.
#pragma once

namespace maker {

// The maker's web site, without a trailing "/".
inline constexpr char kWebHost[] = "https://kestrine.example.org";
inline constexpr char kSupportEmail[] = "support@kestrine.example.org";
inline constexpr char kCopyright[] = "Copyright \u00A9 2025 The Kestrine Authors";

}  // namespace maker
