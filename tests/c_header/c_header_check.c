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
    if (strcmp(rtpGetVersion(), "4.2.0.0") != 0 || rtpGetVersionNum() != 0x04020000u) {
        fprintf(stderr, "unexpected version %s\n", rtpGetVersion());
        return 1;
    }
    if (rtpGetHeaderLength() != 12 || rtpH263GetHeaderLength() != 24) return 1;
    /* The calls taking addresses of either family refuse what is missing
     * before anything else, so they can be called here without a module. */
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    int32_t (*readFrom)(RtpSessionHandle, void *, int32_t, uint32_t, RtpPacketInfo *, struct sockaddr_storage *) =
        rtpReadFrom;
    if (readFrom == NULL || rtpOpenAt(NULL, 0, 0, NULL) != NULL) return 1;
    if (rtpSetRemote(NULL, (const struct sockaddr *)&address) != QEL_ERROR_INVALID ||
        rtcpSetRemote(NULL, (const struct sockaddr *)&address) != QEL_ERROR_INVALID ||
        rtpGetLocal(NULL, &address) != QEL_ERROR_INVALID || rtcpGetLocal(NULL, &address) != QEL_ERROR_INVALID ||
        rtcpGetLastSource(NULL, &address) != QEL_ERROR_INVALID ||
        rtpJoinGroup(NULL, (const struct sockaddr *)&address) != QEL_ERROR_INVALID)
        return 1;
    /* The source policy's calls resolve and its values are the ones hosts
     * write down. */
    int32_t (*setPolicy)(RtpSessionHandle, int32_t) = rtpSetSourcePolicy;
    uint32_t (*foreignCount)(RtpSessionHandle) = rtpGetForeignCount;
    if (setPolicy == NULL || foreignCount == NULL || RTP_SOURCE_ANY != 0 || RTP_SOURCE_REMOTE != 1 ||
        RTP_SOURCE_LATCH != 2 || RTP_ERROR_FOREIGN != -4)
        return 1;
    return 0;
}
