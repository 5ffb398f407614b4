// The version record vi_mcn, the constructor list mcn_pcns and the constructor record
// pcn_QORVMAIL that lead the host from mcn_main to the constructor qorvmail.
#include "frame/am_ops.h"
#include "frame/globals.h"

#ifndef QOR_VERSION_NUMBER
#define QOR_VERSION_NUMBER 0x00010000u
#endif
#ifndef QOR_RELEASE
#define QOR_RELEASE "1.0"
#endif
#ifndef QOR_BUILD_LEVEL
#define QOR_BUILD_LEVEL "qormail-1.0"
#endif
#ifndef QOR_BUILD_STAMP
#define QOR_BUILD_STAMP 0u
#endif

namespace qor {

void qorvmail(void** descriptor, int32_t* status);

}  // namespace qor

namespace {

// "Mmm dd yyyy" from the compiler's date, the day blank padded to two.
constexpr const char kBuildDate[] = __DATE__;
const char kNotice[] = "qormail EMAIL access method. Free software.";

}  // namespace

using qor::ProgramConstructor;
using qor::VersionRecord;

extern "C" {

__attribute__((visibility("default"))) extern const ProgramConstructor pcn_QORVMAIL;
__attribute__((visibility("default"))) extern const void* const mcn_pcns[2];
__attribute__((visibility("default"))) extern const VersionRecord vi_mcn;

const ProgramConstructor pcn_QORVMAIL = {
    {0x00, 0x00, 0xFF, 0xFF}, 1024, 1024, "qorvmail", &qor::qorvmail, 2, 9683, QOR_BUILD_STAMP,
    15};

const void* const mcn_pcns[2] = {&pcn_QORVMAIL, nullptr};

const VersionRecord vi_mcn = {
    "QOR_Image_Information=", 0x514F5231u, QOR_VERSION_NUMBER, QOR_RELEASE, QOR_BUILD_LEVEL,
    {kBuildDate[0], kBuildDate[1], kBuildDate[2], kBuildDate[3], kBuildDate[4], kBuildDate[5],
     kBuildDate[6], kBuildDate[7], kBuildDate[8], kBuildDate[9], kBuildDate[10]},
    mcn_pcns, kNotice, "001"};

}  // extern "C"
