// UDP sockets on loopback: datagrams, addresses, options and statuses.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core_fixtures.h"

namespace {

// The tests push real UDP datagrams between sockets bound to loopback and check what the socket
// calls report back. A LoopbackSocket pairs a bound socket with its address, which serves as the
// target of sends and as the expected source on the other side. ReceiveOnAnotherThread parks a
// receive on a second thread so that the test's own thread can shut the socket down under it.
// Options are read back with getsockopt, so the expected numbers are the kernel's. Calls return 0
// on success and a negative status on failure, while sizes and counts come back through pointers.
TEST(Socket, BindingToPortZeroGivesARealPortOnLoopback) {
    LoopbackSocket socket;
    EXPECT_EQ(QelAddressIpv4GetIp(QelAddressGetIpv4(&socket.address)), kLoopback);
    EXPECT_NE(QelAddressGetIpPort(&socket.address), 0);
}

TEST(Socket, DeliversOneDatagramWithItsSource) {
    LoopbackSocket sender;
    LoopbackSocket receiver(true);
    const char message[] = "one datagram";
    // sizeof counts the closing zero, so 13 bytes travel for 12 characters and the receiver can
    // compare the buffer as a string.
    ASSERT_EQ(QelSocketSendBuffer(&sender.socket, message, sizeof message, &receiver.address), 0);

    char buffer[64] = {};
    int32_t received = -1;
    QelAddress source{};
    ASSERT_EQ(QelSocketReceiveBuffer(&receiver.socket, buffer, sizeof buffer, &received, &source), 0);
    EXPECT_EQ(received, static_cast<int32_t>(sizeof message));
    EXPECT_STREQ(buffer, message);
    EXPECT_EQ(source.ipv4.ip, kLoopback);
    EXPECT_EQ(source.port, sender.address.port);
}

TEST(Socket, EmptyNonBlockingSocketWouldBlock) {
    LoopbackSocket socket;
    char buffer[16];
    int32_t received = -1;
    EXPECT_EQ(QelSocketReceiveBuffer(&socket.socket, buffer, sizeof buffer, &received, nullptr),
              QEL_ERROR_WOULD_BLOCK);
    // A receive that would block leaves the caller's count alone, so the -1 from above is still
    // there.
    EXPECT_EQ(received, -1);
}

TEST(Socket, LongDatagramGivesItsRealSizeKeepsTheCapacityAndDropsTheRest) {
    LoopbackSocket sender;
    LoopbackSocket receiver(true);
    uint8_t datagram[100];
    for (int index = 0; index < 100; ++index) datagram[index] = static_cast<uint8_t>(index);
    ASSERT_EQ(QelSocketSendBuffer(&sender.socket, datagram, sizeof datagram, &receiver.address), 0);

    uint8_t buffer[16];
    // The datagram holds the values 0 to 99, so 0xEE cannot come from it. A write past the
    // capacity of 10 would put a 10 into buffer[10] and show.
    std::memset(buffer, 0xEE, sizeof buffer);
    int32_t received = -1;
    ASSERT_EQ(QelSocketReceiveBuffer(&receiver.socket, buffer, 10, &received, nullptr), 0);
    EXPECT_EQ(received, 100) << "the size sent, so that the caller sees the cut";
    EXPECT_EQ(std::memcmp(buffer, datagram, 10), 0);
    EXPECT_EQ(buffer[10], 0xEE);  // nothing past the capacity

    // With the tail dropped the queue is empty, and a blocking receive would wait for ever. Had
    // the other 90 bytes been kept, the next receive would return them.
    ASSERT_EQ(QelSocketSetBlocking(&receiver.socket, 0), 0);
    EXPECT_EQ(QelSocketReceiveBuffer(&receiver.socket, buffer, sizeof buffer, &received, nullptr),
              QEL_ERROR_WOULD_BLOCK);
}

// A receive blocked on another thread, with its result.
struct ReceiveOnAnotherThread {
    explicit ReceiveOnAnotherThread(QelSocket *socket)
        : thread([this, socket] {
              uint8_t buffer[64];
              int32_t size = -1;
              // Status and size are stored before done is set, so a thread that has seen done
              // reads the final values of both.
              status.store(QelSocketReceiveBuffer(socket, buffer, sizeof buffer, &size, nullptr));
              received.store(size);
              done.set();
          }) {}
    // The join waits for the receive to return, so the socket has to be shut down or sent
    // something before this object goes out of scope.
    ~ReceiveOnAnotherThread() { thread.join(); }

    std::atomic<int32_t> status{1};
    std::atomic<int32_t> received{-1};
    Signal done;
    // Declared last because members are built in this order: the thread may run at once and needs
    // the atomics and done to exist already.
    std::thread thread;
};

TEST(Socket, ShutdownReceiveEndsABlockedReceiveAndLaterOnesReturnAtOnce) {
    LoopbackSocket sender;
    LoopbackSocket receiver(true);
    {
        ReceiveOnAnotherThread blocked(&receiver.socket);
        EXPECT_FALSE(blocked.done.waitFor(std::chrono::milliseconds(50))) << "nothing was sent";
        ASSERT_EQ(QelSocketShutdownReceive(&receiver.socket), 0) << "an unconnected socket is shut all the same";
        ASSERT_TRUE(blocked.done.waitFor());
        EXPECT_EQ(blocked.status, 0);
        EXPECT_EQ(blocked.received, 0);
    }
    // What arrives is still delivered, then an empty socket gives 0 bytes at
    // once, also to a blocking receive; sending goes on.
    sender.sendTo(receiver, 7);
    uint8_t buffer[16];
    int32_t received = -1;
    for (const int32_t expected : {7, 0, 0}) {
        ASSERT_EQ(QelSocketReceiveBuffer(&receiver.socket, buffer, sizeof buffer, &received, nullptr), 0);
        EXPECT_EQ(received, expected);
    }
    EXPECT_EQ(QelSocketShutdownReceive(&receiver.socket), 0) << "a second shutdown is harmless";
    receiver.sendTo(sender, 3);
    ASSERT_EQ(QelSocketSetBlocking(&sender.socket, 1), 0);
    ASSERT_EQ(QelSocketReceiveBuffer(&sender.socket, buffer, sizeof buffer, &received, nullptr), 0);
    EXPECT_EQ(received, 3);

    // After a shutdown the answer of an empty socket depends on its mode: 0 bytes when blocking,
    // the would-block status when not.
    ASSERT_EQ(QelSocketSetBlocking(&receiver.socket, 0), 0);
    EXPECT_EQ(QelSocketReceiveBuffer(&receiver.socket, buffer, sizeof buffer, &received, nullptr),
              QEL_ERROR_WOULD_BLOCK);
    QelSocket unbuilt{-1};
    EXPECT_EQ(QelSocketShutdownReceive(&unbuilt), QEL_ERROR_INVALID);
}

TEST(Socket, BytesAvailableIsTheWaitingDatagramsSize) {
    LoopbackSocket sender;
    LoopbackSocket receiver;
    int32_t bytes = -1;
    ASSERT_EQ(QelSocketGetBytesAvailable(&receiver.socket, &bytes), 0);
    EXPECT_EQ(bytes, 0);
    sender.sendTo(receiver, 172);
    ASSERT_EQ(QelSocketGetBytesAvailable(&receiver.socket, &bytes), 0);
    EXPECT_EQ(bytes, 172);
}

int intOption(const QelSocket &socket, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(getsockopt(socket.handle, SOL_SOCKET, name, &value, &size), 0);
    return value;
}

TEST(Socket, BroadcastOptionFollowsTheFlag) {
    LoopbackSocket socket;
    ASSERT_EQ(QelSocketSetBroadcast(&socket.socket, 1), 0);
    EXPECT_EQ(intOption(socket.socket, SO_BROADCAST), 1);
    ASSERT_EQ(QelSocketSetBroadcast(&socket.socket, 0), 0);
    EXPECT_EQ(intOption(socket.socket, SO_BROADCAST), 0);
}

TEST(Socket, BufferSizeOfMinusOneKeepsThatBuffer) {
    struct Case {
        int32_t send;
        int32_t receive;
    };
    // Linux doubles a requested size for its bookkeeping.
    for (const Case c : {Case{8192, -1}, Case{-1, 16384}, Case{12288, 24576}}) {
        LoopbackSocket socket;
        // The sizes in force beforehand depend on the host, so they are read first to serve as the
        // expected value for a -1. In the case {-1, 16384} the send size must stay as read and the
        // receive size must read 32768.
        const int sendBefore = intOption(socket.socket, SO_SNDBUF);
        const int receiveBefore = intOption(socket.socket, SO_RCVBUF);
        ASSERT_EQ(QelSocketSetBuffers(&socket.socket, c.send, c.receive), 0);
        EXPECT_EQ(intOption(socket.socket, SO_SNDBUF), c.send == -1 ? sendBefore : 2 * c.send);
        EXPECT_EQ(intOption(socket.socket, SO_RCVBUF), c.receive == -1 ? receiveBefore : 2 * c.receive);
    }
}

TEST(Socket, RaisingBuffersRaisesOnlyThoseBelowTheMinimum) {
    struct Case {
        int32_t before;  // what was asked for first; -1 leaves the system's size
        int expected;    // what the system reports afterwards
    };
    const int systemSend = [] {
        LoopbackSocket fresh;
        return intOption(fresh.socket, SO_SNDBUF);
    }();
    const int systemReceive = [] {
        LoopbackSocket fresh;
        return intOption(fresh.socket, SO_RCVBUF);
    }();
    ASSERT_GE(std::min(systemSend, systemReceive), 2 * 8192) << "this host's defaults are below the minimum";
    // Linux reports twice the size asked for, so 8192 bytes read as 16384.
    for (const Case c : {Case{1024, 2 * 8192}, Case{6000, 2 * 8192}, Case{8191, 2 * 8192}, Case{8192, 2 * 8192},
                         Case{65536, 2 * 65536}}) {
        SCOPED_TRACE(c.before);
        LoopbackSocket socket;
        ASSERT_EQ(QelSocketSetBuffers(&socket.socket, c.before, c.before), 0);
        // The comparison has to allow for the doubling. A request of 6000 reads back as 12000,
        // which looks larger than 8192 but is below 16384, so it must be raised; 8191 reads as
        // 16382 and is raised as well, while 8192 is just enough.
        ASSERT_EQ(QelSocketRaiseBuffers(&socket.socket, 8192), 0);
        EXPECT_EQ(intOption(socket.socket, SO_SNDBUF), c.expected);
        EXPECT_EQ(intOption(socket.socket, SO_RCVBUF), c.expected);
    }
    LoopbackSocket fresh;
    ASSERT_EQ(QelSocketRaiseBuffers(&fresh.socket, 8192), 0);
    EXPECT_EQ(intOption(fresh.socket, SO_SNDBUF), systemSend) << "the system's larger size is kept";
    EXPECT_EQ(intOption(fresh.socket, SO_RCVBUF), systemReceive);
}

TEST(Socket, JoinsAGroupOnLoopbackAndRefusesAUnicastGroup) {
    LoopbackSocket socket;
    QelAddress group{};
    QelAddress interfaceAddress{};
    QelAddressConstructIpv4(&interfaceAddress, kLoopback, 0);
    QelAddressConstructIpv4(&group, 0xEF010203, 0);  // 239.1.2.3
    EXPECT_EQ(QelSocketJoinMulticastGroup(&socket.socket, &group, &interfaceAddress), 0);
    QelAddressConstructIpv4(&group, 0x0A010203, 0);  // 10.1.2.3
    EXPECT_EQ(QelSocketJoinMulticastGroup(&socket.socket, &group, &interfaceAddress), QEL_STATUS_FROM_ERRNO(EINVAL));
}

TEST(Socket, FailedCallsGiveDistinctNegativeStatuses) {
    LoopbackSocket taken;
    QelSocket socket{-1};
    EXPECT_EQ(QelSocketConstruct(&socket, 2, 0), QEL_ERROR_INVALID);  // only UDP is known

    ASSERT_EQ(QelSocketConstruct(&socket, kQelSocketKindUdp, 0), 0);
    // The port is held by taken, so the bind fails and leaves the socket unbound. The second bind
    // can therefore fail for its own reason.
    EXPECT_EQ(QelSocketBind(&socket, &taken.address), QEL_STATUS_FROM_ERRNO(EADDRINUSE));
    QelAddress unroutable{};
    QelAddressConstructIpv4(&unroutable, 0xCB007107, 9);  // 203.0.113.7: not ours
    EXPECT_EQ(QelSocketBind(&socket, &unroutable), QEL_STATUS_FROM_ERRNO(EADDRNOTAVAIL));
    ASSERT_EQ(QelSocketDestruct(&socket), 0);
    // Destruct leaves -1 in the handle, which tells a second destruct that there is no socket to
    // close.
    EXPECT_EQ(socket.handle, -1);

    EXPECT_EQ(QelSocketDestruct(&socket), QEL_ERROR_INVALID);
    const char byte = 0;
    // A send on the same handle of -1 reports the system's EBADF instead of QEL_ERROR_INVALID.
    EXPECT_EQ(QelSocketSendBuffer(&socket, &byte, 1, &taken.address), QEL_STATUS_FROM_ERRNO(EBADF));
}

TEST(HostAddresses, ListsLoopbackAndStopsAtTheRoomGiven) {
    QelAddress addresses[20];
    // The count goes in as the room in the array and comes out as the number of entries written.
    int32_t count = 20;
    ASSERT_EQ(QelHostLocalGetAddress(&count, addresses), 0);
    ASSERT_GE(count, 1);
    bool loopbackListed = false;
    for (int32_t index = 0; index < count; ++index) loopbackListed |= addresses[index].ipv4.ip == kLoopback;
    EXPECT_TRUE(loopbackListed);

    QelAddress first{};
    int32_t one = 1;
    ASSERT_EQ(QelHostLocalGetAddress(&one, &first), 0);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(first.ipv4.ip, addresses[0].ipv4.ip);  // the same order each time

    int32_t none = 0;
    // With room for nothing the array is not needed, so null is accepted there; the count itself
    // is required.
    EXPECT_EQ(QelHostLocalGetAddress(&none, nullptr), 0);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(QelHostLocalGetAddress(nullptr, addresses), QEL_ERROR_INVALID);
}

}  // namespace
