/*
 * Two RTP sessions on 127.0.0.1: one sends five G.711 packets, the other
 * receives them through an event handler that the host's own loop drives
 * with QelSelectRunOnce, and prints what arrives.
 */
#include <qelrtp.h>
#include <stdio.h>
#include <string.h>

#define LOOPBACK 0x7F000001u
#define MEDIA_BYTES 160

typedef struct Receiver {
    int packets;
} Receiver;

static void onReadable(RtpSessionHandle session, void *context) {
    Receiver *receiver = (Receiver *)context;
    uint8_t buffer[1500];
    RtpPacketInfo info;
    /* The socket is non-blocking while a handler is installed: read until empty. */
    while (rtpRead(session, buffer, (int32_t)sizeof buffer, &info) == 0) {
        rtpPCMUUnpack(buffer, info.length, &info, NULL);
        printf("received seq=%u ts=%u pt=%u marker=%u ssrc=%08x media=%d bytes\n", info.sequenceNumber,
               info.timestamp, info.payloadType, info.marker, info.ssrc, info.length - info.dataOffset);
        receiver->packets++;
    }
}

int main(void) {
    if (rtpInitEx(LOOPBACK) != 0) {
        fprintf(stderr, "rtpInitEx failed\n");
        return 1;
    }
    RtpSessionHandle sender = rtpOpen(0, 0, 0);
    RtpSessionHandle receiver = rtpOpen(0, 0, 0);
    if (sender == NULL || receiver == NULL) {
        fprintf(stderr, "rtpOpen failed\n");
        return 1;
    }
    Receiver state = {0};
    rtpSetEventHandler(receiver, onReadable, &state);
    rtpSetRemoteAddress(sender, LOOPBACK, rtpGetPort(receiver));

    uint8_t packet[1500];
    for (uint32_t i = 0; i < 5; i++) {
        /* Media first, with room for the headers in front of it. */
        const int32_t mediaOffset = rtpPCMUGetHeaderLength();
        memset(packet + mediaOffset, 0xFF, MEDIA_BYTES);
        RtpPacketInfo info;
        memset(&info, 0, sizeof info);
        info.dataOffset = mediaOffset;
        info.timestamp = i * MEDIA_BYTES;
        info.marker = i == 0;
        rtpPCMUPack(packet, mediaOffset + MEDIA_BYTES, &info, NULL);
        if (rtpWrite(sender, packet, mediaOffset + MEDIA_BYTES, &info) != 0) {
            fprintf(stderr, "rtpWrite failed\n");
            return 1;
        }
        printf("sent     seq=%u ts=%u\n", info.sequenceNumber, info.timestamp);
    }
    /* The host's loop: drive the engine until all five arrived, at most a second. */
    for (int round = 0; round < 100 && state.packets < 5; round++) QelSelectRunOnce(10);

    rtpClose(sender);
    rtpClose(receiver);
    rtpEnd();
    printf("%d of 5 packets arrived\n", state.packets);
    return state.packets == 5 ? 0 : 1;
}
