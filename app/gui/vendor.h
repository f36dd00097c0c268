// The vendor's addresses and notice, set in this one place from the build's settings. The page
// paths, the label prefixes and the mail subject are fixed by the windows that use them.
#pragma once

namespace vendor {

// The vendor's web site, without a trailing "/"; empty when the build names none.
inline constexpr char kWebHost[] = KESTRINE_WEB_HOST;
// The support address; empty when the build names none.
inline constexpr char kSupportEmail[] = KESTRINE_SUPPORT_EMAIL;
// The user guide where it is installed, and where the build tree keeps it.
inline constexpr char kUserGuide[] = KESTRINE_USER_GUIDE;
inline constexpr char kBuildUserGuide[] = KESTRINE_BUILD_USER_GUIDE;
inline constexpr char kCopyright[] = "Copyright \u00A9 2025 The Kestrine Authors";

}  // namespace vendor
