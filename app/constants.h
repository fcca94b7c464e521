// Product constants, fixed at build time.
#pragma once

#ifndef VELMOR_APP_HOST
#error "VELMOR_APP_HOST must be set by the build"
#endif

// Spelled out once for texts that quote the address at compile time; the
// release scripts read the path from this line too.
#define VELMOR_APP_PATH "/index2.php"
#define VELMOR_APP_URL "https://" VELMOR_APP_HOST VELMOR_APP_PATH

namespace app {

inline constexpr char appName[] = "Vellumore";
inline constexpr char appHost[] = VELMOR_APP_HOST;
inline constexpr char appURL[] = VELMOR_APP_URL;
inline constexpr char installerTitle[] = "Vellumore Installer";
inline constexpr char exeName[] = "Velmor.exe";
inline constexpr char iconName[] = "velmor.ico";
inline constexpr char readmeName[] = "README.txt";
inline constexpr char shortcutName[] = "Vellumore.lnk";

}  // namespace app
