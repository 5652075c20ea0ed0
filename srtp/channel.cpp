// The binding to libsrtp: the suites' policies, the contexts of both
// directions, protecting and unprotecting, and the counts of refusals.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "core/qel_core.h"
#include "qelcore.h"
#include "srtp/srtp_channel.h"

namespace {

constexpr int32_t kAesCmKeyBytes = SRTP_AES_ICM_128_KEY_LEN_WSALT;
constexpr int32_t kAesGcm128KeyBytes = SRTP_AES_GCM_128_KEY_LEN_WSALT;
constexpr int32_t kAesGcm256KeyBytes = SRTP_AES_GCM_256_KEY_LEN_WSALT;
constexpr int32_t kSendBufferBytes = kQelLargestDatagramBytes + kSrtpTrailerRoom;

// libsrtp is started once per process and never stopped: a session on any
// thread may still use it. When the application or another library started
// it first, srtp_init reports an error although the library is ready, so
// its status is not kept: a library that truly failed fails srtp_create.
void startLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { static_cast<void>(srtp_init()); });
}

// Master key and salt bytes of a suite, or 0 for an unknown one.
int32_t suiteKeyBytes(int32_t suite) {
    switch (suite) {
        case RTP_SRTP_AES128_CM_HMAC_SHA1_80:
        case RTP_SRTP_AES128_CM_HMAC_SHA1_32:
            return kAesCmKeyBytes;
        case RTP_SRTP_AEAD_AES_128_GCM:
            return kAesGcm128KeyBytes;
        case RTP_SRTP_AEAD_AES_256_GCM:
            return kAesGcm256KeyBytes;
        default:
            return 0;
    }
}

// The crypto policy of a checked suite for one kind of packet. SRTCP under
// the 32-bit suite keeps the 80-bit tag (RFC 4568).
void setCryptoPolicy(int32_t suite, SrtpPackets packets, srtp_crypto_policy_t *policy) {
    switch (suite) {
        case RTP_SRTP_AES128_CM_HMAC_SHA1_32:
            if (packets == SrtpPackets::Rtp) {
                srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(policy);
            } else {
                srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(policy);
            }
            return;
        case RTP_SRTP_AEAD_AES_128_GCM:
            srtp_crypto_policy_set_aes_gcm_128_16_auth(policy);
            return;
        case RTP_SRTP_AEAD_AES_256_GCM:
            srtp_crypto_policy_set_aes_gcm_256_16_auth(policy);
            return;
        default:
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(policy);
            return;
    }
}

// A context for every SSRC of one direction. The same policy serves both
// kinds of packet; only one of them is ever used on a context.
srtp_t createContext(int32_t suite, SrtpPackets packets, const uint8_t *key, srtp_ssrc_type_t direction) {
    srtp_policy_t policy{};
    setCryptoPolicy(suite, packets, &policy.rtp);
    setCryptoPolicy(suite, packets, &policy.rtcp);
    policy.ssrc.type = direction;
    // libsrtp reads the key only while it builds the context.
    policy.key = const_cast<uint8_t *>(key);
    policy.window_size = 128;
    policy.allow_repeat_tx = 0;  // the same index twice would reuse a key stream
    policy.next = nullptr;
    srtp_t context = nullptr;
    if (srtp_create(&context, &policy) != srtp_err_status_ok) return nullptr;
    return context;
}

int32_t countRefusal(SrtpChannel *channel, srtp_err_status_t status) {
    if (status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old) {
        channel->replays.fetch_add(1, std::memory_order_relaxed);
    } else {
        channel->authenticationFailures.fetch_add(1, std::memory_order_relaxed);
    }
    return RTP_ERROR_AUTH;
}

}  // namespace

int32_t srtpCheckKeys(const RtpSrtpKeys *keys) {
    const int32_t bytes = suiteKeyBytes(keys->suite);
    if (bytes == 0 || keys->sendKey == nullptr || keys->receiveKey == nullptr) return QEL_ERROR_INVALID;
    if (keys->sendKeyLength != bytes || keys->receiveKeyLength != bytes) return QEL_ERROR_INVALID;
    return 0;
}

SrtpChannel *srtpChannelCreate(const RtpSrtpKeys *keys, SrtpPackets packets) {
    startLibrary();
    auto *channel = new (std::nothrow) SrtpChannel{};
    if (channel == nullptr) return nullptr;
    if (packets == SrtpPackets::Rtp) {
        channel->sendBuffer.reset(new (std::nothrow) uint8_t[kSendBufferBytes]);
        if (channel->sendBuffer == nullptr) {
            delete channel;
            return nullptr;
        }
    }
    channel->outbound = createContext(keys->suite, packets, keys->sendKey, ssrc_any_outbound);
    channel->inbound = createContext(keys->suite, packets, keys->receiveKey, ssrc_any_inbound);
    if (channel->outbound == nullptr || channel->inbound == nullptr) {
        srtpChannelDestroy(channel);
        return nullptr;
    }
    return channel;
}

void srtpCarryCounts(const SrtpChannel *from, SrtpChannel *to) {
    if (from == nullptr || to == nullptr) return;
    to->authenticationFailures.fetch_add(from->authenticationFailures.load(std::memory_order_relaxed),
                                         std::memory_order_relaxed);
    to->replays.fetch_add(from->replays.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void srtpChannelDestroy(SrtpChannel *channel) {
    if (channel == nullptr) return;
    if (channel->outbound != nullptr) srtp_dealloc(channel->outbound);
    if (channel->inbound != nullptr) srtp_dealloc(channel->inbound);
    delete channel;
}

int32_t srtpProtectRtp(SrtpChannel *channel, const uint8_t *packet, int32_t length, int32_t *protectedLength) {
    if (length > kQelLargestDatagramBytes) return QEL_STATUS_FROM_ERRNO(EMSGSIZE);
    uint8_t *copy = channel->sendBuffer.get();
    std::memcpy(copy, packet, static_cast<size_t>(length));
    int size = length;
    if (srtp_protect(channel->outbound, copy, &size) != srtp_err_status_ok) return RTP_ERROR_AUTH;
    *protectedLength = size;
    return 0;
}

int32_t srtpProtectRtcp(SrtpChannel *channel, uint8_t *compound, int32_t *length) {
    int size = *length;
    if (srtp_protect_rtcp(channel->outbound, compound, &size) != srtp_err_status_ok) return RTP_ERROR_AUTH;
    *length = size;
    return 0;
}

int32_t srtpUnprotectRtp(SrtpChannel *channel, uint8_t *packet, int32_t *length) {
    int size = *length;
    const srtp_err_status_t status = srtp_unprotect(channel->inbound, packet, &size);
    if (status != srtp_err_status_ok) return countRefusal(channel, status);
    *length = size;
    return 0;
}

int32_t srtpUnprotectRtcp(SrtpChannel *channel, uint8_t *compound, int32_t *length) {
    int size = *length;
    const srtp_err_status_t status = srtp_unprotect_rtcp(channel->inbound, compound, &size);
    if (status != srtp_err_status_ok) return countRefusal(channel, status);
    *length = size;
    return 0;
}

void srtpAddStats(const SrtpChannel *channel, RtpSrtpStats *stats) {
    if (channel == nullptr) return;
    stats->authenticationFailures += channel->authenticationFailures.load(std::memory_order_relaxed);
    stats->replays += channel->replays.load(std::memory_order_relaxed);
}
