/*
 * Implements AES-128 over two OpenSSL ECB contexts that each handle one block, with the CBC
 * chaining and a partial-tail rule done by hand in two friend functions. SecureBytes holds key
 * material and cleanses it on destruction and on moves. setUp must come before encryptBlock,
 * decryptBlock, CbcDecrypt or CbcEncrypt, each of which throws ECipherError otherwise. The
 * chaining value persists between calls, so successive buffers continue one chain until setUp or
 * free() resets it.
 */
#include "branding/Cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace snipwise::branding {

namespace {

// This value is only recorded in m_rounds for rounds(); OpenSSL does the rounds itself.
constexpr std::int32_t Aes128Rounds = 10;
constexpr std::size_t Aes128KeyLength = 16;

// A plain memset on members of an object about to die may be dropped by the
// optimiser; writing through a volatile pointer may not.
void secureFill(unsigned char *data, std::size_t length, unsigned char value) noexcept
{
    volatile unsigned char *p = data;
    for (std::size_t i = 0; i < length; ++i)
        p[i] = value;
}

// ERR_get_error takes the earliest queued error. The whole queue is then cleared so that no stale
// entry is attached to a later failure.
[[noreturn]] void raiseOpenSslError(const char *what)
{
    std::string message = std::string("Brand cipher: ") + what + " failed";
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    ERR_clear_error();
    throw ECipherError(message);
}

void xorInto(unsigned char *target, const unsigned char *source, std::size_t length) noexcept
{
    for (std::size_t i = 0; i < length; ++i)
        target[i] ^= source[i];
}

} // namespace

// ---- SecureBytes ----

SecureBytes::SecureBytes(std::string bytes) noexcept
    : m_bytes(std::move(bytes))
{ }

SecureBytes::~SecureBytes()
{
    wipe();
}

// A moved-from string may still hold the bytes in its own buffer, for example in a short-string
// buffer, so the source is cleansed and emptied as well.
SecureBytes::SecureBytes(SecureBytes &&other) noexcept
    : m_bytes(std::move(other.m_bytes))
{
    other.wipe();
    other.m_bytes.clear();
}

SecureBytes &SecureBytes::operator=(SecureBytes &&other) noexcept
{
    // Without this guard a self-move would wipe the object's own key before moving it onto itself.
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.wipe();
        other.m_bytes.clear();
    }
    return *this;
}

void SecureBytes::wipe() noexcept
{
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

// ---- CipherState ----

void CipherState::ContextDeleter::operator()(evp_cipher_ctx_st *context) const noexcept
{
    // EVP_CIPHER_CTX_free cleanses the expanded key before it releases it.
    EVP_CIPHER_CTX_free(context);
}

CipherState::CipherState() = default;

CipherState::~CipherState()
{
    free();
}

void CipherState::setUp(const unsigned char *keyBuffer, std::size_t keyBufferLength,
    int keySizeBits, const unsigned char *ivBuffer, std::size_t ivBufferLength)
{
    // Wiping first means a call that throws, even on the size checks, leaves no earlier key or
    // chain behind.
    free();
    if (keySizeBits != 128)
        throw ECipherError("Brand cipher: key size " + std::to_string(keySizeBits)
            + " bits is not supported (only 128)");
    if (keyBuffer == nullptr || keyBufferLength < Aes128KeyLength)
        throw ECipherError("Brand cipher: the key buffer holds fewer than 16 bytes");
    if (ivBuffer == nullptr || ivBufferLength < BlockSize)
        throw ECipherError("Brand cipher: the IV buffer holds fewer than 16 bytes");

    // If any OpenSSL step fails, the catch frees whichever contexts already exist before the
    // exception leaves setUp.
    try {
        m_encrypt.reset(EVP_CIPHER_CTX_new());
        m_decrypt.reset(EVP_CIPHER_CTX_new());
        if (!m_encrypt || !m_decrypt) raiseOpenSslError("EVP_CIPHER_CTX_new");
        // ECB with no IV: each update is a bare block encryption, and the chaining uses m_chain.
        if (EVP_EncryptInit_ex(m_encrypt.get(), EVP_aes_128_ecb(), nullptr, keyBuffer, nullptr)
            != 1)
            raiseOpenSslError("EVP_EncryptInit_ex");
        if (EVP_DecryptInit_ex(m_decrypt.get(), EVP_aes_128_ecb(), nullptr, keyBuffer, nullptr)
            != 1)
            raiseOpenSslError("EVP_DecryptInit_ex");
        // Blocks go in one at a time; OpenSSL must neither add nor strip padding.
        if (EVP_CIPHER_CTX_set_padding(m_encrypt.get(), 0) != 1
            || EVP_CIPHER_CTX_set_padding(m_decrypt.get(), 0) != 1)
            raiseOpenSslError("EVP_CIPHER_CTX_set_padding");
    } catch (...) {
        free();
        throw;
    }
    // The IV is copied only after every OpenSSL step has succeeded, so a failed setUp never holds
    // a fresh IV.
    std::copy(ivBuffer, ivBuffer + BlockSize, m_iv.begin());
    m_chain = m_iv;
    m_rounds = Aes128Rounds;
    m_initialised = true;
}

void CipherState::free() noexcept
{
    m_rounds = 0;
    secureFill(m_iv.data(), m_iv.size(), 0xFF);
    secureFill(m_chain.data(), m_chain.size(), 0xFF);
    m_encrypt.reset();
    m_decrypt.reset();
    m_initialised = false;
}

void CipherState::requireInitialised() const
{
    if (!m_initialised) throw ECipherError("Brand cipher: the cipher state is not set up");
}

void CipherState::encryptBlock(const unsigned char *in, unsigned char *out)
{
    requireInitialised();
    int written = 0;
    // With padding off and exactly one block fed in, OpenSSL must write exactly 16 bytes; any
    // other count is treated as a failure.
    if (EVP_EncryptUpdate(m_encrypt.get(), out, &written, in, static_cast<int>(BlockSize)) != 1
        || written != static_cast<int>(BlockSize))
        raiseOpenSslError("EVP_EncryptUpdate");
}

void CipherState::decryptBlock(const unsigned char *in, unsigned char *out)
{
    requireInitialised();
    int written = 0;
    if (EVP_DecryptUpdate(m_decrypt.get(), out, &written, in, static_cast<int>(BlockSize)) != 1
        || written != static_cast<int>(BlockSize))
        raiseOpenSslError("EVP_DecryptUpdate");
}

// ---- CBC with the tail rule ----

void CbcDecrypt(CipherState &state, unsigned char *buffer, std::size_t length)
{
    state.requireInitialised();
    constexpr std::size_t N = CipherState::BlockSize;
    std::size_t offset = 0;
    // offset never passes length, so length - offset cannot wrap around. For length 37 there are
    // full blocks at 0 and 16, and offset ends at 32 with a tail of 5.
    for (; length - offset >= N; offset += N) {
        unsigned char *block = buffer + offset;
        // Decrypting in place overwrites the ciphertext, which must become the next chaining
        // value, so it is saved first and wiped afterwards.
        CipherState::Block saved;
        std::copy(block, block + N, saved.begin());
        state.decryptBlock(block, block);
        xorInto(block, state.m_chain.data(), N);
        state.m_chain = saved;
        secureFill(saved.data(), N, 0);
    }
    // The tail is XORed with the first r bytes of E(K, chain), and the chain is replaced by that
    // block. For a 5-byte input the loop does nothing and the bytes are XORed with E(K, IV). After
    // a tail the chain no longer holds the last ciphertext.
    if (const std::size_t tail = length - offset; tail != 0) {
        state.encryptBlock(state.m_chain.data(), state.m_chain.data());
        xorInto(buffer + offset, state.m_chain.data(), tail);
    }
}

void CbcEncrypt(CipherState &state, unsigned char *buffer, std::size_t length)
{
    state.requireInitialised();
    constexpr std::size_t N = CipherState::BlockSize;
    std::size_t offset = 0;
    for (; length - offset >= N; offset += N) {
        unsigned char *block = buffer + offset;
        // Standard CBC: the plaintext is XORed with the previous ciphertext (or the IV),
        // encrypted, and the result becomes the chain.
        xorInto(block, state.m_chain.data(), N);
        state.encryptBlock(block, block);
        std::copy(block, block + N, state.m_chain.begin());
    }
    // The tail is a stream cipher over E(K, prev), so encrypting it is the
    // same XOR as decrypting.
    if (const std::size_t tail = length - offset; tail != 0) {
        state.encryptBlock(state.m_chain.data(), state.m_chain.data());
        xorInto(buffer + offset, state.m_chain.data(), tail);
    }
}

} // namespace snipwise::branding
