// The library's version and the size of the RTP fixed header.
#include "qelrtp_rtp.h"

extern "C" {

const char *rtpGetVersion(void) { return "4.3.0.0"; }

// One byte per component of the version text, major first.
uint32_t rtpGetVersionNum(void) { return 0x04030000u; }

int32_t rtpGetHeaderLength(void) { return 12; }

}  // extern "C"
