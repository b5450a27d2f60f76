#pragma once
// What the insert floors share: fresh codes drawn as the service draws them,
// and the timed loop that reports the rate.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

inline std::string RandomCode(std::mt19937_64 &random)
{
    static constexpr char alphabet[]
        = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string code(7, '0');
    for (char &c : code)
        c = alphabet[random() % 62];
    return code;
}

// Calls insert(n) for n = 0, 1, ... until `seconds` have passed, then prints
// "inserts_per_second N". An insert that fails returns false, which ends
// the loop and the return is 1 (the program's exit code).
template <typename Insert> int RunFloor(double seconds, const Insert &insert)
{
    const auto length = std::chrono::duration<double>(seconds);
    const auto start = std::chrono::steady_clock::now();
    long count = 0;
    while (std::chrono::steady_clock::now() - start < length) {
        if (!insert(count)) return 1;
        ++count;
    }
    const double elapsed
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("inserts_per_second %.1f\n", double(count) / elapsed);
    return 0;
}
