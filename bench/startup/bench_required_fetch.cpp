// The child of bench_required_window: what Snipwise's start-up helper must do
// at the least. It decrypts one AES-256-CBC block with OpenSSL's EVP, as a
// brand file is decrypted, downloads URL with libcurl and writes the body to
// standard output.
//
//   bench_required_fetch URL
#include <curl/curl.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>

namespace {

bool decryptOneBlock()
{
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    if (!context) return false;
    const unsigned char key[32] = {}, iv[16] = {}, block[16] = {};
    unsigned char plain[32];
    int length = 0;
    const bool done = EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv) == 1
        && EVP_CIPHER_CTX_set_padding(context, 0) == 1
        && EVP_DecryptUpdate(context, plain, &length, block, sizeof block) == 1;
    EVP_CIPHER_CTX_free(context);
    return done;
}

std::size_t writeOut(char *data, std::size_t size, std::size_t count, void *)
{
    return std::fwrite(data, size, count, stdout) * size;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: bench_required_fetch URL\n", stderr);
        return 2;
    }
    if (!decryptOneBlock()) return 1;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
    CURL *curl = curl_easy_init();
    if (!curl) return 1;
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeOut);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return result == CURLE_OK && std::fflush(stdout) == 0 ? 0 : 1;
}
