#include <cstdlib>
#include <regex>
#include <tuple>

#include "Foundation/Foundation.h"

namespace {

// New enough for every feature the components switch on at run time.
constexpr NSOperatingSystemVersion kReportedVersion{27, 0, 0};

// Tests lower the reported version with VANTREL_TEST_SYSTEM_VERSION="major[.minor[.patch]]";
// anything else leaves the default.
NSOperatingSystemVersion currentVersion() {
  const char* knob = std::getenv("VANTREL_TEST_SYSTEM_VERSION");
  if (knob == nullptr) return kReportedVersion;
  static const std::regex form(R"((\d{1,4})(?:\.(\d{1,4}))?(?:\.(\d{1,4}))?)");
  std::cmatch m;
  if (!std::regex_match(knob, m, form)) return kReportedVersion;
  auto part = [&](int i) -> int64_t { return m[i].matched ? std::atoll(m[i].str().c_str()) : 0; };
  return NSOperatingSystemVersion{part(1), part(2), part(3)};
}

}  // namespace

NSProcessInfo& NSProcessInfo::processInfo() {
  static NSProcessInfo instance;
  return instance;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const { return currentVersion(); }

bool NSProcessInfo::isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const {
  NSOperatingSystemVersion v = currentVersion();
  return std::tie(v.majorVersion, v.minorVersion, v.patchVersion) >=
         std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}
