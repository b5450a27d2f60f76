#!/bin/sh
# Writes tail-rule.txt: brand-line cipher vectors computed with the openssl
# command line, independently of the code under test. Not run by the tests;
# rerun by hand and commit the output when the vectors must change.
#
#   CBC with -nopad for the full blocks; for a final partial block of r bytes,
#   E(K, prev) from ECB -nopad of prev (the last ciphertext block, or the IV),
#   and its first r bytes XORed with the plaintext tail.
#
# Fixed test key material (not the build's): key text "T3st!K" padded with
# zero bytes to the 16 bytes AES-128 takes, IV text "TestVector-IV-16".
set -eu

KEY_TEXT='T3st!K'
IV_TEXT='TestVector-IV-16'
PLAIN_TEXT='The quick brown fox jumps over the lazy dog'
OUT="$(dirname "$0")/tail-rule.txt"

hex() { printf '%s' "$1" | xxd -p | tr -d '\n'; }
KEY_HEX="$(hex "$KEY_TEXT")00000000000000000000"
IV_HEX="$(hex "$IV_TEXT")"

# xor_hex A B: bytewise XOR of two hex strings of the same length.
xor_hex() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        digits = "0123456789abcdef"; out = ""
        for (i = 1; i <= length(a); i++) {
            x = index(digits, substr(a, i, 1)) - 1; y = index(digits, substr(b, i, 1)) - 1
            r = 0; bit = 1
            for (k = 0; k < 4; k++) {
                if ((x % 2) != (y % 2)) r += bit
                x = int(x / 2); y = int(y / 2); bit *= 2
            }
            out = out substr(digits, r + 1, 1)
        }
        print out
    }'
}

{
    echo "# length plaintext-hex ciphertext-hex base64 (\"-\" for empty)"
    echo "# key text $KEY_TEXT, IV text $IV_TEXT; made by make-vectors.sh"
    for n in 0 1 15 16 17 31 32 33; do
        plain_hex="$(printf '%s' "$PLAIN_TEXT" | head -c "$n" | xxd -p | tr -d '\n')"
        full=$((n / 16 * 16))
        tail=$((n - full))
        cipher_hex=""
        prev="$IV_HEX"
        if [ "$full" -gt 0 ]; then
            cipher_hex="$(printf '%s' "$PLAIN_TEXT" | head -c "$full" |
                openssl enc -aes-128-cbc -nopad -K "$KEY_HEX" -iv "$IV_HEX" | xxd -p | tr -d '\n')"
            prev="$(printf '%s' "$cipher_hex" | tail -c 32)"
        fi
        if [ "$tail" -gt 0 ]; then
            stream="$(printf '%s' "$prev" | xxd -r -p |
                openssl enc -aes-128-ecb -nopad -K "$KEY_HEX" | xxd -p | tr -d '\n')"
            plain_tail="$(printf '%s' "$plain_hex" | cut -c $((full * 2 + 1))-)"
            stream_head="$(printf '%s' "$stream" | cut -c 1-$((tail * 2)))"
            cipher_hex="$cipher_hex$(xor_hex "$plain_tail" "$stream_head")"
        fi
        b64="$(printf '%s' "$cipher_hex" | xxd -r -p | base64 -w 0)"
        echo "$n ${plain_hex:--} ${cipher_hex:--} ${b64:--}"
    done
} >"$OUT"
