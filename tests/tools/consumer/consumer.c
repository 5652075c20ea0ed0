/* Sends one G.711 packet between two sessions on 127.0.0.1 and reads it back. */
#include <qelrtp.h>
#include <stdio.h>
#include <string.h>

/* Passes one packet through the library's C functions and compares what comes back with what was
   sent. Each failed check returns its own status, 1 to 6, so the exit status alone tells where the
   run stopped. */
int main(void) {
    if (strcmp(rtpGetVersion(), "4.3.0.0") != 0 || rtpGetVersionNum() != 0x04030000u) return 1;
    if (rtpInitEx(0x7F000001u) != 0) return 2;
    RtpSessionHandle sender = rtpOpen(0, 0, 0);
    RtpSessionHandle receiver = rtpOpen(0, 0, 0);
    if (sender == NULL || receiver == NULL) return 3;
    rtpSetRemoteAddress(sender, 0x7F000001u, rtpGetPort(receiver));

    uint8_t packet[64];
    const int32_t room = rtpPCMUGetHeaderLength();
    memset(packet + room, 0x55, 20);
    RtpPacketInfo sent;
    memset(&sent, 0, sizeof sent);
    /* The payload was written `room` bytes into the packet, and dataOffset says so; the packet is
       therefore room + 20 bytes long when it is packed and written. */
    sent.dataOffset = room;
    sent.timestamp = 1234;
    rtpPCMUPack(packet, room + 20, &sent, NULL);
    if (rtpWrite(sender, packet, room + 20, &sent) != 0) return 4;

    uint8_t buffer[64];
    RtpPacketInfo received;
    memset(&received, 0, sizeof received);
    if (rtpRead(receiver, buffer, (int32_t)sizeof buffer, &received) != 0) return 5;
    if (received.timestamp != 1234 || received.payloadType != 0 || received.length - received.dataOffset != 20) return 6;

    rtpClose(sender);
    rtpClose(receiver);
    rtpEnd();
    printf("c consumer: qelrtp %s\n", rtpGetVersion());
    return 0;
}
