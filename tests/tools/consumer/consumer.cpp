// The same header from C++: the declarations are extern "C" and link as such.
#include <qelrtp.h>

#include <array>
#include <cstring>
#include <iostream>
#include <string>

// Makes the same kind of round trip from C++, with std::array supplying the raw pointers and sizes
// the C functions take. The packet must be packed before it is written and written before it is
// read; a failed check ends the run with its own status, 1 to 6.
int main() {
    if (std::string(rtpGetVersion()) != "4.3.0.0") return 1;
    if (rtpInitEx(0x7F000001u) != 0) return 2;
    RtpSessionHandle sender = rtpOpen(0, 0, 0);
    RtpSessionHandle receiver = rtpOpen(0, 0, 0);
    if (sender == nullptr || receiver == nullptr) return 3;
    rtpSetRemoteAddress(sender, 0x7F000001u, rtpGetPort(receiver));

    std::array<uint8_t, 64> packet{};
    const int32_t room = rtpPCMUGetHeaderLength();
    std::memset(packet.data() + room, 0x55, 20);
    RtpPacketInfo sent{};
    sent.dataOffset = room;
    sent.timestamp = 1234;
    rtpPCMUPack(packet.data(), room + 20, &sent, nullptr);
    if (rtpWrite(sender, packet.data(), room + 20, &sent) != 0) return 4;

    std::array<uint8_t, 64> buffer{};
    RtpPacketInfo received{};
    if (rtpRead(receiver, buffer.data(), static_cast<int32_t>(buffer.size()), &received) != 0) return 5;
    // The header is taken off the length, so the comparison is with the 20 payload bytes filled in
    // above.
    if (received.timestamp != 1234 || received.payloadType != 0 || received.length - received.dataOffset != 20) return 6;

    rtpClose(sender);
    rtpClose(receiver);
    rtpEnd();
    std::cout << "c++ consumer: qelrtp " << rtpGetVersion() << "\n";
    return 0;
}
