// Prints the brand file path the running process finds for itself, so that
// tests can start it through symbolic links.
#include "branding/BrandFile.h"

#include <iostream>

int main()
{
    try {
        std::cout << snipwise::branding::BrandFilePath() << '\n';
        return 0;
    } catch (const snipwise::Exception &error) {
        std::cerr << error.message() << '\n';
        return 1;
    }
}
