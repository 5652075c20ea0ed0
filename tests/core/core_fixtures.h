// Small fixtures shared by the core tests: a UDP socket bound on loopback
// and a one-shot signal that every wait bounds in time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/qel_core.h"

inline constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// A UDP socket on 127.0.0.1 with a port the system chose.
struct LoopbackSocket {
    QelSocket socket{-1};
    QelAddress address{};

    explicit LoopbackSocket(bool blocking = false) {
        EXPECT_EQ(QelSocketConstruct(&socket, kQelSocketKindUdp, 0), 0);
        EXPECT_EQ(QelSocketSetBlocking(&socket, blocking ? 1 : 0), 0);
        QelAddress local{};
        QelAddressConstructIpv4(&local, kLoopback, 0);
        EXPECT_EQ(QelSocketBind(&socket, &local), 0);
        EXPECT_EQ(QelSocketGetLocalAddress(&socket, &address), 0);
    }
    ~LoopbackSocket() {
        if (socket.handle >= 0) QelSocketDestruct(&socket);
    }
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;

    // Sends `count` bytes of `value` to `to`.
    void sendTo(const LoopbackSocket &to, int32_t count = 1, uint8_t value = 0x5A) {
        uint8_t bytes[2048];
        for (int32_t index = 0; index < count; ++index) bytes[index] = value;
        ASSERT_EQ(QelSocketSendBuffer(&socket, bytes, count, &to.address), 0);
    }
};

// Set once by one thread, awaited with a time limit by others.
class Signal {
public:
    void set() {
        std::lock_guard<std::mutex> hold(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool isSet() {
        std::lock_guard<std::mutex> hold(mutex_);
        return set_;
    }
    bool waitFor(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// An engine driven by a thread of its own, for the calls that come from
// other threads. The loop ends when the fixture goes, or after 20 s.
class EngineThread {
public:
    explicit EngineThread(int32_t maxFds = 16, int32_t maxTimers = 16) {
        thread_ = std::thread([this, maxFds, maxTimers] {
            QelSelectEngine *engine = nullptr;
            EXPECT_EQ(QelSelectConstruct(&engine, maxFds, maxTimers), 0);
            engine_.store(engine);
            ready_.set();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stop_.load() && std::chrono::steady_clock::now() < end) QelSelectRunOnce(5);
            QelSelectDestruct(engine, maxTimers);
        });
        EXPECT_TRUE(ready_.waitFor());
    }
    ~EngineThread() {
        stop_.store(true);
        thread_.join();
    }
    EngineThread(const EngineThread &) = delete;
    EngineThread &operator=(const EngineThread &) = delete;

    QelSelectEngine *engine() const { return engine_.load(); }
    QelTimerQueue *queue() const {
        QelTimerQueue *timers = nullptr;
        EXPECT_EQ(QelSelectGetTimeoutInfo(engine(), &timers), 0);
        return timers;
    }

private:
    std::thread thread_;
    std::atomic<QelSelectEngine *> engine_{nullptr};
    std::atomic<bool> stop_{false};
    Signal ready_;
};
