/* Compiled as C11 and linked against the shared library: the public header
 * stays C-clean and the exported names resolve. */
#include <qelrtp.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    RtpPacketInfo info;
    RtcpBuffer buffer;
    RtcpSourceInfo source;
    memset(&info, 0, sizeof info);
    memset(&buffer, 0, sizeof buffer);
    memset(&source, 0, sizeof source);
    if (strcmp(rtpGetVersion(), "4.3.0.0") != 0 || rtpGetVersionNum() != 0x04030000u) {
        fprintf(stderr, "unexpected version %s\n", rtpGetVersion());
        return 1;
    }
    if (rtpGetHeaderLength() != 12 || rtpH263GetHeaderLength() != 24) return 1;
    return 0;
}
