/*
 * Makes, reads and holds SRTP master keys, and wipes the buffers it read or decoded them in. Key
 * text from an option or a file goes through decodeBase64() and then checkedKey(), which insists
 * on the exact length of the chosen suite. An SrtpSetup owns one key for each direction, either
 * random or given by the caller, and keys() lends them to the RTP library by pointer.
 */
#include "srtp_keys.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tool_error.h"

namespace qeltool {

namespace {

// The last number is master key plus salt in bytes: 16 + 14, 16 + 12 and 32 + 12.
constexpr std::array<SrtpSuite, 4> kSuites = {{
    {"AES_CM_128_HMAC_SHA1_80", RTP_SRTP_AES128_CM_HMAC_SHA1_80, 30},
    {"AES_CM_128_HMAC_SHA1_32", RTP_SRTP_AES128_CM_HMAC_SHA1_32, 30},
    {"AEAD_AES_128_GCM", RTP_SRTP_AEAD_AES_128_GCM, 28},
    {"AEAD_AES_256_GCM", RTP_SRTP_AEAD_AES_256_GCM, 44},
}};

// A key file holds the base64 text and perhaps a line end; nothing bigger is a key.
constexpr size_t kLongestKeyFile = 256;

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Covers '=' and white space too, so padding or a line break inside the text makes
    // decodeBase64() fail.
    return -1;
}

SecretBytes copyOf(const SecretBytes &bytes) {
    SecretBytes copy(bytes.size());
    if (bytes.size() != 0) std::memcpy(copy.data(), bytes.data(), bytes.size());
    return copy;
}

// The messages give the lengths but never the key itself.
SecretBytes checkedKey(std::optional<SecretBytes> key, const SrtpSuite &suite, const char *option) {
    if (!key) throw ToolError(Failure::Usage, std::string("invalid ") + option + ": not base64");
    if (key->size() != suite.keyBytes)
        throw ToolError(Failure::Usage, std::string("invalid ") + option + ": " + std::to_string(key->size()) +
                                            " bytes, " + suite.name + " takes " + std::to_string(suite.keyBytes) +
                                            " (master key and salt)");
    return std::move(*key);
}

}  // namespace

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept {
    // Moving into bytes_ gives up the old storage, so the old key has to be wiped first.
    wipe();
    bytes_ = std::move(other.bytes_);
    return *this;
}

void SecretBytes::wipe() {
    // explicit_bzero, unlike memset, is not dropped by the compiler when the buffer is about to be
    // freed.
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

void wipeText(std::string &text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

// Wipes up to the terminator, so text must be a writable, terminated string; it is empty
// afterwards.
void wipeText(char *text) { explicit_bzero(text, std::strlen(text)); }

std::optional<SrtpSuite> srtpSuiteNamed(const std::string &name) {
    for (const SrtpSuite &suite : kSuites)
        if (name == suite.name) return suite;
    return std::nullopt;
}

std::string srtpSuiteNames() {
    std::string names;
    for (const SrtpSuite &suite : kSuites) names += (names.empty() ? "" : ", ") + std::string(suite.name);
    return names;
}

std::optional<SecretBytes> decodeBase64(const std::string &text) {
    size_t length = text.size();
    size_t padding = 0;
    while (length > 0 && text[length - 1] == '=' && padding < 2) {
        length--;
        padding++;
    }
    // One character over a group of four holds 6 bits, too few for a byte. Padding may be missing,
    // but where present it must fill the last group: 28 bytes are 38 characters and two '='.
    if (length % 4 == 1 || (padding != 0 && (length + padding) % 4 != 0)) return std::nullopt;
    SecretBytes bytes(length * 3 / 4);
    uint32_t bits = 0;
    int held = 0;
    size_t out = 0;
    for (size_t at = 0; at < length; at++) {
        const int value = base64Value(text[at]);
        if (value < 0) return std::nullopt;
        // Old bits run off the top; only the lowest held bits still count. After 38 characters 28
        // bytes are out and 4 bits remain.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.data()[out++] = static_cast<uint8_t>(bits >> held);
        }
    }
    // The bits left over are the padding of the last byte: set ones mean a mistyped key.
    if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
    return bytes;
}

SrtpSetup::SrtpSetup(const SrtpSuite &suite, SecretBytes sendKey, SecretBytes receiveKey)
    : suite_(suite), sendKey_(std::move(sendKey)), receiveKey_(std::move(receiveKey)) {}

std::shared_ptr<const SrtpSetup> SrtpSetup::random(const SrtpSuite &suite) {
    SecretBytes keys[2] = {SecretBytes(suite.keyBytes), SecretBytes(suite.keyBytes)};
    for (SecretBytes &key : keys) {
        // Keys of at most 44 bytes come whole from getrandom unless a signal interrupts it.
        ssize_t got = -1;
        do {
            got = getrandom(key.data(), key.size(), 0);
        } while (got < 0 && errno == EINTR);
        // A short result counts as failure too, as the rest of the key would not be random.
        if (got != static_cast<ssize_t>(key.size()))
            throw std::runtime_error(std::string("cannot make a key: ") + std::strerror(errno));
    }
    return std::make_shared<const SrtpSetup>(suite, std::move(keys[0]), std::move(keys[1]));
}

// Gives the other end's view: our receive key becomes its send key. The copies let either setup
// outlive the other.
std::shared_ptr<const SrtpSetup> SrtpSetup::reversed() const {
    return std::make_shared<const SrtpSetup>(suite_, copyOf(receiveKey_), copyOf(sendKey_));
}

// The pointers lead into this object's buffers, so the result must not be used after the setup is
// gone.
RtpSrtpKeys SrtpSetup::keys() const {
    RtpSrtpKeys keys{};
    keys.suite = suite_.suite;
    keys.sendKey = sendKey_.data();
    keys.sendKeyLength = static_cast<int32_t>(sendKey_.size());
    keys.receiveKey = receiveKey_.data();
    keys.receiveKeyLength = static_cast<int32_t>(receiveKey_.size());
    return keys;
}

// The text passed in is left as it is; wiping it is up to the caller.
SecretBytes parseKeyText(const std::string &base64, const SrtpSuite &suite, const char *option) {
    return checkedKey(decodeBase64(base64), suite, option);
}

SecretBytes readKeyFile(const std::string &path, const SrtpSuite &suite, const char *option) {
    // Read with plain system calls, so that no stream buffer keeps a copy.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError(Failure::File, "cannot read '" + path + "': " + std::strerror(errno));
    // One byte more than allowed, so that a file too long shows as length 257 without being read
    // whole.
    std::array<char, kLongestKeyFile + 1> text{};
    size_t length = 0;
    ssize_t got = 0;
    while (length < text.size() && (got = read(fd, text.data() + length, text.size() - length)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        length += static_cast<size_t>(got);
    }
    // Saved because close() may change errno.
    const int error = errno;
    close(fd);
    if (got < 0) {
        explicit_bzero(text.data(), text.size());
        throw ToolError(Failure::File, "cannot read '" + path + "': " + std::strerror(error));
    }
    if (length > kLongestKeyFile) {
        explicit_bzero(text.data(), text.size());
        throw ToolError(Failure::Usage, std::string("invalid ") + option + ": the file holds more than a key");
    }
    // The line end an editor leaves, and spaces around the text, are not part of the key.
    size_t first = 0;
    while (first < length && std::isspace(static_cast<unsigned char>(text[first]))) first++;
    while (length > first && std::isspace(static_cast<unsigned char>(text[length - 1]))) length--;
    std::string trimmed(text.data() + first, length - first);
    explicit_bzero(text.data(), text.size());
    std::optional<SecretBytes> key = decodeBase64(trimmed);
    // Wiped before checkedKey(), which may throw.
    wipeText(trimmed);
    return checkedKey(std::move(key), suite, option);
}

}  // namespace qeltool
