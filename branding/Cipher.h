#pragma once

#include "branding/BrandingErrors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// OpenSSL's context type, declared here so that callers need no OpenSSL headers.
struct evp_cipher_ctx_st;

namespace snipwise::branding {

class CipherState;
void CbcDecrypt(CipherState &state, unsigned char *buffer, std::size_t length);
void CbcEncrypt(CipherState &state, unsigned char *buffer, std::size_t length);

// Bytes that hold key material: wiped with OPENSSL_cleanse when the holder
// goes away, on every path. Move-only, so no stray copy is left unwiped.
class SecureBytes final
{
public:
    SecureBytes() = default;
    explicit SecureBytes(std::string bytes) noexcept;
    ~SecureBytes();

    SecureBytes(const SecureBytes &) = delete;
    SecureBytes &operator=(const SecureBytes &) = delete;
    SecureBytes(SecureBytes &&other) noexcept;
    SecureBytes &operator=(SecureBytes &&other) noexcept;

    // Overwrites every byte with zero; the length stays.
    void wipe() noexcept;

    std::size_t size() const noexcept { return m_bytes.size(); }
    const unsigned char *data() const noexcept
    {
        return reinterpret_cast<const unsigned char *>(m_bytes.data());
    }
    std::string_view view() const noexcept { return m_bytes; }

private:
    std::string m_bytes;
};

// The state of one brand-line cipher run: AES-128 round keys (inside two
// OpenSSL ECB contexts, one encrypting and one decrypting), the IV and the
// chaining value. The CBC chaining and the tail rule are done by CbcDecrypt
// and CbcEncrypt, not by OpenSSL.
class CipherState final
{
public:
    static constexpr std::size_t BlockSize = 16;
    using Block = std::array<unsigned char, BlockSize>;

    CipherState();
    ~CipherState(); // wipes, like free()

    CipherState(const CipherState &) = delete;
    CipherState &operator=(const CipherState &) = delete;

    // Sets the state up from the key buffer, the key size in bits and the IV
    // buffer. Only the 128-bit key size is supported; it takes the first 16
    // bytes of the key buffer, which must hold at least that many. The IV
    // buffer must hold at least 16 bytes; the first 16 are taken. Raises
    // ECipherError for other sizes or when OpenSSL fails (the state is then
    // left wiped).
    void setUp(const unsigned char *keyBuffer, std::size_t keyBufferLength, int keySizeBits,
        const unsigned char *ivBuffer, std::size_t ivBufferLength);

    // Wipes the state: rounds 0, IV and chaining value 0xFF, flag cleared,
    // the OpenSSL contexts freed (which cleanses their round keys). Safe to
    // call more than once.
    void free() noexcept;

    bool initialised() const noexcept { return m_initialised; }
    std::int32_t rounds() const noexcept { return m_rounds; }
    const Block &iv() const noexcept { return m_iv; }
    const Block &chainingValue() const noexcept { return m_chain; }

    // E(K, in) and D(K, in) on one 16-byte block; in and out may be the same.
    // Raise ECipherError when the state is not set up or OpenSSL fails.
    void encryptBlock(const unsigned char *in, unsigned char *out);
    void decryptBlock(const unsigned char *in, unsigned char *out);

private:
    friend void CbcDecrypt(CipherState &state, unsigned char *buffer, std::size_t length);
    friend void CbcEncrypt(CipherState &state, unsigned char *buffer, std::size_t length);

    struct ContextDeleter
    {
        void operator()(evp_cipher_ctx_st *context) const noexcept;
    };
    using Context = std::unique_ptr<evp_cipher_ctx_st, ContextDeleter>;

    void requireInitialised() const;

    bool m_initialised = false;
    Block m_iv {};
    Block m_chain {};
    std::int32_t m_rounds = 0;
    Context m_encrypt;
    Context m_decrypt;
};

// Decrypts the buffer in place: ordinary CBC for every full block (from the
// state's chaining value, which it advances), then, for a final partial block
// of r bytes, XOR with the first r bytes of E(K, prev). The output is as long
// as the input. Raises ECipherError only for a state that is not set up or an
// OpenSSL failure, never on content.
void CbcDecrypt(CipherState &state, unsigned char *buffer, std::size_t length);

// The mirror of CbcDecrypt, used to make brand lines.
void CbcEncrypt(CipherState &state, unsigned char *buffer, std::size_t length);

} // namespace snipwise::branding
