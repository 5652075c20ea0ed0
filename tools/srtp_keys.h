// Keys of a protected session as the command line gives them: the suite
// names of SDP's a=crypto lines, inline keys in base64 (master key followed
// by master salt), read from the command line, a file or the system's
// random source. The tool's copies of keys are wiped when dropped and
// never printed.
#pragma once

#include <qelrtp_srtp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qeltool {

// Bytes that are wiped when dropped. Sized once, so that no copy is left
// behind by a reallocation.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes_(size) {}
    ~SecretBytes();
    SecretBytes(SecretBytes &&other) noexcept = default;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    uint8_t *data() { return bytes_.data(); }
    const uint8_t *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    void wipe();
    std::vector<uint8_t> bytes_;
};

// Overwrites text in place, such as a key's base64 taken from the command line.
void wipeText(std::string &text);
void wipeText(char *text);

struct SrtpSuite {
    const char *name;  // as SDP's a=crypto line writes it
    int32_t suite;     // RTP_SRTP_*
    size_t keyBytes;   // master key and master salt
};

// The suites by their SDP names; nothing for an unknown name.
std::optional<SrtpSuite> srtpSuiteNamed(const std::string &name);
// "AES_CM_128_HMAC_SHA1_80, AES_CM_128_HMAC_SHA1_32, ..."
std::string srtpSuiteNames();
constexpr const char *kDefaultSrtpSuite = "AES_CM_128_HMAC_SHA1_80";

// Decodes standard base64 (RFC 4648), padded or not. Nothing when text is
// not base64; what it decodes to is wiped on the way out.
std::optional<SecretBytes> decodeBase64(const std::string &text);

// The suite and the two keys of a protected session, checked against each other.
class SrtpSetup {
public:
    SrtpSetup(const SrtpSuite &suite, SecretBytes sendKey, SecretBytes receiveKey);
    // Both keys from the system's random source (getrandom). Throws ToolError.
    static std::shared_ptr<const SrtpSetup> random(const SrtpSuite &suite);
    // The same setup seen from the other end: the keys swapped.
    std::shared_ptr<const SrtpSetup> reversed() const;
    const SrtpSuite &suite() const { return suite_; }
    // Points into this setup, which has to outlive the call it is passed to.
    RtpSrtpKeys keys() const;

private:
    SrtpSuite suite_;
    SecretBytes sendKey_;
    SecretBytes receiveKey_;
};

// A key as the user wrote it: the base64 text of --srtp-key, or the path of
// --srtp-key-file. Throws ToolError: a usage error for text that is not
// base64 or of the wrong length for the suite (the message says what the
// suite takes, never what was given), a file error for a file that cannot be read.
SecretBytes parseKeyText(const std::string &base64, const SrtpSuite &suite, const char *option);
SecretBytes readKeyFile(const std::string &path, const SrtpSuite &suite, const char *option);

}  // namespace qeltool
