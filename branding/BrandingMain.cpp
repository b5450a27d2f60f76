// snipwise-branding: the program's start-up helper. It reads and decodes the
// brand file of the executable it is given, downloads the banner and reads it
// back (removing the file again), and writes what it found to standard
// output. The program starts it first thing, so that this runs beside the
// window's set-up, and so that the program itself never loads OpenSSL or
// libcurl.
//
//   snipwise-branding EXECUTABLE

#include "branding/BrandAnswer.h"
#include "browser/HttpClient.h"
#include "core/FileDescriptor.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    using namespace snipwise::branding;
    if (argc != 2) {
        std::fprintf(stderr,
            "usage: snipwise-branding EXECUTABLE\n"
            "Reads the brand of EXECUTABLE for its start-up; started by Snipwise.\n");
        return 2;
    }
    FetchedBrandTexts texts;
    try {
        const snipwise::browser::CurlGlobal curl;
        texts = FetchBrandBytes(ProgramBrandSources(argv[1]));
    } catch (const std::exception &error) {
        texts = {};
        texts.failedStep = BrandStep::BrandFile;
        texts.failure = error.what();
    }
    return snipwise::WriteAll(STDOUT_FILENO, EncodeBrandTexts(texts)) ? 0 : 1;
}
